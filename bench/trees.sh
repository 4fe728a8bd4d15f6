#!/bin/bash
# Trees and batches: qtd on whole trees beside gzip, pigz, zstd, lz4 and xz,
# qtd on batches of many small files, and qtd pack -j N beside GNU parallel
# running one qtd per directory.
#   bench/trees.sh [BUILD]
# BUILD holds Release binaries (default build-bench, as bench/run.sh makes
# it). Three markdown tables:
# - trees: a copy of /usr/share/doc (cp -rL: links followed, what cannot be
#   read left out), packed, unpacked, listed and checked by each program
#   pinned to 4 CPUs and to 2 (taskset; fewer where the machine has fewer).
#   Median wall time over paired rounds (bench/paired.py, every command
#   once a round in rotating order), the median of the per-round ratios to
#   zstd in the same column, CPU seconds, and the bytes a packed tree holds.
#   Each program has its own plain tree, packed in place, and its own tree
#   of compressed files only, unpacked in place; what a run writes is
#   removed before its next run, outside the timing. One run of each,
#   outside the timing, checks every unpacked file against the digests of
#   the plain tree.
# - batches: qtd pack and unpack with --output-dir over trees of NAMES small
#   files (a few hundred bytes, 1,000 to a directory), on every CPU: wall
#   time, time per name, its ratio to the first count's, peak RSS.
# - jobs: qtd pack -r -j N over 100,000 such files against GNU parallel -j N
#   running qtd pack -j 1 on each of its 100 directories, unpinned, paired.
# RUNS sets the rounds of the tree and job tables (default 3); NAMES
# the batch counts (default "25000 200000 1000000"); PARTS which tables
# (default "trees batch jobs"). Everything lives under one mktemp -d
# directory ($TMPDIR or /tmp), removed at the end.
set -Eeuo pipefail
trap 'echo "trees.sh: line $LINENO: $BASH_COMMAND failed" >&2' ERR
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build-bench}")"
runs="${RUNS:-3}"
read -ra counts <<<"${NAMES:-25000 200000 1000000}"
read -ra parts <<<"${PARTS:-trees batch jobs}"
paired="$root/bench/paired.py"

die() { echo "trees.sh: $*" >&2; exit 1; }
part() { [[ " ${parts[*]} " == *" $1 "* ]]; }

need=()
command -v pigz >/dev/null || need+=(pigz)
command -v zstd >/dev/null || need+=(zstd)
command -v lz4 >/dev/null || need+=(lz4)
command -v xz >/dev/null || need+=(xz-utils)
command -v parallel >/dev/null || need+=(parallel)
[ -x /usr/bin/time ] || need+=(time)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

qtd="$build/qtd"
[ -x "$qtd" ] || die "no $qtd: build it first (cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench --target qtd)"
type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)"
[ "$type" = Release ] || die "$build is a '${type:-unknown}' build, not Release"
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive number, not '$runs'"
for n in "${counts[@]}"; do [[ $n =~ ^[1-9][0-9]*$ ]] || die "NAMES must be positive numbers, not '$n'"; done

