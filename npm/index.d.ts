// Types of the qtd package: libqtd as WebAssembly.

/** Bytes as the calls take them; a string is its UTF-8. */
export type Bytes = string | ArrayBuffer | ArrayBufferView;

/** The linear memory past which the instance is renewed: 256 MiB. */
export const MEMORY_BOUND: number;
/** The longest text that Document.text() gives unless told: 256 MiB. */
export const DEFAULT_MAX_SIZE: number;
/** libqtd's version, which is the package's. */
export const version: string;
/** The longest metadata value, in bytes. */
export const VALUE_MAX: number;
/** The length of the largest document. */
export const DOCUMENT_MAX: number;

/** libqtd's statuses, by the names of qtd.h without QTD_ERROR_. */
export const STATUS: Readonly<{
  OK: 0; TRUNCATED: 1; CORRUPT: 2; OVERFLOW: 3; OUTPUT: 4; NO_MEMORY: 5; BUFFER_TOO_SMALL: 6; TOO_LARGE: 7;
  VALUE_TOO_LONG: 8; MALFORMED: 9; SIZE_MISMATCH: 10; INVALID_ARGUMENT: 11; INPUT: 12; NOT_SETTABLE: 13;
  LIMIT: 14; VALUE_INVALID: 15;
}>;

/** One fault of a pack request. */
export interface PackFault {
  kind: 'storage' | 'value' | 'sourceDateEpoch' | 'mtime' | 'request';
  status: number;
  /** The field of a 'value' fault, as the metadata names it. */
  field?: string;
  /** Where and what, e.g. "AUTHOR: a metadata value is longer than 20 bytes". */
  message: string;
}

/** A fault libqtd finds: its status and, from pack(), every fault of the request. */
export class QtdError extends Error {
  readonly name: 'QtdError';
  readonly status: number;
  readonly faults: readonly PackFault[];
}

/** The storage modes by their MODE names, in number order ("TEXT", "LZW"). */
export const storageModes: readonly string[];

export interface StorageChoice {
  /** As users type it, in lower case: "lzw", "text", "auto". */
  readonly name: string;
  /** The mode it keeps; null for auto, which keeps whichever suits the text. */
  readonly mode: string | null;
}
/** The storage choices of pack(). */
export const storageChoices: readonly StorageChoice[];

export interface FieldInfo {
  readonly id: number;
  readonly name: string;
  /** The value a document holds when nobody sets it; null for CONTENT. */
  readonly default: string | null;
  /** Whether pack()'s metadata may set it. */
  readonly settable: boolean;
  /** How pack() forms it where none is chosen; null where the default is stored. */
  readonly packDefault: string | null;
}
/** The fields of every document, by id. */
export const fields: readonly FieldInfo[];

export interface PackOptions {
  /** One of storageChoices' names, in any case; "auto", qtd pack's default, unless given. */
  storage?: string;
  /** The values chosen, by field name ("DOCNAME", "AUTHOR", "PUBLISHER", "DATE"). */
  metadata?: Record<string, Bytes>;
  /** The file's name or path, for DOCNAME where none is chosen. */
  name?: Bytes | null;
  /** The file's modification time, for DATE: seconds since 1970 or a Date. */
  mtime?: number | Date | null;
  /** SOURCE_DATE_EPOCH's text, which DATE takes before mtime; in Node the
   * environment's unless given; null or "": none. */
  sourceDateEpoch?: string | null;
}

/** The document `qtd pack` makes of `text` with these options; a QtdError
 * names every fault of the request. */
export function pack(text: Bytes, options?: PackOptions): Uint8Array;

export interface Field {
  id: number;
  name: string;
  type: number;
}

export interface Chunk {
  id: number;
  type: number;
  /** Where its content starts in the document's bytes. */
  offset: number;
  length: number;
}

/** A document whose layout holds, as open() gives it. */
export class Document {
  private constructor();
  /** The document's length in bytes. */
  readonly size: number;
  /** True for the demonstration document. */
  readonly demo: boolean;
  /** "LZW" or "TEXT"; null for the demonstration document. */
  readonly storage: string | null;
  readonly tableName: string;
  readonly secondaryKey: number;
  /** SIZEUNPACK: the length of the stored text. */
  readonly textSize: number;
  readonly payloadSize: number;
  readonly fields: Field[];
  /** The values it holds by field name, as UTF-8 (SIZEUNPACK as its digits). */
  readonly values: Record<string, string>;
  /** The same values as the bytes stored. */
  readonly valueBytes: Record<string, Uint8Array>;
  readonly chunks: Chunk[];
  /** The stored text, checked through to its end; a QtdError where it is
   * damaged (in qtd check's words) or, with STATUS.LIMIT and before
   * anything is decoded, longer than maxSize (DEFAULT_MAX_SIZE unless
   * given; Infinity or null: no limit). */
  text(options?: { maxSize?: number | null }): Uint8Array;
}

/** The document `data`, its layout checked strictly (a copy of the bytes
 * is kept); a QtdError with the fault in qtd check's words otherwise. */
export function open(data: Bytes): Document;

/** `data` checked as `qtd check` checks a document, its text included. */
export function check(data: Bytes): { ok: true; fault: null } | { ok: false; fault: string };

/** The instances made so far, the linear memory of the one in use (0 when
 * it has been dropped) and MEMORY_BOUND. */
export function memoryUse(): { instances: number; memory: number; bound: number };
