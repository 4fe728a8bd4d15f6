#!/bin/bash
# Files a second for a tree of many small files, packed four ways on this
# machine: qtd pack -r -j N, the Dask recipe with N workers, the job-array
# recipe with N tasks at once (qtd pack --shard K/N), and the Dask recipe
# with one of its workers killed midway.
#
# Usage: bench/distributed.sh BUILD_DIR [FILES] [N...]
#   BUILD_DIR holds qtd and libqtd.so.3; FILES defaults to 100000, N to 1 2 4 6.
#   Needs python3-distributed. The tree and the outputs go under $TMPDIR.
set -euo pipefail
build=$(realpath "$1")
files=${2:-100000}
shift $(($# < 2 ? $# : 2))
counts=("${@:-1 2 4 6}")
read -ra counts <<<"${counts[*]}"
here=$(cd "$(dirname "$0")/.." && pwd)
qtd=$build/qtd
export PYTHONPATH=$here/python QTD_LIBRARY=$build/libqtd.so.3
python=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/tmp}/qtd-distributed.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tree: FILES texts of 200 to 2,200 bytes in 100 directories.
"$python" - "$work/src" "$files" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
words = [b"alpha", b"bravo", b"charlie", b"delta", b"echo", b"foxtrot", b"golf", b"hotel"]
for i in range(count):
    directory = os.path.join(root, "d%02d" % (i % 100))
    os.makedirs(directory, exist_ok=True)
    size = 200 + rng.randrange(2000)
    text = b" ".join(rng.choice(words) for _ in range(size // 6))[:size]
    with open(os.path.join(directory, "f%06d.txt" % i), "wb") as f:
        f.write(text)
EOF
(cd "$work/src" && find . -type f -printf '%P\0' | LC_ALL=C sort -z) >"$work/names.list"

# seconds COMMAND...: the wall time of one run, in seconds.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
rate() { echo "scale=0; $files / $1" | bc; }

printf '| N | qtd pack -r -j N | Dask, N workers | array, N tasks |\n|---|---|---|---|\n'
for n in "${counts[@]}"; do
  rm -rf "$work/out"
  t_qtd=$(seconds "$qtd" pack -r -q -j "$n" --output-dir "$work/out" "$work/src")
  rm -rf "$work/out" "$work/out.records.jsonl"*
  t_dask=$(seconds "$python" -m qtd.distributed --workers "$n" --dashboard none --no-fsync -q "$work/src" "$work/out")
  rm -rf "$work/out" "$work/records"
  mkdir -p "$work/records"
  array() {
    local k pids=()
    for ((k = 0; k < n; k++)); do
      "$qtd" pack --shard "$k/$n" -n -q --files-from "$work/names.list" -0 --base "$work/src" \
        --output-dir "$work/out" -j 1 --records "$work/records/part-$k.jsonl" &
      pids+=($!)
    done
    wait "${pids[@]}"
  }
  t_array=$(seconds array)
  printf '| %s | %s files/s (%.2f s) | %s files/s (%.2f s) | %s files/s (%.2f s) |\n' "$n" \
    "$(rate "$t_qtd")" "$t_qtd" "$(rate "$t_dask")" "$t_dask" "$(rate "$t_array")" "$t_array"
done

# One worker of four killed once a quarter of the shards are done: what the
# run as a whole costs against one that loses none.
rm -rf "$work/out" "$work/out.records.jsonl"*
t_whole=$(seconds "$python" -m qtd.distributed --workers 4 --dashboard none --no-fsync -q "$work/src" "$work/out")
rm -rf "$work/out" "$work/out.records.jsonl"*
killed() {
  "$python" -m qtd.distributed --workers 4 --dashboard none --no-fsync -q "$work/src" "$work/out" &
  local run=$!
  local shards=$((files / 1000 / 4))
  while (($(ls "$work/out.records.jsonl.shards" 2>/dev/null | wc -l) < shards)); do sleep 0.05; done
  # The newest worker process of the LocalCluster.
  if pkill -KILL -f 'multiprocessing.spawn' -n; then echo "one worker killed" >"$work/killed"; fi
  wait "$run"
}
t_killed=$(seconds killed)
records=$(grep -c '"record":"pack"' "$work/out.records.jsonl" || true)
printf '\nDask, 4 workers: %.2f s whole; %.2f s with %s a quarter of the way (%s records of %s inputs)\n' \
  "$t_whole" "$t_killed" "$(cat "$work/killed" 2>/dev/null || echo "no worker killed")" "$records" "$files"