# The CPUs of the pinned runs, the last ones the process may use, as run.sh
# takes them; where there are fewer than 4 (or 2), all there are.
read -ra mine < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
ncpu=${#mine[@]}
widths=(4 2)
[ "$ncpu" -ge 4 ] || widths=("$ncpu" $((ncpu < 2 ? ncpu : 2)))
[ "${widths[0]}" != "${widths[1]}" ] || widths=("${widths[0]}")
pinned() { local IFS=,; echo "${mine[*]: -$1}"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qtd-trees.XXXXXX")"
trap 'cd /; rm -rf "$work"' EXIT
# paired.py splits its commands on spaces and its jobs on '=', ',' and ':'.
[[ $work != *[[:space:]=,:]* ]] || die "the work directory $work has a space, '=', ',' or ':' in its name: set TMPDIR"
# room: BYTES WHAT: stop unless the work directory's file system has BYTES free.
room() {
  local free
  free=$(df -B1 --output=avail "$work" | tail -1)
  [ "$free" -gt "$1" ] || die "$2 needs about $(($1 >> 30)) GiB under $work; $((free >> 30)) GiB free"
}
# small ROOT COUNT: COUNT texts of 200 to 599 bytes, 1,000 to a directory.
small() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(count)
words = [b"tree", b"batch", b"name", b"file", b"text", b"small", b"document", b"line", b"word"]
for i in range(count):
    if i % 1000 == 0:
        directory = os.path.join(root, "d%04d" % (i // 1000))
        os.makedirs(directory)
    size = 200 + rng.randrange(400)
    text = b" ".join(rng.choice(words) for _ in range(size // 5))[:size]
    with open(os.path.join(directory, "f%07d.txt" % i), "wb") as f:
        f.write(text)
PY
}
# ms: a clock in milliseconds.
ms() { echo $(($(date +%s%N) / 1000000)); }

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs, $ncpu usable; $(uname -sr); $(sed -n 's/^PRETTY_NAME="\(.*\)"/\1/p' /etc/os-release)"
echo "qtd: $qtd ($("$qtd" -V | head -1), $type); $(gzip -V | head -1), $(pigz -V 2>&1), zstd $(zstd -V | grep -o 'v[0-9.]*'), lz4 $(lz4 -V 2>&1 | grep -o 'v[0-9.]*'), $(xz -V | head -1), $(parallel --version | head -1)"
[ "$ncpu" -ge 4 ] || echo "note: only $ncpu CPUs usable: the tree table uses ${widths[*]} instead of 4 and 2"

if part trees; then
  mkdir "$work/trees"
  cd "$work/trees"
  cp -rL /usr/share/doc plain 2>cp.err || true
  # Links that lead nowhere or cannot be followed, and unreadable files, are
  # left out; anything else that stops cp stops the benchmark.
  if grep -v -e 'No such file or directory' -e 'Permission denied' -e 'Too many levels of symbolic links' cp.err >&2; then
    die "cp -rL /usr/share/doc failed"
  fi
  find plain ! -type f ! -type d -delete
  files=$(find plain -type f | wc -l)
  dirs=$(find plain -type d | wc -l)
  bytes=$(du -sb --apparent-size plain | cut -f1)
  room $((bytes * 14 + (1 << 30))) "the tree table"
  (cd plain && find . -type f -print0 | LC_ALL=C sort -z) >plain.names
  (cd plain && xargs -0 sha256sum <../plain.names) >plain.sums

  # xz has no -r: find lists the tree, xargs runs xz on 64 names at a time,
  # as many at once as the column has CPUs.
  cat >xz.sh <<'SH'
#!/bin/bash
set -euo pipefail
op=$1 tree=$2 jobs=$3
case $op in
  pack) find "$tree" -type f ! -name '*.xz' -print0 | xargs -0 -r -P "$jobs" -n 64 xz -k -q -T0 ;;
  unpack) find "$tree" -type f -name '*.xz' -print0 | xargs -0 -r -P "$jobs" -n 64 xz -d -k -q ;;
  list) find "$tree" -type f -name '*.xz' -print0 | xargs -0 -r -P "$jobs" -n 64 xz -l ;;
  check) find "$tree" -type f -name '*.xz' -print0 | xargs -0 -r -P "$jobs" -n 64 xz -t -q ;;
esac
SH
  programs=(qtd gzip pigz zstd lz4 xz)
  declare -A ext=([qtd]=qtd [gzip]=gz [pigz]=gz [zstd]=zst [lz4]=lz4 [xz]=xz)
  # cmdline PROGRAM OPERATION TREE CPUS: the command, split on spaces.
  cmdline() {
    local t=$3
    case $1.$2 in
      qtd.pack) echo "$qtd pack -r -q $t" ;;
      qtd.unpack) echo "$qtd unpack -r -q $t" ;;
      qtd.list) echo "$qtd list -r $t" ;;
      qtd.check) echo "$qtd check -r -q $t" ;;
      gzip.pack | pigz.pack) echo "$1 -r -k -q $t" ;;
      gzip.unpack | pigz.unpack) echo "$1 -d -r -k -q $t" ;;
      gzip.list | pigz.list) echo "$1 -l -r $t" ;;
      gzip.check | pigz.check) echo "$1 -t -r -q $t" ;;
      zstd.pack) echo "zstd -r -q -T0 $t" ;;
      zstd.unpack) echo "zstd -d -r -q $t" ;;
      zstd.list) echo "zstd -l -r $t" ;;
      zstd.check) echo "zstd -t -r -q $t" ;;
      lz4.pack) echo "lz4 -m -r -q $t" ;;
      lz4.unpack) echo "lz4 -d -m -r -q $t" ;;
      lz4.list) echo "lz4 --list -m -r $t" ;;
      lz4.check) echo "lz4 -t -m -r -q $t" ;;
      xz.*) echo "bash $work/trees/xz.sh $2 $t $4" ;;
    esac
  }
  # once PROGRAM OPERATION TREE: one run on the widest column, outside the
  # timing; its status and first complaint are noted.
  once() {
    local status=0
    # shellcheck disable=SC2046
    taskset -c "$(pinned "${widths[0]}")" $(cmdline "$1" "$2" "$3" "${widths[0]}") >/dev/null 2>once.err || status=$?
    if [ "$status" -ne 0 ]; then
      echo "note: $1 $2 exits $status: $(head -c 200 once.err | head -1)" >>notes
    fi
  }
  : >notes
  for p in "${programs[@]}"; do
    e=${ext[$p]}
    cp -a plain "pack_$p"
    once "$p" pack "pack_$p"
    # What the run wrote: the files beyond the plain ones, each a plain
    # file's name and the program's extension.
    (cd "pack_$p" && find . -type f -print0 | LC_ALL=C sort -z | LC_ALL=C comm -z -13 ../plain.names -) >"$p.made"
    bad=$(grep -zcv "\.$e\$" "$p.made" || true)
    [ "$bad" -eq 0 ] || die "$p pack wrote $bad files not named *.$e"
    # The tree of compressed files only: each plain file's output, or, for a
    # file the program leaves as it is (gzip and pigz leave *.gz), the file
    # compressed to standard output, so that unpacking gives the whole tree
    # back. packed: the bytes the packed tree holds, outputs and files left.
    cp -a "pack_$p" "unpack_$p"
    sizes=$(python3 - "$p" "$e" "$qtd" <<'PY'
import os, subprocess, sys
program, ext, qtd = sys.argv[1:]
packed = left = 0
for name in open("plain.names", "rb").read().split(b"\0")[:-1]:
    name = os.fsdecode(name)
    text, out = f"unpack_{program}/{name}", f"unpack_{program}/{name}.{ext}"
    if os.path.isfile(out) and not os.path.lexists(f"plain/{name}.{ext}"):
        packed += os.path.getsize(out)
    else:
        if not name.endswith("." + ext):
            sys.exit(f"trees.sh: {program} pack left {name} uncompressed")
        packed += os.path.getsize(text)
        left += 1
        with open(text, "rb") as data, open(out, "wb") as sink:
            line = [qtd, "pack", "-q", "-o", "-", "-"] if program == "qtd" else [program, "-q", "-c"]
            subprocess.run(line, stdin=data, stdout=sink, check=True)
    os.unlink(text)
print(packed, left)
PY
    )
    read -r packed left <<<"$sizes"
    echo "$packed" >"$p.bytes"
    [ "$left" -eq 0 ] || echo "note: $p pack -r leaves $left files named *.$e as they are; its tree to unpack has them compressed once more" >>notes
    sed -z "s|^\./|pack_$p/|" "$p.made" >"$p.packfresh"
    sed -z "s|^\./|unpack_$p/|" plain.names >"$p.unpackfresh"
    # The unpacked tree against the digests of the plain one, and nothing
    # beyond the plain files and the compressed ones.
    once "$p" unpack "unpack_$p"
    (cd "unpack_$p" && sha256sum --quiet -c ../plain.sums) >check.out 2>&1 ||
      { head -5 check.out >&2; die "$p unpack did not give the tree back"; }
    [ "$(find "unpack_$p" -type f | wc -l)" -eq $((2 * files)) ] || die "$p unpack wrote files beyond the tree"
    xargs -0 rm <"$p.unpackfresh"
    once "$p" list "unpack_$p"
    once "$p" check "unpack_$p"
  done
  # One paired set per operation and column; the runs above were the warm-up.
  for w in "${widths[@]}"; do
    for op in pack unpack list check; do
      jobs=()
      for p in "${programs[@]}"; do
        case $op in
          pack) option="=freshlist:$p.packfresh" tree="pack_$p" ;;
          unpack) option="=freshlist:$p.unpackfresh" tree="unpack_$p" ;;
          *) option="" tree="unpack_$p" ;;
        esac
        jobs+=("$p=$(cmdline "$p" "$op" "$tree" "$w")=/dev/null$option")
      done
      python3 "$paired" --warmup 0 "$runs" "$(pinned "$w")" "$op.$w.json" "${jobs[@]}"
    done
  done
  python3 - "$files" "$dirs" "$bytes" "$(grep -c . cp.err || true)" "$runs" "${widths[*]}" \
    "$(pinned "${widths[0]}")" "$(pinned "${widths[-1]}")" <<'PY'
