"""Packs a tree on a Dask cluster, as qtd pack -r -n SRC --output-dir OUT
would on one machine: the same documents, placed the same way, and the
same records.

    python -m qtd.distributed SRC OUT [--records FILE] [--workers N]
    python -m qtd.distributed SRC OUT --scheduler tcp://HOST:PORT

or from Python, with a Client of one's own:

    summary = qtd.distributed.run("src", "out", client=client)

The driver lists the tree (in qtd pack -r's order) and cuts the list into
shards of --shard-size names (1,000 by default), which client.map hands to
the workers; each worker imports qtd once and packs a shard with
qtd.pack_files, every document written whole or not at all, none replaced.
A shard's records go to a file of their own, SHARDS/shard-K.jsonl, written
whole when the shard ends, so that records outlive the worker that made
them: a shard whose file is there is never packed again, and the task
returns only its summary. At the end the driver concatenates the fault
records of the walk and every shard's file, in order, into FILE (default
OUT.records.jsonl; SHARDS is FILE.shards).

A worker killed midway leaves its shard without a file but with a mark
that an attempt began; the attempt that takes it over records an output
that is the very document it would make as packed, as the first attempt
would have. So a job that loses workers, or is killed whole and run again
with the same arguments, ends with the documents and the records of an
uninterrupted one: one record per input.

A cluster made here (a LocalCluster of --workers processes, one thread
each) listens on 127.0.0.1 alone, scheduler, workers and dashboard alike,
unless --host says otherwise; --dashboard none starts no dashboard.
"""

import argparse
import json
import os
import sys

import qtd
from qtd import batch
from qtd.files import write_whole

SHARD_SIZE = 1000


def _shard_path(shards, k):
    return os.path.join(shards, f"shard-{k:06d}.jsonl")


def _finished(path, names, base):
    """The summary of a shard's records file that holds a record of each
    of `names` and ends with its summary, else None (no file, or one made
    for another list: a tree that changed between runs)."""
    try:
        with open(path, "rb") as file:
            lines = file.read().splitlines()
    except FileNotFoundError:
        return None
    records = [json.loads(line) for line in lines]
    if not records or records[-1].get("record") != "summary" or len(records) != len(names) + 1:
        return None
    for record, name in zip(records, names):
        shown = bytes.fromhex(record["input_hex"]) if "input_hex" in record else record["input"].encode()
        if shown != batch._join(base, os.fsencode(name)):
            return None
    return records[-1]


def pack_shard(k, count, names, base, out_dir, shards, options):
    """On a worker: packs shard `k` of `count` (the names `names` below
    `base`) under `out_dir` and writes its records to its file in
    `shards`; returns its summary. A shard finished before is not packed
    again: the summary of its file comes back."""
    path = _shard_path(shards, k)
    done = _finished(path, names, base)
    if done is not None:
        return done
    stale = os.path.exists(path)
    mark = path + ".begun"
    again = os.path.exists(mark)
    if not again:
        write_whole(mark, b"", replace=True, fsync=options.get("fsync", True))
    records = batch.pack_files(names, out_dir, base=base, again=again, **options)
    records.append(batch.summary(records, f"{k}/{count}"))
    lines = "".join(batch.json_line(record) + "\n" for record in records).encode()
    try:
        write_whole(path, lines, replace=stale, fsync=options.get("fsync", True))
    except FileExistsError:
        pass  # another attempt finished first: its records stand
    try:
        os.unlink(mark)
    except FileNotFoundError:
        pass
    return records[-1]


def _walk_faults(src, faults):
    """The failed records of the directories the walk could not read."""
    return "".join(batch.json_line(batch._failed(batch._join(src, name), b"", f"cannot read: {os.strerror(e.errno)}"))
                   + "\n" for name, e in faults).encode()


def make_cluster(workers=None, host="127.0.0.1", dashboard=None, preload=None):
    """A LocalCluster of `workers` processes (default: the CPUs available),
    one thread each, every listener on `host`; the dashboard at
    `dashboard` (HOST:PORT; default `host`:8787, "none" for no dashboard)."""
    from dask.distributed import LocalCluster

    if dashboard is None:
        dashboard = f"{host}:8787"
    return LocalCluster(n_workers=workers or qtd.available_threads(), threads_per_worker=1, processes=True,
                        host=host, dashboard_address=None if dashboard == "none" else dashboard,
                        worker_dashboard_address=None, preload=list(preload or []))


def tree_name(src):
    """The name a tree keeps under the output directory: the last component
    of SRC as given ("t/" and "a/t" give "t"; "." gives the directory's own
    name), as qtd pack -r --output-dir names it."""
    path = os.fsdecode(src).rstrip("/") or "/"
    name = os.path.basename(path)
    if name in ("", ".", "..", "/"):
        name = os.path.basename(os.path.realpath(path)) or "root"
    return name


