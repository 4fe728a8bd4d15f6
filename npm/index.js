// libqtd as WebAssembly: QTD documents made as `qtd pack` makes them, and
// opened, checked and read, in Node 18 and later and in browsers. The
// module is inside this file; it is compiled once, when the package is
// imported. One instance of it serves every call; an instance whose memory
// has grown past MEMORY_BOUND is dropped once its call returns, and the
// next call makes a fresh one, so that a long-lived process gives back
// what a large document took.

const MODULE = '@QTD_MODULE_BASE64@';

/** The linear memory past which the instance is renewed: 256 MiB. */
export const MEMORY_BOUND = 256 * 1024 * 1024;
/** The longest text that a document's text() gives unless told: 256 MiB. */
export const DEFAULT_MAX_SIZE = 256 * 1024 * 1024;

/** libqtd's statuses, by the names of qtd.h without QTD_ERROR_. */
export const STATUS = Object.freeze({
  OK: 0, TRUNCATED: 1, CORRUPT: 2, OVERFLOW: 3, OUTPUT: 4, NO_MEMORY: 5, BUFFER_TOO_SMALL: 6, TOO_LARGE: 7,
  VALUE_TOO_LONG: 8, MALFORMED: 9, SIZE_MISMATCH: 10, INVALID_ARGUMENT: 11, INPUT: 12, NOT_SETTABLE: 13,
  LIMIT: 14, VALUE_INVALID: 15,
});

/** A fault that libqtd finds: `status` (a STATUS) and, from pack, every
 * fault of the request in `faults`. */
export class QtdError extends Error {
  constructor(status, message, faults = []) {
    super(message);
    this.name = 'QtdError';
    this.status = status;
    this.faults = faults;
  }
}

const utf8 = new TextEncoder();
const readable = new TextDecoder();

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const compiled = await WebAssembly.compile(decodeBase64(MODULE));

// The system calls the C runtime imports: the clock, for a DATE of now;
// the others (output, files) are never needed and answer ENOSYS.
function systemCalls(state) {
  const calls = {};
  for (const item of WebAssembly.Module.imports(compiled)) {
    if (item.kind !== 'function') continue;
    (calls[item.module] ??= {})[item.name] = () => 52;
  }
  calls.wasi_snapshot_preview1.clock_time_get = (_clock, _precision, at) => {
    new DataView(state.memory.buffer).setBigUint64(at >>> 0, BigInt(Date.now()) * 1000000n, true);
    return 0;
  };
  return calls;
}

let current = null;
let instances = 0;

function instance() {
  if (current === null) {
    const state = {};
    const made = new WebAssembly.Instance(compiled, systemCalls(state));
    state.memory = made.exports.memory;
    made.exports._initialize?.();
    current = made.exports;
    instances++;
  }
  return current;
}

// work(calls, put) on the instance, with `put(bytes)` copying bytes into
// its memory until the call ends. A QtdError leaves the instance as it is;
// any other error (a trap) drops it, as its memory may be half way through
// a change.
function withInstance(work) {
  const calls = instance();
  const held = [];
  const put = (bytes) => {
    // The module's memory is 32-bit: 4 GiB holds nothing longer.
    const at = bytes.length < 2 ** 32 ? calls.npm_alloc(bytes.length) >>> 0 : 0;
    if (at === 0) throw new QtdError(STATUS.NO_MEMORY, 'out of memory');
    held.push(at);
    new Uint8Array(calls.memory.buffer, at, bytes.length).set(bytes);
    return at;
  };
  try {
    const result = work(calls, put);
    for (const at of held) calls.npm_release(at);
    return result;
  } catch (error) {
    if (error instanceof QtdError) for (const at of held) calls.npm_release(at);
    else current = null;
    throw error;
  } finally {
    if (current === calls && calls.memory.buffer.byteLength > MEMORY_BOUND) current = null;
  }
}

// The JSON report at `at`, released.
function report(calls, at) {
  at >>>= 0;
  if (at === 0) throw new QtdError(STATUS.NO_MEMORY, 'out of memory');
  const memory = new Uint8Array(calls.memory.buffer);
  const text = readable.decode(memory.subarray(at, memory.indexOf(0, at)));
  calls.npm_release(at);
  return JSON.parse(text);
}

// The `size` bytes at `at` copied out of the instance, released there.
function take(calls, at, size) {
  const bytes = new Uint8Array(calls.memory.buffer, at >>> 0, size).slice();
  calls.npm_release(at);
  return bytes;
}

// Bytes that the module's reports carry one character each.
const bytesOfReport = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const textOfReport = (text) => readable.decode(bytesOfReport(text));

function describe(value) {
  if (value === null) return 'null';
  return typeof value === 'object' ? value.constructor?.name ?? 'object' : typeof value;
}

