// The viewer in headless Chromium, against the native qtd: every field,
// value and the text's digest of the documents qtd makes, the faults as
// `qtd check` words them, the documents the page makes byte for byte
// against `qtd pack`, the text's encodings; from a file URL and from a
// server on 127.0.0.1. Usage: node browser_test.mjs PAGE QTD WORKDIR CHROMIUM
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { launch } from './cdp.mjs';

const [page_path, qtd, work, chromium] = process.argv.slice(2);
const fixtures = path.join(work, 'fixtures');
fs.rmSync(fixtures, { recursive: true, force: true });
fs.mkdirSync(fixtures, { recursive: true });

let failures = 0;
function check(name, condition, detail = '') {
  if (condition) console.log(`ok - ${name}`);
  else { failures++; console.log(`not ok - ${name}${detail ? ': ' + detail : ''}`); }
}
function same(name, actual, expected) {
  const a = JSON.stringify(actual), e = JSON.stringify(expected);
  check(name, a === e, `got ${a}, expected ${e}`);
}
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const run = (args, input) => execFileSync(qtd, args, { input, maxBuffer: 1 << 30, stdio: 'pipe' });

// ---- fixtures, made by the native commands
const PAYLOAD_MAX = 248 * 65535 - 1;
const FILE_TIME = new Date(Date.UTC(2024, 1, 29, 13, 37, 42));  // DATE 202402291337
function words(size, seed) {
  // Text of pseudo-random words and lines, the same on every run.
  const vocabulary = ['the', 'viewer', 'reads', 'a', 'document', 'of', 'chunks', 'and', 'its', 'text', 'in', 'any',
    'browser', 'LZW', 'codes', 'grow', 'from', 'nine', 'to', 'thirteen', 'bits', 'Grüße', 'naïve', 'façade'];
  const parts = [];
  let length = 0, state = seed;
  while (length < size) {
    state = (state * 1103515245 + 12345) >>> 0;
    const word = vocabulary[(state >>> 12) % vocabulary.length] + ((state >>> 24) % 11 === 0 ? '\n' : ' ');
    parts.push(word);
    length += Buffer.byteLength(word);
  }
  return Buffer.from(parts.join('')).subarray(0, size);
}
function fixture(name, bytes) {
  const file = path.join(fixtures, name);
  fs.writeFileSync(file, bytes);
  fs.utimesSync(file, FILE_TIME, FILE_TIME);
  return file;
}
function pack(text, name, args) {
  const out = path.join(fixtures, name);
  run(['pack', '-q', '-f', ...args, '-o', out, text]);
  return out;
}

const notes = fixture('notes.txt', words(200000, 1));
// One line of 5000 bytes among short ones, shown in rows of 2000, in a
// text of three chunks.
const long_line = fixture('long-line.txt', Buffer.concat([Buffer.from('first\n'), Buffer.alloc(5000, 'x'),
                                                          Buffer.from('\nlast\n'), words(150000, 3)]));
