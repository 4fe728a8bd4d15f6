// The npm package as it is built (build/npm/package), under node --test,
// against the native qtd: pack's bytes those of `qtd pack` for the same
// file name, time and values in each storage choice, its faults, the
// documents opened, checked and read as qtd reads them, the one instance
// reused and renewed, the version, the declared names, and the files that
// `npm pack` takes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { PACKAGE, WORK, noise, qtd, qtdPack, workFolder, words } from './fixtures.mjs';

const q = await import(pathToFileURL(path.join(PACKAGE, 'index.js')));
const FILE_TIME = new Date(Date.UTC(2024, 1, 29, 13, 37, 42));  // DATE 202402291337
const LIMIT = 14;
const MALFORMED = 9;

// A file of `text` called `name` (a path under `folder`, a string or the
// bytes of one) with FILE_TIME as its modification time.
function fixture(folder, name, text) {
  const file = Buffer.isBuffer(name) ? Buffer.concat([Buffer.from(folder + '/'), name]) : path.join(folder, name);
  fs.mkdirSync(path.dirname(file.toString()), { recursive: true });
  fs.writeFileSync(file, text);
  fs.utimesSync(file, FILE_TIME, FILE_TIME);
  return file;
}

// `qtd pack` of the file called `name` from `folder`: through a list where
// the name is bytes that no argument carries.
function packed(folder, name, args, epoch) {
  if (!Buffer.isBuffer(name)) return qtdPack([...args, name], { cwd: folder, epoch });
  fs.writeFileSync(path.join(folder, 'list'), Buffer.concat([name, Buffer.from('\n')]));
  return qtdPack([...args, '--files-from', 'list'], { cwd: folder, epoch });
}

test('version: libqtd\'s, the package\'s and the project\'s are one', () => {
  const declared = JSON.parse(fs.readFileSync(path.join(PACKAGE, 'package.json'))).version;
  assert.equal(q.version, process.env.QTD_PROJECT_VERSION);
  assert.equal(declared, process.env.QTD_PROJECT_VERSION);
  assert.match(qtd(['--version']).stdout.toString(), new RegExp(`\\(libqtd ${q.version.replaceAll('.', '\\.')}\\)`));
});

test('the tables are the library\'s', () => {
  assert.deepEqual(q.storageModes, ['TEXT', 'LZW']);
  assert.deepEqual(q.storageChoices.map(({ name, mode }) => [name, mode]),
    [['lzw', 'LZW'], ['text', 'TEXT'], ['auto', null]]);
  assert.deepEqual(q.fields.map((f) => [f.id, f.name, f.settable]), [[0, 'VERSION', false], [1, 'MODE', false],
    [2, 'DOCNAME', true], [3, 'AUTHOR', true], [4, 'PUBLISHER', true], [5, 'DATE', true], [6, 'SIZEUNPACK', false],
    [7, 'CONTENT', false]]);
  assert.equal(q.fields[3].default, 'DUMMY_AUTHOR');
  assert.equal(q.fields[7].default, null);
  assert.match(q.fields[2].packDefault, /file name/);
  assert.equal(q.VALUE_MAX, 20);
  // The head (213 bytes of table, the field count, 7 values of a 6-byte
  // head and 21 bytes), 248 chunks of a 6-byte head, the largest payload
  // (248 chunks of 65535 bytes less one) and the closing zero byte.
  assert.equal(q.DOCUMENT_MAX, 213 + 1 + 7 * 27 + 248 * 6 + (248 * 65535 - 1) + 1);
});

