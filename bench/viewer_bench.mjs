// The viewer's two timings in headless Chromium: the search of a text of
// 256 MiB (the longest the page holds) and the opening of a folder of
// 1,000 documents as a list. The texts are made here, in a scratch folder.
// Usage: node bench/viewer_bench.mjs PAGE QTD [CHROMIUM]
//   PAGE: the built page (build/viewer-wasm/viewer/qtd-viewer.html);
//   QTD: the qtd program. Prints each figure in milliseconds, the median
//   of RUNS (default 5) runs.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch } from '../tests/viewer/cdp.mjs';

const [page_path, qtd, chromium = '/usr/bin/chromium'] = process.argv.slice(2);
const runs = Number(process.env.RUNS || 5);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'viewer-bench-'));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Words and lines, the same on every run; a `period`-byte piece of them
// repeated, so that LZW holds 256 MiB of it in one document.
function words(size, seed) {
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

try {
  const piece = words(60, 1);
  const big = Buffer.alloc(256 * 1024 * 1024);
  for (let at = 0; at < big.length; at += piece.length) piece.copy(big, at);
  Buffer.from('\nthe needle in the haystack\n').copy(big, Math.floor(big.length * 0.9));
  const big_text = path.join(work, 'big.txt');
  fs.writeFileSync(big_text, big);
  const big_document = path.join(work, 'big.qtd');
  execFileSync(qtd, ['pack', '-q', '-o', big_document, big_text]);
  fs.rmSync(big_text);

  const folder = path.join(work, 'folder');
  fs.mkdirSync(folder);
  const texts = [];
  for (let k = 0; k < 1000; k++) {
    const text = path.join(folder, `doc-${String(k).padStart(4, '0')}.txt`);
    fs.writeFileSync(text, words(2000 + (k * 7919) % 30000, k + 1));
    texts.push(text);
  }
  execFileSync(qtd, ['pack', '-q', ...texts]);
  for (const text of texts) fs.rmSync(text);

  const browser = await launch({ executablePath: chromium, userDataDir: path.join(work, 'profile'),
                                 args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 820 });
    await page.goto('file://' + path.resolve(page_path));
    await page.waitForFunction(() => document.getElementById('status').dataset.state === 'ready', { timeout: 20000 });

    await page.evaluate(() => { document.getElementById('status').dataset.state = 'working'; });
    let started = Date.now();
    await page.uploadFile('#document-file', big_document);
    await page.waitForFunction(() => document.getElementById('status').dataset.state === 'open', { timeout: 120000 });
    console.log(`open ${big.length} bytes of text: ${Date.now() - started} ms`);
    for (const [query, matchCase] of [['needle', true], ['haystack', false], ['document', true], ['BROWSER', false], ['e', true]]) {
      const worker = [], wall = [];
      let count = '';
      for (let run = 0; run < runs; run++) {
        await page.$eval('#find-case', (e, on) => { e.checked = on; }, matchCase);
        // A fresh search each run: the query set anew after another.
        await page.$eval('#find', (e) => { e.value = '\u0001'; });
        await page.$eval('#find-next', (e) => e.click());
        await page.waitForFunction(() => document.getElementById('find-count').dataset.state === 'done', { timeout: 60000 });
        await page.$eval('#find', (e, q) => { e.value = q; }, query);
        started = Date.now();
        await page.$eval('#find-next', (e) => e.click());
        await page.waitForFunction(() => document.getElementById('find-count').dataset.state === 'done', { timeout: 60000 });
        wall.push(Date.now() - started);
        worker.push(Number(await page.$eval('#find-count', (e) => e.dataset.ms)));
        count = await page.$eval('#find-count', (e) => e.textContent);
      }
      console.log(`find ${JSON.stringify(query)}${matchCase ? '' : ' (any case)'} in 256 MiB: ${median(worker)} ms in the ` +
                  `worker, ${median(wall)} ms to the match shown (${count})`);
    }

    const times = [], pageTimes = [];
    for (let run = 0; run < runs; run++) {
      await page.evaluate(() => { document.getElementById('status').dataset.state = 'working'; });
      started = Date.now();
      await page.uploadFile('#folder-file', folder);
      await page.waitForFunction(() => document.getElementById('status').dataset.state === 'listed', { timeout: 120000 });
      times.push(Date.now() - started);
      pageTimes.push(Number(await page.$eval('#status', (e) => e.dataset.ms)));
    }
    const total = await page.$eval('#total-verdict', (e) => e.textContent);
    console.log(`open a folder of 1,000 documents: ${median(pageTimes)} ms from the choice to the list, ` +
                `${median(times)} ms through the driver (${total})`);
  } finally {
    await browser.close();
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
