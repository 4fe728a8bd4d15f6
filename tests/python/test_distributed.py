"""The Dask recipe (python -m qtd.distributed) on a LocalCluster of two
workers on 127.0.0.1, held to qtd pack -r -n SRC --output-dir OUT (QTD_BIN):
the same documents byte for byte and the same records, one per input, when
everything goes well, when a worker is killed while it writes a document,
and when the whole batch is killed and run again."""
import json
import os
import signal
import subprocess
import sys

import pytest

import distributed  # noqa: E402  (python3-distributed: the README's set-up installs it)

import qtd  # noqa: E402
import qtd.distributed  # noqa: E402
from trees import check_schema, files_below, make_tree, moved, qtd_pack  # noqa: E402

FAULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dask_faults.py")
SHARD_SIZE = 25


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A tree of a few hundred files and what qtd pack -r makes of it."""
    top = tmp_path_factory.mktemp("tree")
    make_tree(top / "src", count=300)
    records = qtd_pack("-r", "-n", "src", "--output-dir", "expected", cwd=top)
    return top, records, files_below(top / "expected")


def merged(path):
    with open(path, "rb") as file:
        return [json.loads(line) for line in file]


def check_run(top, out, expected_records, expected_files, shard_count):
    """OUT holds qtd pack's documents (and at most temporary files), and
    OUT.records.jsonl one record per input, qtd pack's, and a summary per
    shard."""
    records = merged(top / f"{out}.records.jsonl")
    summaries = [record for record in records if record["record"] == "summary"]
    per_input = [record for record in records if record["record"] != "summary"]
    assert per_input == moved(expected_records, "expected", out)
    check_schema(per_input)
    assert [summary["shard"] for summary in summaries] == [f"{k}/{shard_count}" for k in range(shard_count)]
    assert sum(summary["inputs"] for summary in summaries) == len(per_input)
    assert sum(summary["packed"] for summary in summaries) == len(per_input)
    made = files_below(top / out)
    left = {name for name in made if qtd.files.is_temporary_name(os.path.basename(name))}
    assert {name: made[name] for name in made if name not in left} == expected_files
    return left


def shard_count(records):
    return -(-len(records) // SHARD_SIZE)


def test_a_local_cluster_on_loopback_packs_what_qtd_pack_packs(tree, monkeypatch):
    top, records, files = tree
    monkeypatch.chdir(top)
    with qtd.distributed.make_cluster(2, dashboard="none") as cluster, distributed.Client(cluster) as client:
        info = client.scheduler_info()
        listeners = [info["address"]] + list(info["workers"]) + [w["nanny"] for w in info["workers"].values()]
        assert len(info["workers"]) == 2
        assert all(address.startswith("tcp://127.0.0.1:") for address in listeners), listeners
        seen = []
        total = qtd.distributed.run("src", "out", client=client, shard_size=SHARD_SIZE, progress=seen.append)
    assert (total["inputs"], total["packed"], len(seen)) == (len(records), len(records), shard_count(records))
    assert check_run(top, "out", records, files, shard_count(records)) == set()
    # Run again: every shard is finished, none is packed again.
    with qtd.distributed.make_cluster(2, dashboard="none") as cluster, distributed.Client(cluster) as client:
        again = qtd.distributed.run("src", "out", client=client, shard_size=SHARD_SIZE)
    assert again == total
    check_run(top, "out", records, files, shard_count(records))


def test_a_worker_killed_while_it_writes_leaves_every_document_whole(tree, monkeypatch):
    top, records, files = tree
    monkeypatch.chdir(top)
    # The first worker to write its 60th document writes half of it and is
    # killed; its shard goes to another worker, and so do the finished
    # shards whose results it held.
    monkeypatch.setenv("QTD_TEST_KILL_AT", "60")
    monkeypatch.setenv("QTD_TEST_KILL_TOKEN", str(top / "killed"))
    with qtd.distributed.make_cluster(2, dashboard="none", preload=[FAULTS]) as cluster, \
            distributed.Client(cluster) as client:
        total = qtd.distributed.run("src", "killed-out", client=client, shard_size=SHARD_SIZE)
    assert (top / "killed").exists()
    assert (total["inputs"], total["packed"]) == (len(records), len(records))
    # The half-written document never reached its name.
    assert len(check_run(top, "killed-out", records, files, shard_count(records))) == 1


def recipe(top, out, *more, **env):
    return subprocess.run([sys.executable, "-m", "qtd.distributed", "src", out, "--workers", "2", "--dashboard",
                           "none", "--shard-size", str(SHARD_SIZE), "-q", *more], cwd=top, env=dict(os.environ, **env),
                          capture_output=True, start_new_session=True, timeout=120)


def test_a_batch_killed_and_run_again_ends_as_one_uninterrupted_run(tree):
    top, records, files = tree
    # Killed whole, driver, scheduler and workers, while a worker writes its
    # 60th document: shards finished, one begun, others not started.
    killed = recipe(top, "resumed", "--preload", FAULTS, QTD_TEST_KILL_AT="60", QTD_TEST_KILL_GROUP="1",
                    QTD_TEST_KILL_TOKEN=str(top / "batch-killed"))
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert not (top / "resumed.records.jsonl").exists()
    finished = [name for name in os.listdir(top / "resumed.records.jsonl.shards") if name.endswith(".jsonl")]
    assert 2 <= len(finished) < shard_count(records)
    run = recipe(top, "resumed")
    assert run.returncode == 0, run.stderr
    # The temporary files of the two workers' writes at the kill, at most.
    assert 1 <= len(check_run(top, "resumed", records, files, shard_count(records))) <= 2


def test_the_array_script_run_for_each_task_packs_the_list_once(tmp_path):
    qtd_bin = os.environ["QTD_BIN"]
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "distributed",
                          "slurm-array.sh")
    make_tree(tmp_path / "expected", count=40)
    make_tree(tmp_path / "src", count=40)
    expected = qtd_pack("-r", "-n", "expected", cwd=tmp_path)
    (tmp_path / "names.list").write_bytes(b"".join(name + b"\0" for name in qtd.tree_names(tmp_path / "src")))
    env = dict(os.environ, QTD=qtd_bin, QTD_LIST="names.list", QTD_SRC="src", QTD_RECORDS="records",
               SLURM_ARRAY_TASK_COUNT="7", SLURM_CPUS_PER_TASK="2")
    for task in range(7):
        subprocess.run(["bash", script], cwd=tmp_path, env=dict(env, SLURM_ARRAY_TASK_ID=str(task)), check=True)
    records = [json.loads(line) for task in range(7)
               for line in (tmp_path / "records" / f"part-{task}.jsonl").read_bytes().splitlines()]
    summaries = [record for record in records if record["record"] == "summary"]
    per_input = [record for record in records if record["record"] != "summary"]
    assert [summary["shard"] for summary in summaries] == [f"{k}/7" for k in range(7)]
    # Names resolved under src, the documents beside them.
    assert [record["output"] for record in per_input] == [record["output"].replace("expected/", "", 1)
                                                          for record in expected]
    assert all(record["status"] == "packed" for record in per_input)
    assert files_below(tmp_path / "src") == files_below(tmp_path / "expected")
