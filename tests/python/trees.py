"""Trees of texts for the tests of batches, and what qtd pack (QTD_BIN)
makes of them: the reference the Python calls are held to."""
import json
import os
import random
import subprocess
import sys

# Shared base names in several directories, extensions that qtd pack
# replaces or keeps, hidden files, a name that is not UTF-8, a document
# and a temporary file that no batch takes.
SPECIAL = [b"README", b"a/README", b"b/README.md", b"a/deep/README.txt", b".hidden", b"x.", b"a.tar.gz",
           b"dir.d/noext", b"b/caf\xe9.txt", b"b/\xff\xfe", b"sp ace/t\tab.txt", b"a/old.QTD",
           b"a/.qtdpack-12-34.tmp"]
LEFT_OUT = {b"a/old.QTD", b"a/.qtdpack-12-34.tmp"}
DIRECTORIES = [b"a", b"b", b"a/deep", b"c", b"c/d/e", b""]


def make_tree(root, count=0, seed=7):
    """The files of SPECIAL and `count` more, of sizes up to 3,000 bytes
    (some that LZW cannot shrink), under `root`; their names below it."""
    rng = random.Random(seed)
    names = list(SPECIAL)
    names += [os.path.join(DIRECTORIES[i % len(DIRECTORIES)], b"f%03d.txt" % i) for i in range(count)]
    for i, name in enumerate(names):
        path = os.path.join(os.fsencode(root), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        size = rng.randrange(0, 3000)
        text = bytes(rng.randrange(256) if i % 17 == 0 else rng.choice(b"ab c\n") for _ in range(size))
        with open(path, "wb") as file:
            file.write(text)
        os.utime(path, (1700000000 + i * 61, 1700000000 + i * 61))
    return [name for name in names if name not in LEFT_OUT]


def qtd_pack(*args, cwd, status=0):
    """qtd pack ARGS --json run in `cwd`, which exits with `status`: its
    records."""
    run = subprocess.run([os.environ["QTD_BIN"], "pack", *args, "--json"], cwd=cwd, capture_output=True)
    assert run.returncode == status, run.stderr
    return [json.loads(line) for line in run.stdout.splitlines()]


def files_below(root):
    """Every file below `root`: its name below it and its bytes and bits."""
    found = {}
    top = os.fsencode(root)
    for directory, _dirs, files in os.walk(top):
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as file:
                found[os.path.relpath(path, top)] = (file.read(), os.stat(path).st_mode & 0o7777)
    return found


def moved(records, old, new):
    """The records with each output under `old` moved under `new`, as the
    same run with --output-dir NEW would show them."""
    result = []
    for record in records:
        record = dict(record)
        if record.get("output", "").startswith(old):
            raw = new.encode() + (bytes.fromhex(record["output_hex"]) if "output_hex" in record
                                  else record["output"].encode())[len(old.encode()):]
            record["output"] = raw.decode("utf-8", "replace")
            record.pop("output_hex", None)
            if record["output"].encode() != raw:
                record["output_hex"] = raw.hex()
        result.append(record)
    return result


def check_schema(records):
    """The records pass tests/cli/json_schema.py, summaries included."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli", "json_schema.py")
    lines = "".join(json.dumps(record, ensure_ascii=False) + "\n" for record in records)
    run = subprocess.run([sys.executable, script], input=lines.encode(), capture_output=True)
    assert run.returncode == 0, run.stdout
