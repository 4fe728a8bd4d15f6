#!/bin/bash
# Side-by-side benchmark of qtdpack against compress, gzip and lz4.
#   bench/run.sh [CORPUS...]
# Default corpora: ../shared/corpus/text_16m.txt; program source, the
# headers under /usr/include concatenated in name order up to 16 MiB; and
# 8 MiB of seeded pseudo-random bytes. For each corpus it prints one table:
# median wall time over paired rounds (bench/paired.py: each round runs
# every command once), the median of the per-round ratios to compress -b12
# (or compress -d), instructions per byte (callgrind), cycles per byte where
# perf has counters, peak RSS and the compressed size. The compressors run
# pinned to the same three CPUs (qtdpack C reads, codes and writes on three
# threads; qtd pack and the others use one), the decoders to one; qtdpack D
# runs twice:
# pinned, and on every CPU the process may use (its segments decoded in
# parallel). Every command writes new files: the outputs of the others are
# emptied, and qtdpack's removed, before each run, outside the timing. A
# second table per corpus pins qtdpack C, qtd pack and compress -b12 to one
# CPU, and a line gives the coder core alone (bench/codec_bench, in
# memory). A last table times qtd pack -j N for N from 1 to the CPUs over
# 2,000 files of 80 KiB cut from the first corpus, each run making new
# documents, with the CPU time used.
# RUNS sets the number of rounds (default 11). Then bench/trees.sh prints
# its tables (trees, batches, jobs) unless TREES=0.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${RUNS:-11}"