test('pack makes the bytes of qtd pack for each storage choice, name, time and values', () => {
  const folder = workFolder('pack');
  const texts = { empty: Buffer.alloc(0), line: Buffer.from('hello hello hello world\n'), words: words(300000),
    noise: noise(5000) };
  const names = ['notes.txt', 'sub/Grüße aus der Ferne und Nähe.txt', Buffer.from('raw\xff\x01.text', 'latin1')];
  const chosen = { DOCNAME: 'Notes', AUTHOR: 'Ada Lovelace', PUBLISHER: 'Grüße Verlag', DATE: '202001020304' };
  const flags = ['--docname', 'Notes', '--author', 'Ada Lovelace', '--publisher', 'Grüße Verlag', '--date',
    '202001020304'];
  for (const { name: storage } of q.storageChoices) {
    for (const [label, text] of Object.entries(texts)) {
      for (const name of names) {
        fixture(folder, name, text);
        for (const [metadata, args] of [[{}, []], [chosen, flags]]) {
          const expected = packed(folder, name, ['--storage', storage, ...args]);
          // The storage in upper case: any case is one choice.
          const made = q.pack(text, { storage: storage.toUpperCase(), metadata, name, mtime: FILE_TIME });
          assert.ok(Buffer.from(made).equals(expected), `${storage}, ${label}, ${name}, ${args.length} flags`);
        }
      }
      // The default storage is qtd pack's.
      const expected = packed(folder, 'notes.txt', []);
      assert.ok(Buffer.from(q.pack(text, { name: 'notes.txt', mtime: FILE_TIME })).equals(expected), label);
    }
  }
});

test('pack takes DATE from SOURCE_DATE_EPOCH, else mtime, else now', () => {
  const folder = workFolder('dates');
  const text = words(1000);
  fixture(folder, 'notes.txt', text);
  const epoch = '1700000000';  // 2023-11-14 22:13:20 UTC
  const fromEpoch = packed(folder, 'notes.txt', [], epoch);
  const saved = process.env.SOURCE_DATE_EPOCH;
  try {
    process.env.SOURCE_DATE_EPOCH = epoch;
    assert.ok(Buffer.from(q.pack(text, { name: 'notes.txt', mtime: FILE_TIME })).equals(fromEpoch));
    // null: none, whatever the environment holds; "": unset, as qtd takes it.
    const fromTime = packed(folder, 'notes.txt', []);
    for (const sourceDateEpoch of [null, '']) {
      assert.ok(Buffer.from(q.pack(text, { name: 'notes.txt', mtime: FILE_TIME, sourceDateEpoch })).equals(fromTime));
    }
  } finally {
    if (saved === undefined) delete process.env.SOURCE_DATE_EPOCH;
    else process.env.SOURCE_DATE_EPOCH = saved;
  }
  assert.equal(q.open(q.pack(text, { sourceDateEpoch: epoch })).values.DATE, '202311142213');
  // A time in seconds as stat gives it: the whole second at or before it.
  const seconds = FILE_TIME.getTime() / 1000;
  assert.equal(q.open(q.pack(text, { mtime: seconds + 0.9, sourceDateEpoch: null })).values.DATE, '202402291337');
  assert.equal(q.open(q.pack(text, { mtime: -0.5, sourceDateEpoch: null })).values.DATE, '196912312359');
  // Neither: the minute of the call, in UTC.
  const minute = (date) => date.toISOString().slice(0, 16).replace(/[-T:]/g, '');
  const before = minute(new Date());
  const date = q.open(q.pack(text, { sourceDateEpoch: null })).values.DATE;
  const after = minute(new Date());
  assert.ok(date === before || date === after, `${date} not ${before} or ${after}`);
  assert.equal(q.open(q.pack(text, { sourceDateEpoch: null })).values.DOCNAME, 'DUMMY_DOCNAME');
});

