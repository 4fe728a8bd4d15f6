#!/bin/bash
# Writes the seeds that reach the deep paths into fuzz/corpus: prose-like
# texts made of the words of examples/sample.txt in a fixed pseudo-random
# order, the code stream and the documents qtdpack makes of them, and a
# vocabulary for the round-trip target's long-text mode.
# Usage: fuzz/make_seeds.sh BUILD_DIR (a build that holds qtdpack)
set -euo pipefail
cd "$(dirname "$0")/.."
qtdpack="$(realpath "$1")/qtdpack"
corpus="$PWD/fuzz/corpus"
sample="$PWD/examples/sample.txt"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# prose WORDS SEED: that many words of the sample, lines of about 70
# characters; the order comes from a Park-Miller generator, exact in awk.
prose() {
  tr -s ' \n\t' '\n' < "$sample" | awk -v n="$1" -v x="$2" '
    { w[NR] = $0 }
    END {
      line = ""
      for (i = 0; i < n; ++i) {
        x = (x * 16807) % 2147483647
        word = w[x % NR + 1]
        line = line == "" ? word : line " " word
        if (length(line) > 70) { print line; line = "" }
      }
      print line
    }'
}

cd "$work"
# Raw mode of the round-trip target (the first byte is a letter): several
# table-full steps; its stream for the decoder.
prose 12000 20261222 > prose.txt
"$qtdpack" C prose.txt prose.qtd > console.txt
cp prose.txt "$corpus/roundtrip/prose_resets"
cp '$$$$$$$$.TMP' "$corpus/decode/prose_resets"
# Long-text mode: 0x8F asks for 64 KiB of slices of the vocabulary after it.
{ printf '\217'; head -c 600 prose.txt; } > "$corpus/roundtrip/vocabulary"
# Very long runs: a full segment of zero bytes, 7.4 MB of text, and the
# start of a second.
head -c 7400000 /dev/zero > zeros.txt
"$qtdpack" C zeros.txt zeros.qtd > /dev/null
cp '$$$$$$$$.TMP' "$corpus/decode/zero_runs"
# A text document of two chunks, the second of one byte.
prose 20000 7 > more.txt
head -c 65536 more.txt > chunks.txt
"$qtdpack" CT chunks.txt "$corpus/reader/text_two_chunks.qtd" > /dev/null
echo "prose: $(wc -c < prose.txt) bytes, stream $(wc -c < '$$$$$$$$.TMP') bytes, $(grep '#0 rv' console.txt | tr -cd o | wc -c) resets"