function bytesOf(data, what) {
  if (typeof data === 'string') return utf8.encode(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError(`${what} must be a string, an ArrayBuffer or a typed array, not ${describe(data)}`);
}

// A text as the C calls take it: its bytes and a zero byte. A zero byte
// inside is given as 0x01, which every rule that a zero byte breaks (no
// control byte, digits only, a field's name) refuses alike, so that the
// text is checked at its full length rather than cut short.
function zeroEnded(data, what) {
  const bytes = bytesOf(data, what);
  const ended = new Uint8Array(bytes.length + 1);
  ended.set(bytes);
  for (let i = 0; i < bytes.length; i++) if (ended[i] === 0) ended[i] = 1;
  return ended;
}

function joined(parts) {
  const all = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    all.set(part, at);
    at += part.length;
  }
  return all;
}

const tables = withInstance((calls) => report(calls, calls.npm_tables()));
const statusText = (status) => tables.statuses[status]?.text ?? 'unknown status';

/** libqtd's version, which is the package's. */
export const version = tables.version;
/** The longest metadata value, in bytes. */
export const VALUE_MAX = tables.value_max;
/** The length of the largest document. */
export const DOCUMENT_MAX = tables.document_max;
/** The storage modes by their MODE names, in number order ("TEXT", "LZW"). */
export const storageModes = Object.freeze(tables.storage_modes.map((mode) => mode.name));
/** The storage choices of pack, in lower case as users type them, each
 * with the mode it keeps (null for auto, which keeps whichever suits). */
export const storageChoices = Object.freeze(
  tables.storage_choices.map(({ name, mode }) => Object.freeze({ name, mode })));
/** The fields of every document, by id: the value a document holds when
 * nobody sets it (null for CONTENT), whether a caller may set it, and how
 * pack forms it where none is chosen (null: the default is stored). */
export const fields = Object.freeze(tables.fields.map((field) => Object.freeze({
  id: field.id, name: field.name, default: field.default, settable: field.settable, packDefault: field.pack_default,
})));

// Where each fault of a request lies, in its message.
const FAULT_PARTS = ['storage', 'value', 'SOURCE_DATE_EPOCH', "the file's modification time", 'the request'];
const FAULT_KINDS = ['storage', 'value', 'sourceDateEpoch', 'mtime', 'request'];

function fileTime(mtime) {
  if (mtime === undefined || mtime === null) return null;
  const seconds = mtime instanceof Date ? mtime.getTime() / 1000 : mtime;
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) {
    throw new TypeError(`mtime must be a finite number of seconds since 1970 or a valid Date, not ${
      typeof seconds === 'number' ? seconds : describe(mtime)}`);
  }
  return Math.floor(seconds);
}

/**
 * The document that `qtd pack` makes of `text` (a string, as UTF-8, or
 * bytes), through libqtd's request: `storage` one of storageChoices (any
 * case; "lzw" unless told); `metadata` the values chosen, by field name;
 * where none is chosen, DOCNAME from `name` (a file name or path) and DATE
 * from `sourceDateEpoch` (in Node, SOURCE_DATE_EPOCH of the environment
 * unless given; null for none), else `mtime` (seconds since 1970, or a
 * Date), else now. Every fault of the request is named in one QtdError.
 */
export function pack(text, options = {}) {
  const { storage = tables.default_storage, metadata = {}, name, mtime } = options;
  const epoch = 'sourceDateEpoch' in options ? options.sourceDateEpoch : globalThis.process?.env?.SOURCE_DATE_EPOCH;
  if (typeof storage !== 'string') throw new TypeError(`storage must be a string, not ${describe(storage)}`);
  if (metadata === null || typeof metadata !== 'object') {
    throw new TypeError(`metadata must be an object of field names and values, not ${describe(metadata)}`);
  }
  const chosen = Object.entries(metadata);
  const values = joined(chosen.flatMap(([field, value]) => [zeroEnded(field, 'a field name'),
    zeroEnded(value, `metadata.${field}`)]));
  const fileName = name === undefined || name === null ? null : bytesOf(name, 'name');
  if (fileName !== null && fileName.includes(0)) throw new TypeError('name holds a zero byte, which no file name does');
  const seconds = fileTime(mtime);
  const source = bytesOf(text, 'text');
  const made = withInstance((calls, put) => {
    const at = (bytes) => (bytes === null ? 0 : put(bytes));
    const answer = report(calls, calls.npm_pack(put(source), source.length, put(zeroEnded(storage, 'storage')),
      put(values), chosen.length, at(fileName === null ? null : zeroEnded(fileName, 'name')),
      seconds === null ? 0 : 1, seconds ?? 0, at(epoch === undefined || epoch === null ? null : zeroEnded(epoch,
        'sourceDateEpoch'))));
    if (answer.document_at === undefined) return answer;
    return { document: take(calls, answer.document_at, answer.document_size) };
  });
  if (made.faults !== undefined) {
    const faults = made.faults.map(({ status, part, value }) => {
      const fault = { kind: FAULT_KINDS[part] ?? 'request', status };
      if (part === 1) fault.field = chosen[value][0];
      const what = part === 0 ? `'${storage}' is none of ${storageChoices.map((c) => c.name).join(', ')}`
        : statusText(status);
      fault.message = `${part === 1 ? fault.field : FAULT_PARTS[part] ?? 'the request'}: ${what}`;
      return fault;
    });
    throw new QtdError(faults[0].status, faults.map((fault) => fault.message).join('; '), faults);
  }
  if (made.document === undefined) throw new QtdError(made.status, made.fault);
  return made.document;
}