const empty = fixture('empty.txt', Buffer.alloc(0));
const largest_text = fixture('largest.txt', words(PAYLOAD_MAX, 7));
// A name longer than DOCNAME's slot, with a character on its 20th and 21st
// bytes: cut before that character ("Überlange-Dateinä").
const long_name = fixture('Überlange-Dateinäüx.txt', words(3000, 5));
// 13,000,000 bytes of noise: they fit a document as TEXT, their LZW stream does not.
const wide_noise = fixture('wide-noise.bin', (() => {
  const bytes = Buffer.alloc(13000000);
  for (let i = 0, x = 7; i < bytes.length; ++i) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; bytes[i] = x >>> 24; }
  return bytes;
})());
const noise = fixture('noise.bin', Buffer.from(Array.from({ length: 5000 }, (_, i) => (i * 2654435761 >>> 13) & 0xFF)));
const documents = {
  text: pack(notes, 'notes-text.qtd', ['--text']),
  lzw: pack(notes, 'notes.qtd', []),
  empty: pack(empty, 'empty.qtd', []),
  multi_chunk: pack(long_line, 'long-line.qtd', ['--text']),
  largest: pack(largest_text, 'largest.qtd', ['--text']),
  largest_lzw: pack(largest_text, 'largest-lzw.qtd', []),
};
// Malformed: the document cut short (its layout), a code of its stream
// damaged (its text).
const lzw_bytes = fs.readFileSync(documents.lzw);
const cut = fixture('cut.qtd', lzw_bytes.subarray(0, lzw_bytes.length - 100));
const damaged_bytes = Buffer.from(lzw_bytes);
damaged_bytes[900] ^= 0xFF;
damaged_bytes[901] ^= 0xFF;
const damaged = fixture('damaged.qtd', damaged_bytes);
// A text of 300 MiB of zeros: its document is small, its text more than
// the page holds.
const huge = path.join(fixtures, 'huge.qtd');
fs.writeFileSync(huge, run(['pack', '-q', '-c'], Buffer.alloc(300 * 1024 * 1024)));
// Texts in legacy encodings, with what each line says in Unicode.
const ENCODED = [
  ['windows-1251', [0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2], 'Привет'],
  ['ibm866', [0x8F, 0xE0, 0xA8, 0xA2, 0xA5, 0xE2], 'Привет'],
  ['iso-8859-7', [0xCA, 0xE1, 0xEB, 0xE7, 0xEC, 0xDD, 0xF1, 0xE1], 'Καλημέρα'],
  ['koi8-r', [0xF0, 0xD2, 0xC9, 0xD7, 0xC5, 0xD4], 'Привет'],
  ['shift_jis', [0x93, 0xFA, 0x96, 0x7B], '日本'],
  ['windows-1252', [0x47, 0x72, 0xFC, 0xDF, 0x65, 0x80], 'Grüße€'],
];
const legacy = fixture('legacy.txt', Buffer.from(ENCODED.flatMap(([, bytes]) => [...bytes, 10])));
documents.legacy = pack(legacy, 'legacy.qtd', ['--text']);
// The demonstration document, byte by byte: the table's header with its
// eight descriptors, one record of one field (id 0, type 0) holding "TEST".
const le32 = (n) => Buffer.from([n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF, n >>> 24]);
const padded = (text, width) => Buffer.concat([Buffer.from(text), Buffer.alloc(width - text.length)]);
documents.demo = fixture('demo.qtd', Buffer.concat([
  padded('QUINTAR_DOCUMENT', 20), le32(8),
  ...['VERSION', 'MODE', 'DOCNAME', 'AUTHOR', 'PUBLISHER', 'DATE', 'SIZEUNPACK', 'CONTENT'].map((name, id) =>
    Buffer.concat([Buffer.from([id]), padded(name, 21), Buffer.from([2])])),
  Buffer.from([0xFF]), le32(1), Buffer.from([1, 0, 0]), le32(4), Buffer.from('TEST'),
]));

// ---- the browser
fs.rmSync(path.join(work, 'profile'), { recursive: true, force: true });
const browser = await launch({
  executablePath: chromium, userDataDir: path.join(work, 'profile'),
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check'],
});
let downloads = 0;
async function download(page, click) {
  const dir = path.join(work, 'downloads', String(++downloads));
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const saved = await browser.download(dir, () => click(page));
  return { name: saved.name, bytes: fs.readFileSync(saved.path) };
}

async function openPage(url) {
  const page = await browser.newPage();
  page.on('pageerror', (error) => { failures++; console.log(`not ok - page error: ${error.message}`); });
  await page.setViewport({ width: 1280, height: 820 });
  await page.goto(url);
  await page.waitForSelector('#status[data-state=ready]', { timeout: 20000 });
  return page;
}