need=()
command -v compress >/dev/null || need+=(ncompress)
command -v lz4 >/dev/null || need+=(lz4)
command -v valgrind >/dev/null || need+=(valgrind)
[ -x /usr/bin/time ] || need+=(time)
command -v python3 >/dev/null || need+=(python3)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DQTDPACK_TESTS=OFF -DQTDPACK_BENCH=ON >/dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target qtdpack qtd codec_bench >/dev/null
qtdpack="$root/build-bench/qtdpack"
qtd="$root/build-bench/qtd"
threads="$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
corpora=("$@")
if [ ${#corpora[@]} -eq 0 ]; then
  (set +o pipefail; find /usr/include -name '*.h' -type f -print0 | LC_ALL=C sort -z | xargs -0 cat 2>/dev/null |
    head -c 16777216) >"$work/source.txt"
  python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(15).randbytes(8 << 20))' >"$work/random.bin"
  corpora=("$root/../shared/corpus/text_16m.txt" "$work/source.txt" "$work/random.bin")
fi
# The CPUs the runs are pinned to, the same for every run: the last one the
# process may use, and up to three for the compressors.
cpu="$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')"
cpus3="$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-3:])))')"
cycles=no
if command -v perf >/dev/null && perf stat -x, -e cycles true 2>&1 >/dev/null | grep -q '^[0-9]'; then cycles=yes; fi
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs, compressors pinned to CPUs $cpus3, decoders to CPU $cpu, $runs rounds"

cd "$work"
for corpus in "${corpora[@]}"; do
  corpus="$(realpath "$corpus")"
  # The inputs of the decoders, made once; D reads the stream file that C leaves.
  "$qtdpack" C "$corpus" doc.qtd >/dev/null
  compress -b12 -c "$corpus" >text.Z
  gzip -1 -c "$corpus" >text.gz
  lz4 -q -1 -c "$corpus" >text.lz4
  names=("qtdpack C" "compress -b12" "gzip -1" "lz4 -1" "qtd pack" "qtdpack D" "compress -d" "gzip -d" "lz4 -d"
         "qtdpack D ${threads}T")
  commands=(
    "$qtdpack C $corpus out.qtd"
    "compress -b12 -c $corpus"
    "gzip -1 -c $corpus"
    "lz4 -q -1 -c $corpus"
    "$qtd pack -q -f -o one.qtd $corpus"
    "$qtdpack D x out.txt"
    "compress -d -c text.Z"
    "gzip -d -c text.gz"
    "lz4 -q -d -c text.lz4"
    "$qtdpack D x out.txt"
  )
  outputs=(/dev/null c.out g.out l.out /dev/null /dev/null z.out d.out e.out /dev/null)
  options=('=fresh:out.qtd:$$$$$$$$.TMP' "" "" "" "=fresh:one.qtd" "=fresh:out.txt" "" "" "" "=all,fresh:out.txt")
  jobs=()
  for i in 0 1 2 3 4; do jobs+=("${names[$i]}=${commands[$i]}=${outputs[$i]}${options[$i]}"); done
  python3 "$root/bench/paired.py" "$runs" "$cpus3" timeC.json "${jobs[@]}"
  jobs=()
  for i in 5 6 7 8 9; do jobs+=("${names[$i]}=${commands[$i]}=${outputs[$i]}${options[$i]}"); done
  python3 "$root/bench/paired.py" "$runs" "$cpu" timeD.json "${jobs[@]}"
  for i in "${!commands[@]}"; do
    /usr/bin/time -f %M -o "rss$i" ${commands[$i]} >"${outputs[$i]}" 2>/dev/null
    valgrind --tool=callgrind --callgrind-out-file=/dev/null ${commands[$i]} 2>"cg$i" >/dev/null
    if [ "$cycles" = yes ]; then
      perf stat -x, -e cycles -o "cy$i" ${commands[$i]} >/dev/null 2>&1
    else
      echo "n/a" >"cy$i"
    fi
  done
  # One CPU: qtdpack C on a single thread against compress, and qtd pack
  # against qtdpack C.
  jobs=("qtdpack C=${commands[0]}=/dev/null${options[0]}" "compress -b12=${commands[1]}=c.out"
        "qtd pack=${commands[4]}=/dev/null${options[4]}")
  python3 "$root/bench/paired.py" "$runs" "$cpu" time1.json "${jobs[@]}"
  taskset -c "$cpu" "$root/build-bench/bench/codec_bench" --corpus="$corpus" --benchmark_filter=BM_Encode \
    --benchmark_repetitions="$runs" --benchmark_format=json >core.json 2>/dev/null
  # The D run rewrote out.txt: check that it is the corpus.
  cmp -s out.txt "$corpus" || { echo "qtdpack D did not restore $corpus" >&2; exit 1; }

  python3 - "$corpus" "$(stat -c %s '$$$$$$$$.TMP')" "$(stat -c %s doc.qtd)" text.Z text.gz text.lz4 "${names[@]}" <<'PY'
import json, os, re, statistics, sys
corpus, stream, doc = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
packed = [os.path.getsize(p) for p in sys.argv[4:7]]
names = sys.argv[7:]
size = os.path.getsize(corpus)
times = {**json.load(open("timeC.json")), **json.load(open("timeD.json"))}
sizes = [f"{doc} (stream {stream})", *map(str, packed), str(os.path.getsize("one.qtd")), "", "", "", "", ""]
print(f"\ncorpus: {corpus} ({size} bytes)")
print(f"| {'program':<13} | {'median ms':>9} | {'MB/s':>7} | {'time vs compress':>16} | {'instr/byte':>10} | "
      f"{'cycles/byte':>11} | {'peak RSS MiB':>12} | {'compressed bytes':<26} |")
print(f"|{'-'*15}|{'-'*11}|{'-'*9}|{'-'*18}|{'-'*12}|{'-'*13}|{'-'*14}|{'-'*28}|")
for i, name in enumerate(names):
    peer = names[1] if i < 5 else names[6]  # compress, pinned like the others of its group
    ratio = statistics.median(a / b for a, b in zip(times[name], times[peer]))
    median = statistics.median(times[name])
    instr = int(re.search(r"refs:\s+([\d,]+)", open(f"cg{i}").read()).group(1).replace(",", ""))
    cy = open(f"cy{i}").read()
    cycles = re.search(r"^(\d+),", cy, re.M)
    cycles = f"{int(cycles.group(1)) / size:.1f}" if cycles else "n/a"
    rss = int(open(f"rss{i}").read().split()[-1])
    print(f"| {name:<13} | {median * 1e3:>9.1f} | {size / median / 1e6:>7.1f} | {ratio:>15.2f}x | "
          f"{instr / size:>10.1f} | {cycles:>11} | {rss / 1024:>12.1f} | {sizes[i]:<26} |")
with open("time1.json") as f:
    one = json.load(f)
print(f"\none CPU:")
print(f"| {'program':<13} | {'median ms':>9} | {'MB/s':>7} | {'time vs compress':>16} | {'time vs qtdpack C':>17} |")
print(f"|{'-'*15}|{'-'*11}|{'-'*9}|{'-'*18}|{'-'*19}|")
for name in one:
    median = statistics.median(one[name])
    vs = statistics.median(a / b for a, b in zip(one[name], one["compress -b12"]))
    vc = statistics.median(a / b for a, b in zip(one[name], one["qtdpack C"]))
    print(f"| {name:<13} | {median * 1e3:>9.1f} | {size / median / 1e6:>7.1f} | {vs:>15.2f}x | {vc:>16.2f}x |")
with open("core.json") as f:
    runs = [b for b in json.load(f)["benchmarks"] if b.get("run_type") == "iteration"]
speeds = [b["bytes_per_second"] for b in runs]
print(f"\ncoder core alone, in memory, one CPU: {statistics.median(speeds) / 1e6:.1f} MB/s (median of {len(speeds)})")
PY
done

# Batches: qtd pack -j N over 2,000 files of 80 KiB cut from the first
# corpus, for N from 1 to the CPUs, unpinned; CPU time is user + system.
mkdir -p batch
python3 - "$(realpath "${corpora[0]}")" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
size = 80 * 1024
for i in range(2000):
    at = i * size * 7919 % max(1, len(data) - size)
    open(f"batch/p{i:04d}", "wb").write(data[at:at + size])
PY
# The documents are removed before each run, as for the other commands.
documents="$(cd batch && printf 'batch/%s.qtd:' p[0-9][0-9][0-9][0-9])"
jobs=()
for n in $(seq 1 "$threads"); do
  jobs+=("-j $n=$qtd pack -q -f -j $n $(echo batch/p[0-9][0-9][0-9][0-9])=/dev/null=all,fresh:${documents%:}")
done
python3 "$root/bench/paired.py" "$runs" "$cpu" timeB.json "${jobs[@]}"
python3 - <<'PY'
import json, statistics
times = json.load(open("timeB.json"))
cpu = json.load(open("timeB.json.cpu"))
names = list(times)
print(f"\nbatch: qtd pack over 2000 files of 80 KiB, unpinned")
print(f"| {'jobs':<6} | {'median ms':>9} | {'MB/s':>7} | {'speed-up':>8} | {'CPU s':>6} |")
print(f"|{'-'*8}|{'-'*11}|{'-'*9}|{'-'*10}|{'-'*8}|")
for name in names:
    median = statistics.median(times[name])
    up = statistics.median(a / b for a, b in zip(times[names[0]], times[name]))
    print(f"| {name:<6} | {median * 1e3:>9.1f} | {2000 * 80 * 1024 / median / 1e6:>7.1f} | {up:>7.2f}x | "
          f"{statistics.median(cpu[name]):>6.2f} |")
PY

# The tree, batch and job tables (bench/trees.sh) on the same build; TREES=0
# leaves them out.
if [ "${TREES:-1}" != 0 ]; then
  "$root/bench/trees.sh" "$root/build-bench"
fi
