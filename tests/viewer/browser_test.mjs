// The viewer in headless Chromium, against the native qtd: every field,
// value and the text's digest of the documents qtd makes, the faults as
// `qtd check` words them, the Make form against the fields and storage
// choices of `qtd pack --help`, the documents the page makes byte for byte
// against `qtd pack` and the values it refuses, the text's encodings; the
// search of the whole text, going to a line and wrapping; every part of a
// document and its bytes, those of malformed ones up to their fault; many
// documents listed against `qtd list`; the layout from 360 px up, the keys
// and the controls' names; from a file URL and from a server on 127.0.0.1.
// Usage: node browser_test.mjs PAGE QTD WORKDIR CHROMIUM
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
    // A value's own text, without the date and time shown beside a DATE.
    const own = (cell) => (cell.querySelector('time') ? cell.firstChild.firstChild.textContent : cell.textContent);
    const rows = (id) => [...document.getElementById(id).tBodies[0].rows].map((r) => [...r.cells].map(own));
    const summary = {};
    for (const dd of document.querySelectorAll('#summary dd')) summary[dd.dataset.key] = dd.textContent;
    return {
      state: document.getElementById('status').dataset.state, ms: Number(document.getElementById('status').dataset.ms),
      verdict: text('#verdict'), fault: document.getElementById('fault').hidden ? null : text('#fault'),
      refused: !document.getElementById('refused').hidden, summary, values: rows('values'), fields: rows('fields'),
      chunks: rows('chunks'), table_name: text('[data-key=table_name]'), secondary_key: text('[data-key=secondary_key]'),
      saveable: !document.getElementById('save-text').disabled,
      shown_rows: text('#lines').split('\n'), gutter: text('#gutter').split('\n'),
      date: document.querySelector('#values time')?.textContent ?? null,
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

// Makes a document on the Make tab of the text `pick` chooses, with the
// storage choice named `storage` and `values` by their inputs' ids (every
// other input emptied): the faults shown, or the document saved.
async function make(page, pick, storage, values = {}) {
  await page.click('#tab-make');
  await pick();
  await page.evaluate((chosen) => {
    for (const input of document.querySelectorAll('#pack-form input[type=text]')) input.value = chosen[input.id] ?? '';
  }, values);
  await page.click(`input[name=storage][value="${storage}"]`);
  await page.evaluate(() => { document.getElementById('status').dataset.state = 'working'; });
  await page.click('#pack');
  await page.waitForFunction(() => ['made', 'fault'].includes(document.getElementById('status').dataset.state),
                             { timeout: 30000 });
  const fault = await page.$eval('#pack-fault', (e) => (e.hidden ? null : [...e.querySelectorAll('li')].map((li) => li.textContent)));
  const made = fault === null ? await download(page, (p) => p.click('#save-document')) : null;
  await page.click('#tab-read');
  return { fault, made };
}
const chooseText = (page, file, storage, values) => make(page, () => page.uploadFile('#text-file', file), storage, values);
// The options of qtd pack for `values` keyed by option name.
const valueArgs = (values) => Object.entries(values).flatMap(([option, value]) => ['--' + option, value]);

// What qtd pack --help says of the values one sets and the storage
// choices: each value option's field, name, argument and default; the
// longest value; the choices, the default and the one explained.
function packHelp() {
  const options = [];
  const lines = run(['pack', '--help']).toString().split('\n');
  for (const line of lines) {
    const row = /^ {2}(?:-\w, | {4})--([\w-]+)(?: (\S+))?(?: {2,}(.*))?$/.exec(line);
    if (row) options.push({ option: row[1], arg: row[2] ?? null, help: row[3] ?? '' });
    else if (/^ {20,}\S/.test(line)) options.at(-1).help += (options.at(-1).help ? ' ' : '') + line.trim();
  }
  const fields = options.flatMap(({ option, arg, help }) => {
    const value = /^([A-Z]+); default: (.*)$/.exec(help);
    return value ? [{ field: value[1], option, arg, default: value[2] }] : [];
  });
  const [list, note] = options.find((o) => o.option === 'storage').help.split('; ');
  const [explained, explanation] = note.split(': ');
  const choices = list.split(/, | or /).map((c) => c.replace(' (the default)', ''));
  return {
    fields, valueMax: Number(/fit in (\d+) bytes/.exec(lines.join(' '))[1]), choices, explained, explanation,
    defaultChoice: list.split(/, | or /).find((c) => c.endsWith(' (the default)')).replace(' (the default)', ''),
  };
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
  same('DATE as a date and time', lzw.date, '2024-02-29 13:37 UTC');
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

  // ---- finding in the whole text: counts against the text's own, each
  // match brought into sight and marked, from the keys alone
  // The matches of `query` in `text` that do not overlap, as indexOf finds them.
  const occurrences = (text, query) => {
    const found = [];
    for (let at = text.indexOf(query); at >= 0; at = text.indexOf(query, at + query.length)) found.push(at);
    return found;
  };
  const lineOf = (text, at) => text.slice(0, at).split('\n').length;
  // Types `query` into the search field (reached with Ctrl+F), presses
  // `keys` there and gives what the page shows of the match.
  async function findWith(query, keys, { matchCase = false } = {}) {
    await page.$eval('#viewport', (e) => e.focus());
    await page.press('f', ['Control']);
    const focused = await page.evaluate(() => document.activeElement.id);
    await page.$eval('#find-case', (e, on) => { e.checked = on; }, matchCase);
    await page.$eval('#find', (e) => { e.value = ''; });
    await page.type(query);
    for (const [key, modifiers] of keys) {
      await page.$eval('#find-count', (e) => { e.dataset.state = 'pressed'; });
      await page.press(key, modifiers);
      await page.waitForFunction(() => document.getElementById('find-count').dataset.state === 'done', { timeout: 20000 });
    }
    return page.evaluate((focusedId) => {
      const mark = document.getElementById('current-match');
      const lines = document.getElementById('lines');
      let before = '';
      for (const node of lines.childNodes) { if (node === mark) break; before += node.textContent; }
      const row = before.split('\n').length - 1;
      const viewport = document.getElementById('viewport').getBoundingClientRect();
      const at = mark ? mark.getBoundingClientRect() : null;
      return {
        focused: focusedId, count: document.getElementById('find-count').textContent,
        ms: Number(document.getElementById('find-count').dataset.ms), mark: mark ? mark.textContent : null,
        line: mark ? document.getElementById('gutter').textContent.split('\n')[row] : null,
        inSight: at !== null && at.top >= viewport.top && at.bottom <= viewport.bottom && at.left >= viewport.left &&
          at.right <= viewport.right,
      };
    }, focused);
  }
  const notesText = words(200000, 1).toString();
  await openDocument(page, documents.lzw);
  const viewerAt = occurrences(notesText, 'viewer');
  const first = await findWith('viewer', [['Enter']]);
  same('find: Ctrl+F reaches the field', first.focused, 'find');
  same('find: the count and the first match, marked in sight on its line',
       [first.count, first.mark, first.line, first.inSight], [`1 of ${grouped(viewerAt.length)}`, 'viewer',
                                                             String(lineOf(notesText, viewerAt[0])), true]);
  await page.screenshot({ path: path.join(work, 'viewer-screenshot-find.png') });
  const wrapped = await findWith('viewer', [['F3'], ['Enter', ['Shift']], ['Enter', ['Shift']]]);
  same('find: F3 and Shift+Enter step on and back, round to the last match',
       [wrapped.count, wrapped.line, wrapped.inSight],
       [`${grouped(viewerAt.length)} of ${grouped(viewerAt.length)}`, String(lineOf(notesText, viewerAt.at(-1))), true]);
  // A new search starts from the text in sight: here its start.
  await page.$eval('#viewport', (e) => { e.scrollTop = 0; });
  const anyCase = await findWith('grüße', [['Enter']]);
  const exactCase = await findWith('grüße', [['Enter']], { matchCase: true });
  same('find: case ignored, then matched', [anyCase.count, anyCase.mark, exactCase.count],
       [`1 of ${grouped(occurrences(notesText, 'Grüße').length)}`, 'Grüße', 'no match']);
  // Far down a text of 16 MiB, where the rows in sight are a sliver of it.
  await openDocument(page, documents.largest);
  const largestText = words(PAYLOAD_MAX, 7).toString();
  const lastNaive = occurrences(largestText, 'naïve façade');
  const far = await findWith('naïve façade', [['Enter', ['Shift']]]);
  same('find: the last match of a 16 MiB text, marked in sight',
       [far.count, far.mark, far.line, far.inSight],
       [`${grouped(lastNaive.length)} of ${grouped(lastNaive.length)}`, 'naïve façade',
        String(lineOf(largestText, lastNaive.at(-1))), true]);
  console.log(`# find: ${PAYLOAD_MAX} bytes searched in ${far.ms} ms`);
  // In the encoding chosen: bytes for a single-byte one, characters for
  // a multibyte one.
  await openDocument(page, documents.legacy);
  const FINDS = [
    ['windows-1251', 'привет', false, ['1 of 1', 'Привет']], ['windows-1251', 'привет', true, ['no match', null]],
    ['koi8-r', 'ПРИВЕТ', false, ['1 of 1', 'Привет']], ['iso-8859-7', 'καλημέρα', false, ['1 of 1', 'Καλημέρα']],
    ['shift_jis', '日本', true, ['1 of 1', '日本']], ['windows-1252', 'GRÜSSE€', false, ['no match', null]],
  ];
  for (const [label, query, matchCase, expected] of FINDS) {
    await page.select('#encoding', label);
    const found = await findWith(query, [['Enter']], { matchCase });
    same(`find ${query} in ${label}${matchCase ? ', case matched' : ''}`, [found.count, found.mark], expected);
  }

  // ---- going to a line, wrapping
  await openDocument(page, documents.lzw);
  await page.$eval('#goto', (e) => { e.value = '1000'; e.focus(); });
  await page.press('Enter');
  same('go to line 1000', await page.evaluate(() => [document.getElementById('gutter').textContent.split('\n')[0],
                                                    document.getElementById('lines').textContent.split('\n')[0]]),
       ['1000', notesText.split('\n')[999]]);
  await openDocument(page, documents.multi_chunk);
  await page.click('#wrap');
  await page.waitForFunction(() => document.getElementById('viewport').dataset.rowBytes !== '2000', { timeout: 10000 });
  const wrappedRows = await page.evaluate(() => ({
    width: Number(document.getElementById('viewport').dataset.rowBytes),
    rows: document.getElementById('lines').textContent.split('\n').map((r) => r.length),
    gutter: document.getElementById('gutter').textContent.split('\n').slice(0, 3),
    overflow: document.getElementById('viewport').scrollWidth - document.getElementById('viewport').clientWidth,
  }));
  check('wrap: the long line in rows as wide as the view, none wider',
        wrappedRows.width > 40 && wrappedRows.width < 200 && wrappedRows.rows[1] === wrappedRows.width &&
        Math.max(...wrappedRows.rows) <= wrappedRows.width && wrappedRows.overflow <= 0 &&
        JSON.stringify(wrappedRows.gutter) === JSON.stringify(['1', '2', '↪']), JSON.stringify(wrappedRows));
  await page.click('#wrap');
  await page.waitForFunction(() => document.getElementById('viewport').dataset.rowBytes === '2000', { timeout: 10000 });
  same('wrap off: rows of 2000 bytes again', await page.$eval('#lines', (e) => e.textContent.split('\n').slice(0, 4).map((r) => r.length)),
       [5, 2000, 2000, 1000]);

  // ---- the parts and the bytes
  // The layout, worked by hand: the header's fields, 8 descriptors of 23
  // bytes, the record's count, 7 items of 6 + 21 bytes, then each chunk's
  // head and content and the trailing zero byte.
  const VALUE_NAMES = ['VERSION', 'MODE', 'DOCNAME', 'AUTHOR', 'PUBLISHER', 'DATE', 'SIZEUNPACK'];
  function expectedParts(chunkLengths) {
    const parts = [[0, 20, 'TableName'], [20, 4, 'NumberofFieldnInfos']];
    for (let k = 0; k < 8; k++) parts.push([24 + 23 * k, 23, `FieldInfo[${k}]`]);
    parts.push([208, 1, 'SecondarKeyField'], [209, 4, 'NumberOfRecords'], [213, 1, 'Record[0] NumberOfFields']);
    VALUE_NAMES.forEach((name, i) => parts.push([214 + 27 * i, 27, `Record[0] FieldData[${i}] (${name})`]));
    let at = 403;
    chunkLengths.forEach((length, n) => { parts.push([at, 6 + length, `Record[0] FieldData[${7 + n}] (CONTENT)`]); at += 6 + length; });
    parts.push([at, 1, 'trailing zero byte']);
    return parts.map(([offset, length, name]) => [grouped(offset), grouped(length), name]);
  }
  async function bytesView() {
    await page.click('#tab-bytes');
    return page.evaluate(() => ({
      parts: [...document.getElementById('parts').tBodies[0].rows].map((r) => [...r.cells].slice(0, 3).map((c) => c.textContent)),
      values: [...document.getElementById('parts').tBodies[0].rows].map((r) => r.cells[3].textContent),
      atFault: [...document.getElementById('parts').tBodies[0].rows].findIndex((r) => r.classList.contains('at-fault')),
      marked: [...document.querySelectorAll('#hex-lines mark.h')].map((m) => [Number(m.dataset.at), m.textContent]),
      faultByte: Number(document.querySelector('#hex-lines mark.fault-byte')?.dataset.at ?? -1),
      fault: document.getElementById('hex-fault').hidden ? null : document.getElementById('hex-fault').textContent,
      hexRows: document.getElementById('hex-lines').textContent.split('\n').length,
    }));
  }
  const hexOf = (bytes) => [...bytes].map((b) => b.toString(16).toUpperCase().padStart(2, '0'));
  for (const [label, file] of [['LZW', documents.lzw], ['largest TEXT', documents.largest]]) {
    await openDocument(page, file);
    const info = JSON.parse(run(['info', '--json', file]).toString());
    const shown = await bytesView();
    same(`parts of ${label}: offsets, lengths and names in file order`, shown.parts, expectedParts(info.chunks));
    check(`parts of ${label}: only the hex rows in sight exist`, shown.hexRows < 60, `${shown.hexRows} rows`);
  }
  await openDocument(page, documents.lzw);
  const lzwInfo = JSON.parse(run(['info', '--json', documents.lzw]).toString());
  const partsShown = await bytesView();
  same('parts: values read from their bytes', [partsShown.values[0], partsShown.values[1], partsShown.values[4],
                                               partsShown.values[10], partsShown.values[15], ...partsShown.values.slice(20)],
       ['QUINTAR_DOCUMENT', '8', 'id 2 · DOCNAME · type 2', '0xFF', 'id 2 · type 2 · len 21 · “notes”',
        `id 7 · type 2 · len ${grouped(lzwInfo.chunks[0])}`, '0x00']);  // a final chunk is of type 2 in every storage
  // A part chosen from the keys: its bytes marked in the hex view.
  await page.$eval('button[data-part="15"]', (e) => e.focus());
  await page.press('Enter');
  const docnameMarked = (await bytesView()).marked;
  same('parts: DOCNAME\'s item marked in the hex view, byte for byte', docnameMarked,
       hexOf(lzw_bytes.subarray(268, 295)).map((h, k) => [268 + k, h]));
  // Malformed: the parts up to the fault, the fault's byte marked, in qtd
  // check's words; a text at fault shows every part.
  const header_damaged = Buffer.from(lzw_bytes);
  header_damaged[24 + 23 * 3 + 22] = 3;  // FieldInfo[3]'s type
  const MALFORMED = [['cut short', cut], ['damaged header', fixture('header.qtd', header_damaged)], ['damaged stream', damaged]];
  for (const [label, file] of MALFORMED) {
    await openDocument(page, file);
    let record = null;
    try { run(['check', '--json', file]); } catch (error) { record = JSON.parse(error.stdout.toString().split('\n')[0]); }
    const all = expectedParts(JSON.parse(run(['info', '--json', documents.lzw]).toString()).chunks);
    const holding = all.findIndex(([offset, length]) => {
      const from = Number(offset.replaceAll(',', ''));
      return record.error.offset >= from && record.error.offset < from + Number(length.replaceAll(',', ''));
    });
    const shown = await bytesView();
    const textAtFault = label === 'damaged stream';
    same(`${label}: parts up to the fault, the one at fault marked`, [shown.parts.length, shown.atFault, shown.parts.at(-1)[2]],
         textAtFault ? [all.length, holding, 'trailing zero byte'] : [holding + 1, holding, all[holding][2]]);
    same(`${label}: the fault's byte marked, in qtd check's words`, [shown.faultByte, shown.fault],
         [record.error.offset, record.error.message]);
    if (label === 'cut short') {
      await page.screenshot({ path: path.join(work, 'viewer-screenshot-fault.png') });
      same('cut short: the last chunk as far as it goes', shown.values.at(-1),
           `id 7 · type 2 · len ${grouped(lzwInfo.chunks[0])} · cut short after ${grouped(fs.statSync(cut).size - 403)} ` +
           'bytes · the fault is here');
    }
  }
  await page.click('#tab-read');

  // ---- many documents: a folder as qtd list -r lists it, several files
  const folder = path.join(fixtures, 'folder');
  fs.mkdirSync(path.join(folder, 'inner'), { recursive: true });
  for (const [name, from] of [['a.qtd', documents.lzw], ['b.qtd', documents.text], ['inner/c.QTD', cut],
                              ['inner/d.qtd', documents.empty], ['inner/e.qtd', damaged], ['notes.txt', notes]]) {
    fs.copyFileSync(from, path.join(folder, name));
  }
  const listed = async (act) => {
    await page.evaluate(() => { document.getElementById('status').dataset.state = 'working'; });
    await act();
    await page.waitForFunction(() => document.getElementById('status').dataset.state === 'listed', { timeout: 30000 });
    return page.evaluate(() => ({
      rows: [...document.getElementById('documents').tBodies[0].rows].map((r) => [...r.cells].map((c, k) =>
        (k === 4 ? r.dataset.verdict : c.textContent))),
      total: [...document.getElementById('documents').tFoot.rows[0].cells].map((c) => c.textContent),
    }));
  };
  const fromFolder = await listed(() => page.uploadFile('#folder-file', folder));
  let records = [];
  try { run(['list', '-r', '--json', folder]); } catch (error) { records = error.stdout.toString().trim().split('\n').map((l) => JSON.parse(l)); }
  const total = records.pop();
  same('a folder: each document as qtd list -r gives it', fromFolder.rows, records.map((r) => [
    'folder/' + path.relative(folder, r.file), grouped(r.file_size), r.well_formed ? r.storage : '',
    r.well_formed ? (r.compression_ratio === null ? '-' : r.compression_ratio.toFixed(3)) : '', r.well_formed ? 'ok' : 'malformed']));
  same('a folder: the total line', fromFolder.total, [
    `total: ${records.length} documents`, grouped(records.reduce((sum, r) => sum + r.file_size, 0)), '',
    total.compression_ratio.toFixed(3), `${total.documents} ok, ${records.length - total.documents} malformed`]);
  const picked = await listed(() => page.uploadFile('#document-file', [documents.lzw, documents.demo]));
  same('several documents picked', picked.rows.map((r) => [r[0], r[4]]), [['notes.qtd', 'ok'], ['demo.qtd', 'ok']]);
  const droppedTwo = await listed(() => page.evaluate((a, b) => {
    const dropped = new DataTransfer();
    dropped.items.add(new File([Uint8Array.from(a)], 'one.qtd'));
    dropped.items.add(new File([Uint8Array.from(b)], 'two.qtd'));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dropped, bubbles: true, cancelable: true }));
  }, [...fs.readFileSync(documents.empty)], [...fs.readFileSync(cut)]));
  same('several documents dropped', droppedTwo.rows.map((r) => [r[0], r[4]]), [['one.qtd', 'ok'], ['two.qtd', 'malformed']]);
  // Choosing one from the keys opens it.
  await page.evaluate(() => { document.getElementById('status').dataset.state = 'working'; });
  await page.$eval('button[data-document="1"]', (e) => e.focus());
  await page.press('Enter');
  await page.waitForFunction(() => ['open', 'fault'].includes(document.getElementById('status').dataset.state));
  same('a listed document chosen opens', await page.evaluate(() => [document.getElementById('document-name').textContent,
       document.getElementById('verdict').textContent, document.getElementById('tab-read').ariaSelected]),
       ['two.qtd', 'Malformed', 'true']);

  // ---- from the keys alone, every control named
  await page.$eval('#tab-read', (e) => e.focus());
  await page.press('ArrowRight');
  await page.press('End');
  const tabKeys = [await page.evaluate(() => document.activeElement.id)];
  await page.press('Home');
  tabKeys.push(await page.evaluate(() => [document.activeElement.id, document.getElementById('read').hidden]));
  same('tabs: the arrow keys, Home and End move between them', tabKeys, ['tab-make', ['tab-read', false]]);
  const unnamed = await page.evaluate(() => {
    const nameOf = (e) => (e.getAttribute('aria-label') || (e.labels && [...e.labels].map((l) => l.textContent).join('')) ||
      (e.getAttribute('aria-labelledby') || '').split(' ').map((id) => document.getElementById(id)?.textContent ?? '').join('') ||
      e.textContent || e.placeholder || '').trim();
    return [...document.querySelectorAll('button, input, select, [role=region], [tabindex="0"]')]
      .filter((e) => e.getAttribute('aria-hidden') !== 'true' && !nameOf(e)).map((e) => e.outerHTML.slice(0, 80));
  });
  same('every control has a name a screen reader reads', unnamed, []);

  // ---- from 360 px to a wide screen: nothing wider than the window, the
  // title on one line
  await openDocument(page, documents.lzw);
  for (const width of [360, 400, 768, 1280, 1920]) {
    await page.setViewport({ width, height: 820 });
    for (const tab of ['read', 'bytes', 'list', 'make']) {
      await page.click('#tab-' + tab);
      const fit = await page.evaluate(() => ({
        wide: document.documentElement.scrollWidth, title: document.querySelector('header h1').getClientRects()[0].height,
      }));
      check(`${width} px, ${tab}: fits, title on one line`, fit.wide <= width && fit.title < 30, JSON.stringify(fit));
    }
    if (width === 360) {
      await page.click('#tab-read');
      await page.screenshot({ path: path.join(work, 'viewer-screenshot-360.png') });
      await page.click('#tab-bytes');
      await page.screenshot({ path: path.join(work, 'viewer-screenshot-360-bytes.png') });
    }
    if (width === 1280) {
      await page.click('#tab-bytes');
      await page.screenshot({ path: path.join(work, 'viewer-screenshot-bytes.png') });
      await page.click('#tab-list');
      await page.screenshot({ path: path.join(work, 'viewer-screenshot-list.png') });
    }
  }
  await page.setViewport({ width: 1280, height: 820 });
  await page.click('#tab-read');

  // ---- making documents, byte for byte what qtd pack writes
  // The form is the library's tables as qtd shows them: pack's help for
  // the fields one sets, their defaults and limits and the storage
  // choices; the document table's order of the fields and the storage
  // mode of each choice, from qtd info.
  const help = packHelp();
  const table = JSON.parse(run(['info', '--json', documents.lzw]).toString()).fields.map((f) => f.name);
  check('pack --help: each value it sets is a field of the table', help.fields.length > 0 &&
        help.fields.every(({ field }) => table.includes(field)), JSON.stringify(help.fields));
  const modeOf = (choice) => JSON.parse(run(['info', '--json', pack(notes, `mode-${choice}.qtd`, ['--storage', choice])]).toString()).storage;
  const form = await page.evaluate(() => ({
    rows: [...document.querySelectorAll('#pack-form label[for]')].map((label) => {
      const input = document.getElementById(label.htmlFor);
      const hint = document.getElementById(input.getAttribute('aria-describedby'));
      return [label.textContent, input.id, input.placeholder, hint.textContent];
    }),
    choices: [...document.querySelectorAll('#pack-form input[name=storage]')].map((button) =>
      [button.value, button.closest('label').textContent.trim(), button.checked]),
  }));
  same('Make: a row for each field qtd pack sets, in table order, with its default and limit', form.rows,
       [...help.fields].sort((a, b) => table.indexOf(a.field) - table.indexOf(b.field)).map((f) =>
         [f.field, f.option, f.default, f.arg === 'NAME' ? `at most ${help.valueMax} bytes` : f.arg]));
  same('Make: a button for each storage choice of qtd pack, its default chosen', form.choices,
       help.choices.map((choice) => [choice, choice === help.explained ? `${choice} (${help.explanation})` : modeOf(choice),
                                     choice === help.defaultChoice]));
  const CHOSEN = { docname: 'Notes', author: 'A. Writer', publisher: 'Quintar', date: '199912312359' };
  const PACKS = [
    ...help.choices.flatMap((choice) => [[`${choice}, defaults`, notes, choice, {}],
                                         [`${choice}, chosen values`, notes, choice, CHOSEN]]),
    ['auto, TEXT where LZW is not smaller', noise, 'auto', {}],
    ['auto, TEXT where only TEXT fits', wide_noise, 'auto', {}],
    ['empty text', empty, 'lzw', {}],
    ['a file name longer than DOCNAME', long_name, 'lzw', {}],
    ['the largest TEXT', largest_text, 'text', {}],
    ['a UTF-8 value of 20 bytes', notes, 'lzw', { author: 'Ünïcödé-Äüthö' }],
  ];
  for (const [label, text, storage, values] of PACKS) {
    const { fault, made } = await chooseText(page, text, storage, values);
    const expected = run(['pack', '-q', '--storage', storage, ...valueArgs(values), '-c', text]);
    check(`pack ${label}: the bytes of qtd pack`, fault === null && Buffer.compare(made.bytes, expected) === 0,
          fault || `${made.bytes.length} bytes against ${expected.length}`);
    check(`pack ${label}: saved beside the text's name`, fault === null && made.name === path.basename(text).replace(/\.[^.]*$/, '') + '.qtd',
          made && made.name);
  }
  // Values qtd pack refuses, each fault named in the page's words.
  const REFUSALS = [
    [{ author: 'an author of 21 bytes' }, 'AUTHOR: longer than 20 bytes'],
    [{ docname: 'a docname of 21 bytes' }, 'DOCNAME: longer than 20 bytes'],
    [{ date: '2024022913370000000001' }, "DATE: '2024022913370000000001' is not a date and time YYYYMMDDhhmm"],
    [{ docname: 'tab\there' }, 'DOCNAME: holds a control character'],
    [{ date: '202402301200' }, "DATE: '202402301200' is not a date and time YYYYMMDDhhmm"],
    [{ date: '2024-02-29 13:37' }, "DATE: '2024-02-29 13:37' is not a date and time YYYYMMDDhhmm"],
    [{ date: 'März' }, "DATE: 'März' is not a date and time YYYYMMDDhhmm"],
    [{ publisher: 'a\u0000b' }, 'PUBLISHER: holds a control character'],
  ];
  for (const [values, expected] of REFUSALS) {
    const { fault } = await chooseText(page, notes, 'lzw', values);
    same(`pack refuses ${JSON.stringify(values)}`, fault, [expected]);
    if (Object.values(values)[0].includes('\u0000')) continue;  // no argument holds a zero byte
    let refusal = '';
    try { run(['pack', '-q', ...valueArgs(values), '-c', notes]); } catch (error) { refusal = error.stderr.toString(); }
    check(`qtd pack refuses ${JSON.stringify(values)} too`, refusal.includes('--' + Object.keys(values)[0]), refusal);
  }
  // Every fault of the values at once, each value at fault marked.
  const { fault: faults } = await chooseText(page, notes, 'lzw', { docname: 'a docname of 21 bytes', author: 'fine',
                                                                   publisher: 'bell\x07', date: '2024' });
  same('pack names every fault at once', faults, ['DOCNAME: longer than 20 bytes', 'PUBLISHER: holds a control character',
                                                  "DATE: '2024' is not a date and time YYYYMMDDhhmm"]);
  same('the values at fault are marked', await page.evaluate(() => ['docname', 'author', 'publisher', 'date']
    .map((id) => document.getElementById(id).getAttribute('aria-invalid'))), ['true', null, 'true', 'true']);
  await page.click('#tab-make');
  await page.screenshot({ path: path.join(work, 'viewer-screenshot-make.png') });
  await page.setViewport({ width: 360, height: 820 });
  await page.screenshot({ path: path.join(work, 'viewer-screenshot-make-360.png') });
  await page.setViewport({ width: 1280, height: 820 });
  await page.click('#tab-read');
  // A file whose time no DATE holds: refused unless a DATE is chosen.
  const farFuture = (page) => page.evaluate(() => {
    const dropped = new DataTransfer();
    dropped.items.add(new File(['far off\n'], 'far.txt', { lastModified: Date.UTC(12000, 0, 1) }));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dropped, bubbles: true, cancelable: true }));
  });
  const { fault: timeFault } = await make(page, () => farFuture(page), 'text');
  same('pack refuses a file time past the year 9999, DATE marked', [timeFault, await page.$eval('#date', (e) =>
    e.getAttribute('aria-invalid'))], [["DATE: the file's time is outside the years 0 to 9999"], 'true']);
  const { made: dated } = await make(page, () => farFuture(page), 'text', { date: '202402291337' });
  const farText = fixture('far.txt', Buffer.from('far off\n'));
  check('pack a file past the year 9999 with a DATE chosen', dated !== null &&
        Buffer.compare(dated.bytes, run(['pack', '-q', '--text', '--date', '202402291337', '-c', farText])) === 0);
  // A text one byte too long for TEXT, in the words of qtd pack.
  const too_long = fixture('too-long.txt', Buffer.concat([fs.readFileSync(largest_text), Buffer.from('x')]));
  const { fault: too_large } = await chooseText(page, too_long, 'text');
  let packSays = '';
  try { run(['pack', '--text', '-c', too_long]); } catch (error) { packSays = error.stderr.toString().trim(); }
  same('pack refuses a text too long for TEXT as qtd pack does', `qtd: ${too_long}: ${too_large[0]}`, packSays);
  await page.close();

  // ---- from a server on 127.0.0.1
  const served = await openPage(`http://127.0.0.1:${server.address().port}/qtd-viewer.html`);
  await compareDocument(served, 'served: LZW', documents.lzw);
  const { made } = await chooseText(served, notes, 'lzw');
  check('served: pack', Buffer.compare(made.bytes, run(['pack', '-q', '-c', notes])) === 0);
  await served.close();
} finally {
  await browser.close();
  server.close();
}
console.log(failures === 0 ? '# all passed' : `# ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