// The document's bytes, refused unread beyond DOCUMENT_MAX as qtd refuses
// a longer file.
function documentBytes(data) {
  const bytes = bytesOf(data, 'a document');
  if (bytes.length > DOCUMENT_MAX) throw new QtdError(STATUS.MALFORMED, 'not a document: larger than any document');
  return bytes;
}

function limitOf(maxSize) {
  if (maxSize === null || maxSize === Infinity) return 0xffffffff;
  if (!Number.isSafeInteger(maxSize) || maxSize < 0) {
    throw new RangeError(`maxSize must be a whole number of bytes from 0 up, Infinity or null, not ${maxSize}`);
  }
  return Math.min(maxSize, 0xffffffff);
}

/** A document checked and open for reading (see open()): its header,
 * fields, values and chunks as plain data, and its text on request. */
export class Document {
  #bytes;

  constructor(bytes, description) {
    this.#bytes = bytes;
    this.size = bytes.length;
    this.demo = description.demo;
    this.storage = description.storage;
    this.tableName = textOfReport(description.table_name);
    this.secondaryKey = description.secondary_key;
    this.textSize = description.text_size;
    this.payloadSize = description.payload_size;
    this.fields = description.fields.map(({ id, name, type }) => ({ id, name: textOfReport(name), type }));
    this.values = {};
    this.valueBytes = {};
    for (const { name, value } of description.values) {
      this.values[name] = textOfReport(value);
      this.valueBytes[name] = bytesOfReport(value);
    }
    this.chunks = description.chunks;
  }

  /** The stored text, checked through to its end: a QtdError with the
   * fault in qtd check's words where it is damaged, or with STATUS.LIMIT,
   * before anything is decoded, where it is longer than `maxSize` bytes
   * (DEFAULT_MAX_SIZE unless told; Infinity or null: no limit). */
  text({ maxSize = DEFAULT_MAX_SIZE } = {}) {
    const limit = limitOf(maxSize);
    const read = withInstance((calls, put) => {
      const answer = report(calls, calls.npm_text(put(this.#bytes), this.#bytes.length, limit));
      if (answer.text_at === undefined) return answer;
      return { text: take(calls, answer.text_at, answer.text_size) };
    });
    if (read.text !== undefined) return read.text;
    if (read.status === STATUS.LIMIT) {
      throw new QtdError(read.status, `${read.fault}: the text is ${this.textSize} bytes, maxSize ${maxSize}`);
    }
    throw new QtdError(read.status, textOfReport(read.fault));
  }
}

/** The document `data` (bytes; a copy is kept), its layout checked
 * strictly; a QtdError with the fault in qtd check's words where it does
 * not hold. Its text is checked when it is read: check() checks both. */
export function open(data) {
  const bytes = new Uint8Array(documentBytes(data));  // a copy, also of a Buffer, whose slice() is none
  const description = withInstance((calls, put) => report(calls, calls.npm_open(put(bytes), bytes.length)));
  if (description.fault !== undefined) throw new QtdError(description.status, textOfReport(description.fault));
  return new Document(bytes, description);
}

/** `data` checked as `qtd check` checks a document, its text through to
 * its end: { ok: true, fault: null }, or ok false and the fault in qtd
 * check's words. */
export function check(data) {
  let bytes;
  try {
    bytes = documentBytes(data);
  } catch (error) {
    if (error instanceof QtdError) return { ok: false, fault: error.message };
    throw error;
  }
  const found = withInstance((calls, put) => report(calls, calls.npm_check(put(bytes), bytes.length)));
  return found.fault === undefined ? { ok: true, fault: null } : { ok: false, fault: textOfReport(found.fault) };
}

/** How the instance stands: the instances made so far, the linear memory
 * of the one in use (0 when it has been dropped) and MEMORY_BOUND. */
export function memoryUse() {
  return { instances, memory: current === null ? 0 : current.memory.buffer.byteLength, bound: MEMORY_BOUND };
}
