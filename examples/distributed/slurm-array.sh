#!/bin/bash
# One task of a Slurm job array packs its part of a list of names:
#   find SRC -type f ! -iname '*.qtd' -printf '%P\0' | LC_ALL=C sort -z > names.list
#   QTD_LIST=names.list QTD_SRC=SRC QTD_RECORDS=records sbatch --array=0-63 slurm-array.sh
# then cat records/part-*.jsonl > records.jsonl. QTD_OUT, where set, is the
# output directory; otherwise each document lies beside its input.
#SBATCH --job-name=qtd-pack
#SBATCH --cpus-per-task=1
#SBATCH --requeue
set -euo pipefail
: "${QTD_LIST:?the NUL-separated list of names below QTD_SRC}" "${QTD_SRC:?the directory the names lie in}"
: "${QTD_RECORDS:?the directory of the records of each task}"
mkdir -p "$QTD_RECORDS"
# -n: a task run again (requeued, resumed) skips the documents there.
exec "${QTD:-qtd}" pack --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" -n -q \
  --files-from "$QTD_LIST" -0 --base "$QTD_SRC" ${QTD_OUT:+--output-dir "$QTD_OUT"} \
  -j "${SLURM_CPUS_PER_TASK:-1}" --records "$QTD_RECORDS/part-$SLURM_ARRAY_TASK_ID.jsonl"