test('pack names every fault of the request, as qtd pack refuses the values', () => {
  const folder = workFolder('faults');
  fixture(folder, 'notes.txt', 'text');
  const INVALID = 'a value holds a control character, or a DATE names no real minute';
  // [options, the values as qtd pack's flags (null: none takes them), status, message]
  const cases = [
    [{ storage: 'zip' }, ['--storage', 'zip'], 11, "storage: 'zip' is none of lzw, text, auto"],
    [{ metadata: { AUTHOR: 'a'.repeat(21) } }, ['--author', 'a'.repeat(21)], 8,
      'AUTHOR: a metadata value is longer than 20 bytes'],
    [{ metadata: { DOCNAME: 'ü'.repeat(11) } }, ['--docname', 'ü'.repeat(11)], 8,
      'DOCNAME: a metadata value is longer than 20 bytes'],
    [{ metadata: { DATE: '202402301200' } }, ['--date', '202402301200'], 15, `DATE: ${INVALID}`],
    [{ metadata: { DATE: '2024022913370' } }, ['--date', '2024022913370'], 15, `DATE: ${INVALID}`],
    [{ metadata: { PUBLISHER: 'a\tb' } }, ['--publisher', 'a\tb'], 15, `PUBLISHER: ${INVALID}`],
    [{ metadata: { PUBLISHER: 'a\0b' } }, null, 15, `PUBLISHER: ${INVALID}`],
    [{ metadata: { VERSION: '1' } }, null, 13, 'VERSION: no field of that name takes a value from the caller'],
    [{ metadata: { author: 'Ada' } }, null, 13, 'author: no field of that name takes a value from the caller'],
    [{ sourceDateEpoch: '12x' }, null, 15, `SOURCE_DATE_EPOCH: ${INVALID}`],
    [{ sourceDateEpoch: '253402300800' }, null, 15, `SOURCE_DATE_EPOCH: ${INVALID}`],
    [{ mtime: 253402300800 }, null, 15, `the file's modification time: ${INVALID}`],
  ];
  for (const [options, flags, status, message] of cases) {
    assert.throws(() => q.pack('text', { sourceDateEpoch: null, ...options }),
      (e) => e instanceof q.QtdError && e.status === status && e.message === message && e.faults.length === 1,
      message);
    if (flags !== null) assert.equal(qtd(['pack', '-c', ...flags, 'notes.txt'], { cwd: folder }).status, 2, message);
  }
  // Every fault at once, in the library's order, the first one's status.
  assert.throws(() => q.pack('text', { storage: 'zip', metadata: { AUTHOR: 'a'.repeat(21), PUBLISHER: '\n' },
    sourceDateEpoch: 'x' }), (e) => {
    assert.deepEqual(e.faults.map((f) => [f.kind, f.field, f.status]), [['storage', undefined, 11],
      ['value', 'AUTHOR', 8], ['value', 'PUBLISHER', 15], ['sourceDateEpoch', undefined, 15]]);
    assert.equal(e.status, 11);
    assert.equal(e.message, e.faults.map((f) => f.message).join('; '));
    return true;
  });
  // A DATE chosen needs neither SOURCE_DATE_EPOCH nor the file's time.
  const dated = q.pack('t', { metadata: { DATE: '202001020304' }, mtime: 1e300, sourceDateEpoch: 'x' });
  assert.equal(q.open(dated).values.DATE, '202001020304');
  for (const options of [{ mtime: NaN }, { mtime: new Date('x') }, { mtime: '5' }, { storage: 1 }, { metadata: null },
    { name: 'a\0b' }, { metadata: { AUTHOR: 5 } }]) {
    assert.throws(() => q.pack('text', options), TypeError, JSON.stringify(options));
  }
  assert.throws(() => q.pack(12), TypeError);
});

