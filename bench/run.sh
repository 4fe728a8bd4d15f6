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
# threads; the others use one), the decoders to one; qtdpack D runs twice:
# pinned, and on every CPU the process may use (its segments decoded in
# parallel). Every command writes new files: the outputs of the others are
# emptied, and qtdpack's removed, before each run, outside the timing. A
# last table times qtd pack -j 1 against -j N over 200 pieces of the first
# corpus.
# RUNS sets the number of rounds (default 11).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${RUNS:-11}"

need=()
command -v compress >/dev/null || need+=(ncompress)
command -v lz4 >/dev/null || need+=(lz4)
command -v valgrind >/dev/null || need+=(valgrind)
[ -x /usr/bin/time ] || need+=(time)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DQTDPACK_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target qtdpack qtd >/dev/null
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
  names=("qtdpack C" "compress -b12" "gzip -1" "lz4 -1" "qtdpack D" "compress -d" "gzip -d" "lz4 -d"
         "qtdpack D ${threads}T")
  commands=(
    "$qtdpack C $corpus out.qtd"
    "compress -b12 -c $corpus"
    "gzip -1 -c $corpus"
    "lz4 -q -1 -c $corpus"
    "$qtdpack D x out.txt"
    "compress -d -c text.Z"
    "gzip -d -c text.gz"
    "lz4 -q -d -c text.lz4"
    "$qtdpack D x out.txt"
  )
  outputs=(/dev/null c.out g.out l.out /dev/null z.out d.out e.out /dev/null)
  options=('=fresh:out.qtd:$$$$$$$$.TMP' "" "" "" "=fresh:out.txt" "" "" "" "=all,fresh:out.txt")
  jobs=()
  for i in 0 1 2 3; do jobs+=("${names[$i]}=${commands[$i]}=${outputs[$i]}${options[$i]}"); done
  python3 "$root/bench/paired.py" "$runs" "$cpus3" timeC.json "${jobs[@]}"
  jobs=()
  for i in 4 5 6 7 8; do jobs+=("${names[$i]}=${commands[$i]}=${outputs[$i]}${options[$i]}"); done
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
  # The D run rewrote out.txt: check that it is the corpus.
  cmp -s out.txt "$corpus" || { echo "qtdpack D did not restore $corpus" >&2; exit 1; }

  python3 - "$corpus" "$(stat -c %s '$$$$$$$$.TMP')" "$(stat -c %s doc.qtd)" text.Z text.gz text.lz4 "${names[@]}" <<'PY'
import json, os, re, statistics, sys
corpus, stream, doc = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
packed = [os.path.getsize(p) for p in sys.argv[4:7]]
names = sys.argv[7:]
size = os.path.getsize(corpus)
times = {**json.load(open("timeC.json")), **json.load(open("timeD.json"))}
sizes = [f"{doc} (stream {stream})", *map(str, packed), "", "", "", "", ""]
print(f"\ncorpus: {corpus} ({size} bytes)")
print(f"| {'program':<13} | {'median ms':>9} | {'MB/s':>7} | {'time vs compress':>16} | {'instr/byte':>10} | "
      f"{'cycles/byte':>11} | {'peak RSS MiB':>12} | {'compressed bytes':<26} |")
print(f"|{'-'*15}|{'-'*11}|{'-'*9}|{'-'*18}|{'-'*12}|{'-'*13}|{'-'*14}|{'-'*28}|")
for i, name in enumerate(names):
    peer = names[1] if i < 4 else names[5]  # compress, pinned like the others of its group
    ratio = statistics.median(a / b for a, b in zip(times[name], times[peer]))
    median = statistics.median(times[name])
    instr = int(re.search(r"refs:\s+([\d,]+)", open(f"cg{i}").read()).group(1).replace(",", ""))
    cy = open(f"cy{i}").read()
    cycles = re.search(r"^(\d+),", cy, re.M)
    cycles = f"{int(cycles.group(1)) / size:.1f}" if cycles else "n/a"
    rss = int(open(f"rss{i}").read().split()[-1])
    print(f"| {name:<13} | {median * 1e3:>9.1f} | {size / median / 1e6:>7.1f} | {ratio:>15.2f}x | "
          f"{instr / size:>10.1f} | {cycles:>11} | {rss / 1024:>12.1f} | {sizes[i]:<26} |")
PY
done

# Batches: qtd pack over 200 pieces of the first corpus, one worker and all.
mkdir -p batch
split -n 200 -d -a 3 "$(realpath "${corpora[0]}")" batch/p
jobs=("qtd pack -j 1=$qtd pack -q -f -j 1 $(echo batch/p[0-9][0-9][0-9])=/dev/null=all"
      "qtd pack -j $threads=$qtd pack -q -f -j $threads $(echo batch/p[0-9][0-9][0-9])=/dev/null=all")
python3 "$root/bench/paired.py" "$runs" "$cpu" timeB.json "${jobs[@]}"
python3 - "$(realpath "${corpora[0]}")" <<'PY'
import json, os, statistics, sys
size = os.path.getsize(sys.argv[1])
times = json.load(open("timeB.json"))
names = list(times)
print(f"\nbatch: 200 pieces of {sys.argv[1]}, unpinned")
print(f"| {'command':<16} | {'median ms':>9} | {'MB/s':>7} | {'speed-up':>8} |")
print(f"|{'-'*18}|{'-'*11}|{'-'*9}|{'-'*10}|")
for name in names:
    median = statistics.median(times[name])
    up = statistics.median(a / b for a, b in zip(times[names[0]], times[name]))
    print(f"| {name:<16} | {median * 1e3:>9.1f} | {size / median / 1e6:>7.1f} | {up:>7.2f}x |")
PY