def run(src, out_dir, records=None, client=None, shard_size=SHARD_SIZE, progress=None, **options):
    """Packs the tree `src` under `out_dir` on the cluster of `client` (a
    dask.distributed Client; None: a LocalCluster made for the run, see
    make_cluster) and writes the merged records to `records` (default
    OUT_DIR.records.jsonl). `options` go to pack_files (storage, metadata,
    replace_extension, fsync). `progress`, where given, is called with each
    shard's summary as it comes. Returns the summary of the whole run.
    Paths are taken as the workers see them: absolute ones on a cluster
    whose workers run elsewhere."""
    from dask.distributed import Client, as_completed

    if records is None:
        records = os.fsdecode(out_dir).rstrip("/") + ".records.jsonl"
    shards = os.fsdecode(records) + ".shards"
    os.makedirs(shards, exist_ok=True)
    faults = []
    names = list(batch.tree_names(src, faults))
    # Under the tree's own name, as qtd pack -r --output-dir OUT SRC puts it.
    out_dir = os.path.join(os.fsdecode(out_dir), tree_name(src))
    parts = [names[start:start + shard_size] for start in range(0, len(names), shard_size)]
    made = client is None
    if made:
        client = Client(make_cluster())
    try:
        futures = client.map(pack_shard, range(len(parts)), [len(parts)] * len(parts), parts, base=src,
                             out_dir=out_dir, shards=shards, options=options, pure=False)
        total = batch.summary([])
        for future in as_completed(futures):
            done = future.result()
            for key in ("inputs", "packed", "skipped", "failed"):
                total[key] += done[key]
            if progress is not None:
                progress(done)
    finally:
        if made:
            cluster = client.cluster
            client.close()
            cluster.close()
    merged = [_walk_faults(src, faults)]
    for k in range(len(parts)):
        with open(_shard_path(shards, k), "rb") as file:
            merged.append(file.read())
    write_whole(records, b"".join(merged), replace=True, fsync=options.get("fsync", True))
    total["inputs"] += len(faults)
    total["failed"] += len(faults)
    return total


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m qtd.distributed",
                                     description="Pack the tree SRC under OUT on a Dask cluster, as qtd pack -r -n "
                                                 "SRC --output-dir OUT does on one machine.")
    parser.add_argument("src", help="the tree to pack")
    parser.add_argument("out", help="where the documents go, placed as below SRC")
    parser.add_argument("--records", help="the merged records (JSON Lines); default OUT.records.jsonl")
    parser.add_argument("--scheduler", help="the address of a running scheduler (else a LocalCluster is made)")
    parser.add_argument("--workers", type=int, help="the LocalCluster's worker processes; default: the CPUs")
    parser.add_argument("--host", default="127.0.0.1", help="where the LocalCluster listens; default 127.0.0.1")
    parser.add_argument("--dashboard", help="the dashboard's HOST:PORT, or none; default HOST:8787")
    parser.add_argument("--preload", action="append", help="a module or file each worker runs as it starts")
    parser.add_argument("--shard-size", type=int, default=SHARD_SIZE, help=f"names a task; default {SHARD_SIZE}")
    parser.add_argument("--storage", default=None, choices=qtd.storage_choices(), type=str.lower)
    parser.add_argument("--replace-extension", action="store_true",
                        help="name each document NAME.qtd, the last extension replaced")
    parser.add_argument("--no-fsync", action="store_true", help="leave the documents to the system's write-back")
    parser.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    args = parser.parse_args(argv)
    if args.shard_size < 1:
        parser.error("--shard-size must be 1 or more")
    from dask.distributed import Client

    client = (Client(args.scheduler) if args.scheduler
              else Client(make_cluster(args.workers, args.host, args.dashboard, args.preload)))

    def progress(done):
        print(f"qtd.distributed: shard {done['shard']} done", file=sys.stderr, flush=True)

    try:
        total = run(args.src, args.out, args.records, client=client, shard_size=args.shard_size,
                    progress=None if args.quiet else progress, storage=args.storage,
                    replace_extension=args.replace_extension, fsync=not args.no_fsync)
    finally:
        cluster = None if args.scheduler else client.cluster
        client.close()
        if cluster is not None:
            cluster.close()
    if not args.quiet:
        print(f"qtd.distributed: {total['inputs']} inputs: {total['packed']} packed, {total['skipped']} skipped, "
              f"{total['failed']} failed", file=sys.stderr)
    return 1 if total["failed"] else 0


if __name__ == "__main__":
    # The module's functions as the workers import them (qtd.distributed),
    # not as this script's copy of them (__main__).
    from qtd.distributed import main as _main

    sys.exit(_main())