async function openDocument(page, file) {
  await page.evaluate(() => { document.getElementById('status').dataset.state = 'working'; });
  await page.uploadFile('#document-file', file);
  await page.waitForFunction(() => ['open', 'fault'].includes(document.getElementById('status').dataset.state),
                             { timeout: 30000 });
  return page.evaluate(() => {
    const text = (selector) => document.querySelector(selector).textContent;
    const rows = (id) => [...document.getElementById(id).tBodies[0].rows].map((r) => [...r.cells].map((c) => c.textContent));
    const summary = {};
    for (const dd of document.querySelectorAll('#summary dd')) summary[dd.dataset.key] = dd.textContent;
    return {
      state: document.getElementById('status').dataset.state, ms: Number(document.getElementById('status').dataset.ms),
      verdict: text('#verdict'), fault: document.getElementById('fault').hidden ? null : text('#fault'),
      refused: !document.getElementById('refused').hidden, summary, values: rows('values'), fields: rows('fields'),
      chunks: rows('chunks'), table_name: text('[data-key=table_name]'), secondary_key: text('[data-key=secondary_key]'),
      saveable: !document.getElementById('save-text').disabled,
      shown_rows: text('#lines').split('\n'), gutter: text('#gutter').split('\n'),
    };
  });
}

const grouped = (n) => Number(n).toLocaleString('en-US');

// Everything the page shows of a well-formed document against qtd info and qtd cat.
async function compareDocument(page, label, file) {
  const shown = await openDocument(page, file);
  const info = JSON.parse(run(['info', '--json', file]).toString());
  same(`${label}: state`, [shown.state, shown.verdict, shown.fault], ['open', 'Well formed', null]);
  same(`${label}: summary`, shown.summary, {
    storage: info.storage, chunks: String(info.chunks.length), text_size: grouped(info.text_size),
    payload_size: grouped(info.payload_size), document_size: grouped(fs.statSync(file).size),
    ratio: info.compression_ratio === null ? '-' : info.compression_ratio.toFixed(3),
  });
  // qtd's JSON keys are the field names in lower case.
  same(`${label}: values`, shown.values, info.kind === 'demonstration' ? [['(the demonstration document has none)']]
       : Object.entries(info.metadata).map(([k, v]) => [k.toUpperCase(), String(v)]));
  same(`${label}: fields`, shown.fields, info.fields.map((f) => [String(f.id), f.name, String(f.type)]));
  same(`${label}: table`, [shown.table_name, shown.secondary_key], [info.table_name, String(info.secondary_key)]);
  same(`${label}: chunk lengths`, shown.chunks.map((c) => Number(c[3].replaceAll(',', ''))), info.chunks);
  const saved = await download(page, (p) => p.click('#save-text'));
  check(`${label}: text digest`, sha256(saved.bytes) === sha256(run(['cat', file])),
        `${saved.bytes.length} bytes saved as ${saved.name}`);
  return shown;
}

async function chooseText(page, file, storage, values = {}) {
  await page.click('#tab-make');
  await page.uploadFile('#text-file', file);
  for (const key of ['docname', 'author', 'publisher', 'date']) {
    await page.$eval('#' + key, (input, value) => { input.value = value; }, values[key] || '');
  }
  await page.click(`input[name=storage][value="${storage}"]`);
  await page.evaluate(() => { document.getElementById('status').dataset.state = 'working'; });
  await page.click('#pack');
  await page.waitForFunction(() => ['made', 'fault'].includes(document.getElementById('status').dataset.state),
                             { timeout: 30000 });
  const fault = await page.$eval('#pack-fault', (e) => (e.hidden ? null : e.textContent));
  const made = fault === null ? await download(page, (p) => p.click('#save-document')) : null;
  await page.click('#tab-read');
  return { fault, made };
}