import json, statistics, sys
files, dirs, size, skipped, runs = map(int, sys.argv[1:6])
widths, first, last = sys.argv[6].split(), sys.argv[7], sys.argv[8]
programs = ["qtd", "gzip", "pigz", "zstd", "lz4", "xz"]
names = {
    "pack": ["qtd pack -r -q", "gzip -r -k", "pigz -r -k", "zstd -r -T0", "lz4 -m -r", "xz -k -T0, xargs -P N"],
    "unpack": ["qtd unpack -r -q", "gzip -d -r -k", "pigz -d -r -k", "zstd -d -r", "lz4 -d -m -r",
               "xz -d -k, xargs -P N"],
    "list": ["qtd list -r", "gzip -l -r", "pigz -l -r", "zstd -l -r", "lz4 --list -m -r", "xz -l, xargs -P N"],
    "check": ["qtd check -r -q", "gzip -t -r", "pigz -t -r", "zstd -t -r", "lz4 -t -m -r", "xz -t, xargs -P N"],
}
print(f"\ntrees: a copy of /usr/share/doc (cp -rL), {files:,} files in {dirs:,} directories, {size:,} bytes"
      f"{f', {skipped} left out (unreadable or links that lead nowhere)' if skipped else ''}; "
      f"median of {runs} paired rounds; {widths[0]} CPUs = CPUs {first}"
      + (f", {widths[1]} CPUs = CPUs {last}" if len(widths) > 1 else ""))