test('open gives what qtd info gives, and text() the text', () => {
  const folder = workFolder('open');
  const text = words(200000, 3);
  fixture(folder, 'report.txt', text);
  for (const args of [['--storage', 'lzw'], ['--storage', 'text', '--author', 'Grüße']]) {
    const document = packed(folder, 'report.txt', args);
    fs.writeFileSync(path.join(folder, 'report.qtd'), document);
    const info = JSON.parse(qtd(['info', '--json', 'report.qtd'], { cwd: folder }).stdout);
    const opened = q.open(document);
    assert.equal(opened.demo, false);
    assert.equal(opened.storage, info.storage);
    assert.equal(opened.tableName, info.table_name);
    assert.equal(opened.secondaryKey, info.secondary_key);
    assert.deepEqual(opened.fields, info.fields);
    assert.deepEqual(opened.chunks.map((c) => c.length), info.chunks);
    assert.equal(opened.payloadSize, info.payload_size);
    assert.equal(opened.textSize, text.length);
    assert.equal(opened.size, document.length);
    const values = Object.fromEntries(Object.entries(info.metadata).map(([k, v]) => [k.toUpperCase(), String(v)]));
    assert.deepEqual(opened.values, values);
    assert.deepEqual(opened.valueBytes.AUTHOR, new Uint8Array(Buffer.from(values.AUTHOR)));
    // Each chunk's content follows the one before and its 6-byte head; the
    // last ends before the document's closing zero byte.
    for (let k = 1; k < opened.chunks.length; k++) {
      assert.equal(opened.chunks[k].offset, opened.chunks[k - 1].offset + opened.chunks[k - 1].length + 6);
    }
    const last = opened.chunks.at(-1);
    assert.equal(last.offset + last.length + 1, document.length);
    assert.ok(Buffer.from(opened.text()).equals(text));
    // The document keeps its own copy of the bytes.
    document.fill(0);
    assert.ok(Buffer.from(opened.text()).equals(text));
  }
  // The demonstration document that qtdpack writes for an unknown mode.
  execFileSync(process.env.QTDPACK_BIN, ['X', 'in', 'out'], { cwd: folder, stdio: 'ignore' });
  const info = JSON.parse(qtd(['info', '--json', 'DUMMY.QTD'], { cwd: folder }).stdout);
  const demo = q.open(fs.readFileSync(path.join(folder, 'DUMMY.QTD')));
  assert.equal(info.kind, 'demonstration');
  assert.deepEqual([demo.demo, demo.storage, demo.values, demo.fields], [true, null, {}, info.fields]);
  assert.deepEqual(demo.chunks.map((c) => c.length), info.chunks);
  assert.equal(demo.text().length, info.text_size);
  assert.equal(q.check(fs.readFileSync(path.join(folder, 'DUMMY.QTD'))).ok, true);
});

test('check and open find the faults qtd check finds, in its words', () => {
  const folder = workFolder('check');
  fixture(folder, 'notes.txt', words(100000, 5));
  const sound = packed(folder, 'notes.txt', []);
  const opened = q.open(sound);
  const payload = opened.chunks[0].offset;
  const damaged = Buffer.from(sound);
  for (let i = 0; i < 64; i++) damaged[payload + 1000 + i] = 0xff;  // codes no encoder writes there
  const cases = { sound, cut: sound.subarray(0, 300), damaged, short: sound.subarray(0, sound.length - 40),
    word: Buffer.from('hello'), empty: Buffer.alloc(0), huge: Buffer.alloc(q.DOCUMENT_MAX + 1) };
  for (const [label, bytes] of Object.entries(cases)) {
    fs.writeFileSync(path.join(folder, label), bytes);
    const run = qtd(['check', label], { cwd: folder });
    // qtd check: "NAME: ok" or "NAME: FAULT" on standard output, or the
    // fault on standard error for a file it does not read as a document.
    const said = (run.stdout.toString() || run.stderr.replace(/^qtd: /, '')).trim();
    const expected = said.slice(label.length + 2);
    const found = q.check(bytes);
    assert.deepEqual(found, expected === 'ok' ? { ok: true, fault: null } : { ok: false, fault: expected }, label);
    if (expected === 'ok') continue;
    // open checks the layout; the text's faults are text()'s.
    let document = null;
    try {
      document = q.open(bytes);
    } catch (e) {
      assert.ok(e instanceof q.QtdError && e.status === MALFORMED, label);
      assert.equal(e.message, expected, label);
    }
    if (document !== null) assert.throws(() => document.text(), (e) => e.message === expected, label);
  }
  assert.equal(q.check(damaged).ok, false, 'the damage is one qtd check finds');
});