const server = http.createServer((request, response) => {
  if (request.url !== '/qtd-viewer.html') { response.writeHead(404).end(); return; }
  response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  fs.createReadStream(page_path).pipe(response);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

try {
  // ---- from a file URL: every kind of document
  const page = await openPage('file://' + path.resolve(page_path));
  const lzw = await compareDocument(page, 'LZW', documents.lzw);
  await page.screenshot({ path: path.join(work, 'viewer-screenshot.png') });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await page.screenshot({ path: path.join(work, 'viewer-screenshot-dark.png') });
  await page.emulateMediaFeatures([]);
  same('LZW: first rows shown', lzw.shown_rows.slice(0, 1), [words(200000, 1).toString().split('\n')[0]]);
  await compareDocument(page, 'TEXT', documents.text);
  // A document dropped on the page opens as one picked.
  await page.evaluate(() => { document.getElementById('status').dataset.state = 'working'; });
  await page.evaluate((bytes, name) => {
    const dropped = new DataTransfer();
    dropped.items.add(new File([Uint8Array.from(bytes)], name));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dropped, bubbles: true, cancelable: true }));
  }, [...fs.readFileSync(documents.empty)], 'dropped.qtd');
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'open', { timeout: 10000 });
  same('a dropped document opens', await page.$eval('#document-name', (e) => e.textContent), 'dropped.qtd');
  const demo = await compareDocument(page, 'demonstration', documents.demo);
  same('demonstration: its field\'s text', demo.shown_rows, ['TEST']);
  const none = await compareDocument(page, 'empty', documents.empty);
  same('empty: no rows', none.shown_rows, ['']);
  const long = await compareDocument(page, 'multi-chunk', documents.multi_chunk);
  check('multi-chunk: three chunks', long.chunks.length === 3, `${long.chunks.length} chunks`);
  same('multi-chunk: a long line in rows of 2000 bytes', [long.gutter.slice(0, 6), long.shown_rows.map((r) => r.length).slice(0, 6)],
       [['1', '2', '↪', '↪', '3', '4'], [5, 2000, 2000, 1000, 4, words(150000, 3).toString().split('\n')[0].length]]);
  for (const [label, file] of [['largest TEXT', documents.largest], ['largest LZW', documents.largest_lzw]]) {
    const largest = await compareDocument(page, label, file);
    console.log(`# ${label}: ${fs.statSync(file).size} bytes opened in ${largest.ms} ms`);
    check(`${label}: only the rows in sight exist`, largest.shown_rows.length < 60, `${largest.shown_rows.length} rows`);
  }
  for (const [label, file] of [['cut short', cut], ['damaged stream', damaged]]) {
    const shown = await openDocument(page, file);
    let expected = '';
    try { run(['check', file]); } catch (error) { expected = error.stdout.toString().trim(); }
    same(`${label}: the fault as qtd check words it`, [shown.state, shown.verdict, `${file}: ${shown.fault}`],
         ['fault', 'Malformed', expected]);
    check(`${label}: no text to save`, !shown.saveable);
  }
  // A file larger than any document is refused unread, as qtd refuses it.
  const oversized = path.join(fixtures, 'oversized.qtd');
  fs.writeFileSync(oversized, '');
  fs.truncateSync(oversized, 410 + 6 * 247 + PAYLOAD_MAX + 1);
  const tooLarge = await openDocument(page, oversized);
  let qtdSays = '';
  try { run(['check', oversized]); } catch (error) { qtdSays = (error.stdout.toString() + error.stderr.toString()).trim(); }
  check('a file larger than any document: refused unread in the words of qtd check',
        tooLarge.state === 'fault' && qtdSays.endsWith(`${oversized}: ${tooLarge.fault}`), `${tooLarge.fault} / ${qtdSays}`);
  const refused = await openDocument(page, huge);
  same('300 MiB text: refused, its values shown', [refused.verdict, refused.refused, refused.saveable, refused.values[6]],
       ['Text not shown', true, false, ['SIZEUNPACK', String(300 * 1024 * 1024)]]);

  // ---- encodings: each line as the chosen decoder reads it
  const legacyShown = await openDocument(page, documents.legacy);
  same('a text that is not UTF-8 opens as Windows-1252', [await page.$eval('#encoding', (s) => s.value),
       legacyShown.shown_rows[5]], ['windows-1252', 'Grüße€']);
  const unknown = await page.evaluate(() => [...document.querySelectorAll('#encoding option')].map((o) => o.value)
    .filter((label) => { try { new TextDecoder(label); return false; } catch { return true; } }));
  same('every encoding offered is one the browser decodes', unknown, []);
  for (const [label, , expected] of ENCODED) {
    await page.select('#encoding', label);
    const line = await page.$eval('#lines', (e, i) => e.textContent.split('\n')[i], ENCODED.findIndex((e) => e[0] === label));
    same(`encoding ${label}`, line, expected);
  }

  // ---- making documents, byte for byte what qtd pack writes
  const PACKS = [
    ['LZW, defaults', notes, 1, {}, []],
    ['TEXT, chosen values', notes, 0, { docname: 'Notes', author: 'A. Writer', publisher: 'Quintar', date: '199912312359' },
     ['--text', '--docname', 'Notes', '--author', 'A. Writer', '--publisher', 'Quintar', '--date', '199912312359']],
    ['auto, LZW smaller', notes, 2, {}, ['--storage', 'auto']],
    ['auto, TEXT where LZW is not smaller', noise, 2, {}, ['--storage', 'auto']],
    ['auto, TEXT where only TEXT fits', wide_noise, 2, {}, ['--storage', 'auto']],
    ['empty text', empty, 1, {}, []],
    ['a file name longer than DOCNAME', long_name, 1, {}, []],
    ['the largest TEXT', largest_text, 0, {}, ['--text']],
    ['a UTF-8 value of 20 bytes', notes, 1, { author: 'Ünïcödé-Äüthö' }, ['--author', 'Ünïcödé-Äüthö']],
  ];
  for (const [label, text, storage, values, args] of PACKS) {
    const { fault, made } = await chooseText(page, text, storage, values);
    const expected = run(['pack', '-q', ...args, '-c', text]);
    check(`pack ${label}: the bytes of qtd pack`, fault === null && Buffer.compare(made.bytes, expected) === 0,
          fault || `${made.bytes.length} bytes against ${expected.length}`);
    check(`pack ${label}: saved beside the text's name`, fault === null && made.name === path.basename(text).replace(/\.[^.]*$/, '') + '.qtd',
          made && made.name);
  }
  const REFUSALS = [
    [{ author: 'an author of 21 bytes' }, 'AUTHOR: longer than 20 bytes'],
    [{ docname: 'a docname of 21 bytes' }, 'DOCNAME: longer than 20 bytes'],
    [{ date: '2024022913370000000001' }, "DATE: '2024022913370000000001' is not a date and time YYYYMMDDhhmm"],
    [{ docname: 'tab\there' }, 'DOCNAME: holds a control character'],
    [{ date: '202402301200' }, "DATE: '202402301200' is not a date and time YYYYMMDDhhmm"],
  ];
  for (const [values, expected] of REFUSALS) {
    const { fault } = await chooseText(page, notes, 1, values);
    same(`pack refuses ${JSON.stringify(values)}`, fault, expected);
  }
  // A text one byte too long for TEXT, in the words of qtd pack.
  const too_long = fixture('too-long.txt', Buffer.concat([fs.readFileSync(largest_text), Buffer.from('x')]));
  const { fault: too_large } = await chooseText(page, too_long, 0);
  let packSays = '';
  try { run(['pack', '--text', '-c', too_long]); } catch (error) { packSays = error.stderr.toString().trim(); }
  same('pack refuses a text too long for TEXT as qtd pack does', `qtd: ${too_long}: ${too_large}`, packSays);
  await page.close();

  // ---- from a server on 127.0.0.1
  const served = await openPage(`http://127.0.0.1:${server.address().port}/qtd-viewer.html`);
  await compareDocument(served, 'served: LZW', documents.lzw);
  const { made } = await chooseText(served, notes, 1);
  check('served: pack', Buffer.compare(made.bytes, run(['pack', '-q', '-c', notes])) === 0);
  await served.close();
} finally {
  await browser.close();
  server.close();
}
console.log(failures === 0 ? '# all passed' : `# ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
