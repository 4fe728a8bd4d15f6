// What the npm package's tests share: where the package, the programs and
// the work folder are (from the environment CTest gives), the native qtd,
// and texts of fixed content.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const PACKAGE = process.env.QTD_NPM_PACKAGE;
export const QTD = process.env.QTD_BIN;
export const WORK = process.env.QTD_NPM_WORK;

// A folder of its own under the work folder, made empty.
export function workFolder(name) {
  const folder = path.join(WORK, name);
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

// The environment of the native programs: SOURCE_DATE_EPOCH only where given.
function environment(epoch) {
  const env = { ...process.env };
  delete env.SOURCE_DATE_EPOCH;
  if (epoch !== undefined) env.SOURCE_DATE_EPOCH = epoch;
  return env;
}

// qtd ARGS: its exit status, standard output and standard error.
export function qtd(args, { cwd, epoch, input } = {}) {
  const run = spawnSync(QTD, args, { cwd, input, env: environment(epoch), maxBuffer: 1 << 30 });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr.toString() };
}

// The document `qtd pack ARGS` writes, run in `cwd`.
export function qtdPack(args, { cwd, epoch } = {}) {
  const out = path.join(cwd, 'qtd-pack-output.qtd');
  execFileSync(QTD, ['pack', '-q', '-f', '-o', out, ...args], { cwd, env: environment(epoch) });
  const document = fs.readFileSync(out);
  fs.rmSync(out);
  return document;
}

// `size` bytes of numbered lines of words, the same on every run: text
// that LZW shrinks. `seed` picks another text of the same kind.
const WORDS = ['package', 'document', 'chunk', 'text', 'browser', 'codes', 'thirteen', 'bits', 'Grüße', 'naïve'];
export function words(size, seed = 1) {
  const lines = [];
  for (let i = 0, length = 0; length < size; i++) {
    const line = `${seed}.${i} ${WORDS[(i * 7 + seed) % WORDS.length]} ${WORDS[(i * i + seed) % WORDS.length]}\n`;
    lines.push(line);
    length += Buffer.byteLength(line);
  }
  return Buffer.from(lines.join('')).subarray(0, size);
}

// `size` bytes that LZW cannot shrink, the same on every run.
export function noise(size) {
  const bytes = Buffer.alloc(size);
  let state = 7;
  for (let i = 0; i < size; i++) {
    state = (state * 1664525 + 1013904223) >>> 0;
    bytes[i] = state >>> 24;
  }
  return bytes;
}
