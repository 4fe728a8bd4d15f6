#!/usr/bin/env python3
"""Checks JSON Lines from qtd --json and --records against schema 1 as man
qtd describes it: one record a line, every key of its kind present with a
value of its type, and the figures that must agree agreeing, each summary's
counts among them (over the records since the summary before it, so that
the files of several runs may be joined). Reads standard input; exits 1
and names the first fault.

Usage: json_schema.py < records.jsonl"""
import json
import sys

INT = "int"
NUMBER_OR_NULL = "number?"
INT_OR_NULL = "int?"
STR = "str"
STR_OR_NULL = "str?"
BOOL_OR_NULL = "bool?"


def fits(value, kind):
    if kind.endswith("?") and value is None:
        return True
    kind = kind.rstrip("?")
    if kind == INT:
        return isinstance(value, int) and not isinstance(value, bool) and value >= 0
    if kind == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if kind == STR:
        return isinstance(value, str)
    if kind == "bool":
        return isinstance(value, bool)
    raise AssertionError(kind)


class Fault(Exception):
    pass


def need(record, keys):
    for key, kind in keys.items():
        if key not in record:
            raise Fault(f"no {key!r}")
        if not fits(record[key], kind):
            raise Fault(f"{key!r} is {record[key]!r}, not {kind}")


def check_name(record, key):
    """KEY is the name as UTF-8 (U+FFFD for what is not); KEY_hex, present
    only where the name is not UTF-8, gives its bytes back."""
    need(record, {key: STR})
    hex_key = key + "_hex"
    if hex_key not in record:
        return
    raw = bytes.fromhex(record[hex_key])
    try:
        raw.decode("utf-8")
        raise Fault(f"{hex_key!r} for a name that is UTF-8")
    except UnicodeDecodeError:
        pass
    if raw.decode("utf-8", errors="replace") != record[key]:
        raise Fault(f"{key!r} is not {hex_key!r} with U+FFFD for its faults")


def check_error(record):
    error = record.get("error")
    if not isinstance(error, dict):
        raise Fault("no error object")
    need(error, {"offset": INT_OR_NULL, "field": STR_OR_NULL, "message": STR})


def check_sizes(record):
    need(record, {"storage": STR, "chunk_count": INT, "payload_size": INT, "text_size": INT,
                  "compression_ratio": NUMBER_OR_NULL})
    if record["storage"] not in ("LZW", "TEXT", "demo"):
        raise Fault(f"storage {record['storage']!r}")
    text, payload, ratio = record["text_size"], record["payload_size"], record["compression_ratio"]
    if (ratio is None) != (text == 0) or (ratio is not None and abs(ratio - payload / text) > 0.0005 + 1e-9):
        raise Fault(f"compression_ratio {ratio!r} for {payload} / {text}")


def check_document(record):
    check_name(record, "file")
    need(record, {"file_size": INT_OR_NULL, "well_formed": BOOL_OR_NULL})
    if record["well_formed"] is not True:
        check_error(record)
        return
    need(record, {"kind": STR, "table_name": STR, "secondary_key": INT})
    check_sizes(record)
    fields = record.get("fields")
    if not isinstance(fields, list) or len(fields) != 8:
        raise Fault("fields is not a list of 8")
    for field in fields:
        need(field, {"id": INT, "name": STR, "type": INT})
    chunks = record.get("chunks")
    if not isinstance(chunks, list) or len(chunks) != record["chunk_count"]:
        raise Fault("chunks is not a list of chunk_count lengths")
    if record["kind"] == "demonstration":
        need(record.get("field", {}), {"id": INT, "type": INT, "length": INT})
        return
    if record["kind"] != "converted":
        raise Fault(f"kind {record['kind']!r}")
    if sum(chunks) != record["payload_size"]:
        raise Fault("the chunks do not add up to payload_size")
    metadata = record.get("metadata")
    keys = ["version", "mode", "docname", "author", "publisher", "date", "sizeunpack"]
    if not isinstance(metadata, dict) or list(metadata) != keys:
        raise Fault(f"metadata keys {list(metadata or {})!r}")
    need(metadata, {key: STR for key in keys[:-1]} | {"sizeunpack": INT})
    if metadata["sizeunpack"] != record["text_size"] or metadata["mode"] != record["storage"]:
        raise Fault("metadata disagrees with the sizes")
    need(record, {"date_iso8601": STR_OR_NULL})
    iso = record["date_iso8601"]
    date = metadata["date"]
    if iso is not None and iso != f"{date[0:4]}-{date[4:6]}-{date[6:8]}T{date[8:10]}:{date[10:12]}:00Z":
        raise Fault(f"date_iso8601 {iso!r} for DATE {date!r}")


def check_total(record):
    need(record, {"documents": INT, "chunk_count": INT, "payload_size": INT, "text_size": INT,
                  "compression_ratio": NUMBER_OR_NULL})


