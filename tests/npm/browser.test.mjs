// The npm package imported once in headless Chromium, from a page served
// on 127.0.0.1 that asks for nothing but the package's index.js: pack's
// bytes those of `qtd pack` in each storage choice, a document opened and
// read, a fault found, and no request beyond the page and its import.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { launch } from '../viewer/cdp.mjs';
import { PACKAGE, qtdPack, workFolder, words } from './fixtures.mjs';

const PAGE = `<!doctype html>
<meta charset="utf-8">
<link rel="icon" href="data:,">
<title>qtd package</title>
<script type="module">
import * as qtd from './index.js';
window.qtd = qtd;
</script>
`;

test('one import in Chromium from 127.0.0.1 packs as qtd pack does, opens and checks', async () => {
  const folder = workFolder('browser');
  const text = words(150000, 11);
  const mtime = Date.UTC(2023, 6, 14, 9, 5, 30) / 1000;
  fs.writeFileSync(path.join(folder, 'journal.txt'), text);
  fs.utimesSync(path.join(folder, 'journal.txt'), mtime, mtime);

  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    if (request.url === '/') {
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      response.end(PAGE);
    } else if (request.url === '/index.js') {
      response.writeHead(200, { 'content-type': 'text/javascript' });
      response.end(fs.readFileSync(path.join(PACKAGE, 'index.js')));
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const browser = await launch({
    executablePath: process.env.QTD_CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check'],
    userDataDir: path.join(folder, 'profile'),
  });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => window.qtd !== undefined);
    const found = await page.evaluate((text64, name, mtime) => {
      const bytes = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const base64 = (data) => {
        let binary = '';
        for (let i = 0; i < data.length; i += 8192) binary += String.fromCharCode(...data.subarray(i, i + 8192));
        return btoa(binary);
      };
      const { qtd } = window;
      const text = bytes(text64);
      const documents = {};
      for (const { name: storage } of qtd.storageChoices) documents[storage] = base64(qtd.pack(text, { storage, name, mtime }));
      const opened = qtd.open(bytes(documents.lzw));
      const read = opened.text();
      return {
        version: qtd.version,
        documents,
        values: opened.values,
        same: read.length === text.length && read.every((byte, i) => byte === text[i]),
        cut: qtd.check(bytes(documents.lzw).subarray(0, 300)),
        instances: qtd.memoryUse().instances,
      };
    }, text.toString('base64'), 'journal.txt', mtime);

    assert.deepEqual(errors, []);
    assert.equal(found.version, process.env.QTD_PROJECT_VERSION);
    for (const storage of ['lzw', 'text', 'auto']) {
      const expected = qtdPack(['--storage', storage, 'journal.txt'], { cwd: folder });
      assert.ok(Buffer.from(found.documents[storage], 'base64').equals(expected), storage);
    }
    assert.equal(found.values.DOCNAME, 'journal');
    assert.equal(found.values.DATE, '202307140905');
    assert.ok(found.same);
    assert.deepEqual(found.cut, { ok: false, fault:
      'malformed: offset 295: Record[0] FieldData[3] (AUTHOR): runs past the end of the file; NumberOfFields (offset 213) is 8' });
    assert.equal(found.instances, 1);
    assert.deepEqual(requests, ['/', '/index.js']);
  } finally {
    await browser.close();
    server.close();
  }
});
