#!/bin/bash
# Side-by-side benchmark of qtdpack against compress and gzip on one text.
#   bench/run.sh [CORPUS]   (default: ../shared/corpus/text_16m.txt)
# Prints one table: median speed over paired hyperfine runs, the ratio to
# compress -b12 (or compress -d) measured in the same run, instructions per
# byte (callgrind), peak RSS and the compressed size.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
corpus="$(realpath "${1:-$root/../shared/corpus/text_16m.txt}")"
runs="${RUNS:-10}"

need=()
command -v compress >/dev/null || need+=(ncompress)
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v valgrind >/dev/null || need+=(valgrind)
[ -x /usr/bin/time ] || need+=(time)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DQTDPACK_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target qtdpack >/dev/null
qtdpack="$root/build-bench/qtdpack"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
# The inputs of the decoders, made once.
"$qtdpack" C "$corpus" doc.qtd >/dev/null
compress -b12 -c "$corpus" >text.Z
gzip -1 -c "$corpus" >text.gz

# name | command | what the size column shows
names=("qtdpack C" "compress -b12" "gzip -1" "qtdpack D" "compress -d" "gzip -d")
commands=(
  "$qtdpack C $corpus out.qtd"
  "compress -b12 -c $corpus"
  "gzip -1 -c $corpus"
  "$qtdpack D x out.txt"
  "compress -d -c text.Z"
  "gzip -d -c text.gz"
)
outputs=(null ./c.out ./g.out null ./d.out ./z.out)

for i in "${!commands[@]}"; do
  hyperfine -N -w 2 -r "$runs" --output="${outputs[$i]}" --export-json "time$i.json" "${commands[$i]}" >/dev/null
  /usr/bin/time -f %M -o "rss$i" ${commands[$i]} >"out$i" 2>/dev/null
  valgrind --tool=callgrind --callgrind-out-file=/dev/null ${commands[$i]} 2>"cg$i" >/dev/null
done
# The D run rewrote out.txt: check that it is the corpus.
cmp -s out.txt "$corpus" || { echo "qtdpack D did not restore the corpus" >&2; exit 1; }

python3 - "$corpus" "$(stat -c %s '$$$$$$$$.TMP')" "$(stat -c %s doc.qtd)" "$(stat -c %s text.Z)" "$(stat -c %s text.gz)" <<'PY'
import json, os, re, sys
corpus, stream, doc, z, gz = sys.argv[1], *map(int, sys.argv[2:])
size = os.path.getsize(corpus)
names = ["qtdpack C", "compress -b12", "gzip -1", "qtdpack D", "compress -d", "gzip -d"]
sizes = [f"{doc} (stream {stream})", str(z), str(gz), "", "", ""]
rows = []
for i, name in enumerate(names):
    median = json.load(open(f"time{i}.json"))["results"][0]["median"]
    instr = int(re.search(r"refs:\s+([\d,]+)", open(f"cg{i}").read()).group(1).replace(",", ""))
    rss = int(open(f"rss{i}").read().split()[-1])
    rows.append((name, median, instr, rss))
print(f"corpus: {corpus} ({size} bytes)")
print(f"| {'program':<14} | {'median MB/s':>11} | {'speed vs compress':>17} | {'instr/byte':>10} | {'peak RSS MiB':>12} | {'compressed bytes':<26} |")
print(f"|{'-'*16}|{'-'*13}|{'-'*19}|{'-'*12}|{'-'*14}|{'-'*28}|")
for i, (name, median, instr, rss) in enumerate(rows):
    peer = rows[1][1] if i < 3 else rows[4][1]
    print(f"| {name:<14} | {size / median / 1e6:>11.1f} | {peer / median:>16.2f}x | {instr / size:>10.1f} | "
          f"{rss / 1024:>12.1f} | {sizes[i]:<26} |")
PY