def check_digest(record, key, nullable=False):
    """A SHA-256 in lower-case hexadecimal (or null where nullable)."""
    value = record.get(key, "absent")
    if nullable and value is None:
        return
    if not isinstance(value, str) or len(value) != 64 or value.strip("0123456789abcdef"):
        raise Fault(f"{key!r} is {value!r}, not a SHA-256 in hexadecimal")


def check_pack(record):
    check_name(record, "input")
    check_name(record, "output")
    need(record, {"input_size": INT_OR_NULL, "status": STR})
    status = record["status"]
    if status == "packed":
        need(record, {"file_size": INT})
        check_sizes(record)
        if record["input_size"] != record["text_size"]:
            raise Fault("input_size is not text_size")
        check_digest(record, "text_sha256")
        check_digest(record, "document_sha256", nullable=True)
    elif status == "failed":
        check_error(record)
    elif status != "skipped":
        raise Fault(f"status {status!r}")
    elif "reason" in record:
        need(record, {"reason": STR})
    else:
        check_existing(record)


def check_existing(record):
    """A skipped output: what lies there, or null where nothing does."""
    if "existing" not in record:
        raise Fault("no 'existing'")
    existing = record["existing"]
    if existing is None:
        return
    if not isinstance(existing, dict):
        raise Fault("existing is not an object")
    need(existing, {"type": STR, "size": INT_OR_NULL, "well_formed": BOOL_OR_NULL})
    if existing["type"] not in ("file", "symbolic link", "directory", "other"):
        raise Fault(f"existing type {existing['type']!r}")
    if existing["type"] != "file" and (existing["size"], existing["well_formed"]) != (None, None):
        raise Fault("size or well_formed for what is not a regular file")


# Each count of a summary and what it counts: (kind, key, value).
COUNTED = {
    "pack": {"packed": ("pack", "status", "packed"), "skipped": ("pack", "status", "skipped"),
             "failed": ("pack", "status", "failed")},
    "reader": {"well_formed": ("document", "well_formed", True), "malformed": ("document", "well_formed", False),
               "unreadable": ("document", "well_formed", None)},
}
run = []  # the records since the last summary


def check_summary(record):
    need(record, {"command": STR, "shard": STR_OR_NULL, "inputs": INT})
    command, shard = record["command"], record["shard"]
    if command not in ("pack", "info", "check", "list"):
        raise Fault(f"command {command!r}")
    if shard is not None:
        k, _, n = shard.partition("/")
        if not (k.isdigit() and n.isdigit() and int(k) < int(n) and shard == f"{int(k)}/{int(n)}"):
            raise Fault(f"shard {shard!r}")
    counted = COUNTED["pack" if command == "pack" else "reader"]
    need(record, {key: INT for key in counted})
    kinds = {kind for kind, _, _ in counted.values()}
    for other in run:
        if other["record"] not in kinds | {"total"}:
            raise Fault(f"a {other['record']!r} record in the run of a {command!r} summary")
    inputs = [other for other in run if other["record"] in kinds]
    if record["inputs"] != len(inputs):
        raise Fault(f"inputs {record['inputs']} for {len(inputs)} records")
    for key, (kind, field, value) in counted.items():
        found = sum(1 for other in inputs if other.get(field) == value and type(other.get(field)) is type(value))
        if record[key] != found:
            raise Fault(f"{key} {record[key]} disagrees with the records")
    run.clear()


def check_unpack(record):
    check_name(record, "input")
    check_name(record, "output")
    need(record, {"status": STR, "text_size": INT_OR_NULL})
    status = record["status"]
    if (record["text_size"] is None) != (status != "unpacked"):
        raise Fault(f"text_size {record['text_size']!r} for status {status!r}")
    if status == "failed":
        check_error(record)
    elif status == "skipped" and "reason" in record:
        need(record, {"reason": STR})
    elif status not in ("unpacked", "skipped"):
        raise Fault(f"status {status!r}")


CHECKS = {"document": check_document, "total": check_total, "pack": check_pack, "unpack": check_unpack,
          "summary": check_summary}

count = 0
for number, line in enumerate(sys.stdin.buffer, 1):
    try:
        record = json.loads(line.decode("utf-8"))
        if not isinstance(record, dict):
            raise Fault("not an object")
        if record.get("schema") != 1:
            raise Fault(f"schema {record.get('schema')!r}")
        if record.get("record") not in CHECKS:
            raise Fault(f"record {record.get('record')!r}")
        CHECKS[record["record"]](record)
        if record["record"] != "summary":
            run.append(record)
    except (Fault, ValueError) as fault:
        print(f"line {number}: {fault}: {line!r}")
        sys.exit(1)
    count += 1
print(f"{count} records")