test('text() keeps to maxSize, 256 MiB unless told, and the instance is renewed past its bound', () => {
  const folder = workFolder('limits');
  fixture(folder, 'small.txt', 'twelve bytes');
  const small = q.open(packed(folder, 'small.txt', []));
  assert.throws(() => small.text({ maxSize: 11 }), (e) => e.status === LIMIT);
  assert.equal(small.text({ maxSize: 12 }).length, 12);
  for (const maxSize of [-1, 1.5, '12', NaN]) assert.throws(() => small.text({ maxSize }), RangeError);
  // A text one byte past the default limit, of zeros: a small document.
  const size = q.DEFAULT_MAX_SIZE + 1;
  assert.equal(size, 256 * 1024 * 1024 + 1);
  const run = qtd(['pack', '-q', '-c', '-'], { input: Buffer.alloc(size) });
  assert.equal(run.status, 0);
  const large = q.open(run.stdout);
  assert.equal(large.textSize, size);
  assert.throws(() => large.text(), (e) => e instanceof q.QtdError && e.status === LIMIT);
  const before = q.memoryUse();
  assert.ok(before.memory > 0 && before.memory < q.MEMORY_BOUND, JSON.stringify(before));
  const text = large.text({ maxSize: Infinity });
  assert.equal(text.length, size);
  assert.ok(Buffer.from(text.buffer, text.byteOffset, text.length).equals(Buffer.alloc(size)));
  // The instance that held it is gone; the next call makes a small one.
  assert.deepEqual(q.memoryUse(), { instances: before.instances, memory: 0, bound: q.MEMORY_BOUND });
  assert.equal(small.text().length, 12);
  const after = q.memoryUse();
  assert.equal(after.instances, before.instances + 1);
  assert.ok(after.memory < 16 * 1024 * 1024, JSON.stringify(after));
});

test('one instance serves call after call, faults included', () => {
  const start = q.memoryUse().instances;
  const text = words(20000, 9);
  for (let i = 0; i < 300; i++) {
    const document = q.pack(text, { name: `file${i}.txt`, mtime: i, storage: ['lzw', 'text', 'auto'][i % 3] });
    assert.equal(q.open(document).values.DOCNAME, `file${i}`);
    assert.throws(() => q.pack(text, { storage: 'none' }), q.QtdError);
    assert.equal(q.check(document.subarray(1)).ok, false);
  }
  const use = q.memoryUse();
  assert.equal(use.instances, start);
  assert.ok(use.memory < 32 * 1024 * 1024, JSON.stringify(use));
});

test('the package imports by its name and declares what it exports', () => {
  const folder = workFolder('consumer');
  fs.mkdirSync(path.join(folder, 'node_modules'));
  fs.symlinkSync(PACKAGE, path.join(folder, 'node_modules', 'qtd'));
  fs.writeFileSync(path.join(folder, 'use.mjs'),
    "import { pack, open, version } from 'qtd';\nconsole.log(version, open(pack('hi')).textSize);\n");
  assert.equal(execFileSync(process.execPath, ['use.mjs'], { cwd: folder }).toString(), `${q.version} 2\n`);
  const declarations = fs.readFileSync(path.join(PACKAGE, 'index.d.ts'), 'utf8');
  const declared = [...declarations.matchAll(/^export (?:const|function|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual([...new Set(declared)].sort(), Object.keys(q).sort());
});

test('npm pack takes exactly the package\'s files', () => {
  const run = execFileSync(process.env.QTD_NPM, ['pack', '--dry-run', '--json', '--offline'], {
    cwd: PACKAGE,
    env: { ...process.env, npm_config_cache: path.join(WORK, 'npm-cache'), npm_config_update_notifier: 'false' },
  });
  const [listing] = JSON.parse(run);
  assert.deepEqual(listing.files.map((f) => f.path).sort(),
    ['LICENSE', 'README.md', 'index.d.ts', 'index.js', 'package.json']);
  assert.equal(listing.version, q.version);
});