head = "| command | " + " | ".join(f"{w} CPUs ms | vs zstd | CPU s" for w in widths) + " | packed bytes |"
print(head)
print("|---|" + "---:|---:|---:|" * len(widths) + "---:|")
for op in names:
    data = {w: (json.load(open(f"{op}.{w}.json")), json.load(open(f"{op}.{w}.json.cpu"))) for w in widths}
    for p, name in zip(programs, names[op]):
        cells = []
        for w in widths:
            times, cpu = data[w]
            ratio = statistics.median(a / b for a, b in zip(times[p], times["zstd"]))
            cells.append(f"{statistics.median(times[p]) * 1e3:,.0f} | {ratio:.2f}x | {statistics.median(cpu[p]):.2f}")
        packed = ""
        if op == "pack":
            count = int(open(f"{p}.bytes").read())
            packed = f"{count:,} ({count / size:.3f})"
        print(f"| `{name}` | " + " | ".join(cells) + f" | {packed} |")
PY
  cat notes
  cd "$work"
  rm -rf trees
fi

if part batch; then
  mkdir "$work/batch"
  cd "$work/batch"
  : >rows
  for n in "${counts[@]}"; do
    room $((n * 3 * 5000 + (1 << 30))) "the batch of $n names"
    tree="t$n"
    small "$tree" "$n"
    # Short batches take the median of RUNS runs; long ones run once.
    repeat=1
    [ "$n" -gt 50000 ] || repeat=$runs
    for op in pack unpack; do
      walls=() rss=()
      for ((r = 0; r < repeat; r++)); do
        if [ $op = pack ]; then rm -rf out; else rm -rf out2; fi
        start=$(ms)
        if [ $op = pack ]; then
          /usr/bin/time -f %M -o rss "$qtd" pack -r -q --output-dir out "$tree" || die "qtd pack -r of $n names failed"
        else
          /usr/bin/time -f %M -o rss "$qtd" unpack -r -q --output-dir out2 "out/$tree" || die "qtd unpack -r of $n names failed"
        fi
        walls+=($(($(ms) - start)))
        rss+=("$(tail -1 rss)")
      done
      echo "$n $op $repeat $(printf '%s\n' "${walls[@]}" | sort -n | sed -n "$(((repeat + 1) / 2))p") $(printf '%s\n' "${rss[@]}" | sort -n | tail -1)" >>rows
    done
    diff -r "$tree" "out2/$tree" >/dev/null || die "qtd unpack -r of $n names did not give the tree back"
    # Once written back, a million names take minutes to remove on one
    # process: their directories go on eight.
    find "$tree" out out2 -mindepth 1 -maxdepth 2 -type d -name 'd[0-9]*' -print0 | xargs -0 -r -P 8 -n 16 rm -rf
    rm -rf "$tree" out out2
  done
  python3 - <<'PY'
rows = [line.split() for line in open("rows")]
first = {}
print("\nbatches: qtd pack -r -q --output-dir OUT TREE, then qtd unpack -r -q --output-dir OUT2 OUT/TREE, "
      "texts of 200 to 599 bytes, 1,000 to a directory, on every CPU (default -j)")
print("| names | command | runs | wall ms | µs per name | vs first | peak RSS MiB |")
print("|---:|---|---:|---:|---:|---:|---:|")
for n, op, repeat, wall, rss in rows:
    n, wall = int(n), int(wall)
    per = wall * 1e3 / n
    first.setdefault(op, per)
    runs = "1 (single)" if repeat == "1" else f"{repeat} (median)"
    print(f"| {n:,} | `qtd {op}` | {runs} | {wall:,} | {per:.1f} | {per / first[op]:.2f}x | {int(rss) / 1024:.1f} |")
PY
  cd "$work"
  rm -rf batch
fi

if part jobs; then
  mkdir "$work/jobs"
  cd "$work/jobs"
  room $((100000 * 4 * 5000 + (1 << 30))) "the job table"
  small tree 100000
  dirs=(tree/d*)
  js=(1 2 4)
  [ "$ncpu" -le 4 ] || js+=("$ncpu")
  jobs=()
  for j in "${js[@]}"; do
    [ "$j" -le "$ncpu" ] || continue
    jobs+=("qtd -j $j=$qtd pack -r -q -j $j --output-dir q$j tree=/dev/null=all,fresh:q$j")
    jobs+=("parallel -j $j=parallel -j $j $qtd pack -r -q -j 1 --output-dir p$j/tree {} ::: ${dirs[*]}=/dev/null=all,fresh:p$j")
  done
  # One run of each way, outside the timing: the same documents.
  j=${js[-1]}
  "$qtd" pack -r -q -j "$j" --output-dir "q$j" tree || die "qtd pack -r -j $j failed"
  parallel -j "$j" "$qtd" pack -r -q -j 1 --output-dir "p$j/tree" {} ::: "${dirs[@]}" || die "parallel -j $j qtd pack failed"
  diff -r "q$j" "p$j" >/dev/null || die "qtd pack -j $j and parallel -j $j made different trees"
  python3 "$paired" --warmup 0 "$runs" all jobs.json "${jobs[@]}"
  python3 - "$runs" "${js[@]}" <<'PY'
import json, statistics, sys
runs, js = int(sys.argv[1]), sys.argv[2:]
times, cpu = json.load(open("jobs.json")), json.load(open("jobs.json.cpu"))
print(f"\njobs: 100,000 texts of 200 to 599 bytes in 100 directories; qtd pack -r -q -j N --output-dir OUT TREE "
      f"against parallel -j N qtd pack -r -q -j 1 --output-dir OUT/TREE {{}} ::: TREE/*; unpinned, "
      f"median of {runs} paired rounds")
print("| N | qtd -j N ms | CPU s | parallel -j N ms | CPU s | parallel vs qtd |")
print("|---:|---:|---:|---:|---:|---:|")
for j in js:
    q, p = f"qtd -j {j}", f"parallel -j {j}"
    if q not in times:
        continue
    ratio = statistics.median(b / a for a, b in zip(times[q], times[p]))
    print(f"| {j} | {statistics.median(times[q]) * 1e3:,.0f} | {statistics.median(cpu[q]):.2f} | "
          f"{statistics.median(times[p]) * 1e3:,.0f} | {statistics.median(cpu[p]):.2f} | {ratio:.2f}x |")
PY
  cd "$work"
fi
