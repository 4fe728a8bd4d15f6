#!/usr/bin/env python3
"""Paired wall-time runs: every round runs each command once, in an order
that rotates from round to round, pinned to one CPU, so that the ratio of
two commands is taken within a round and the machine's drift cancels.

  paired.py RUNS CPU OUT.json NAME=COMMAND=OUTPUT[=all] ...

COMMAND is split on spaces; its standard output goes to OUTPUT (a file in
the working directory, or /dev/null). A job ending in =all runs on every
CPU the benchmark may use instead of the one pinned. Writes, for each
name, the per-round times in seconds to OUT.json.
"""
import json
import subprocess
import sys
import time

WARMUP = 2


def run_once(cpu, command, output, pinned):
    with open(output, "wb") as out:
        start = time.perf_counter()
        subprocess.run((["taskset", "-c", cpu] if pinned else []) + command, stdout=out,
                       stderr=subprocess.DEVNULL, check=False)
        return time.perf_counter() - start


def main():
    runs, cpu, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    jobs = []
    for job in sys.argv[4:]:
        fields = job.split("=")
        name, command, output = fields[0], fields[1], fields[2]
        jobs.append((name, command.split(), output, len(fields) < 4 or fields[3] != "all"))
    for _ in range(WARMUP):
        for _, command, output, pinned in jobs:
            run_once(cpu, command, output, pinned)
    times = {name: [] for name, _, _, _ in jobs}
    for r in range(runs):
        for k in range(len(jobs)):
            name, command, output, pinned = jobs[(r + k) % len(jobs)]
            times[name].append(run_once(cpu, command, output, pinned))
    with open(path, "w") as out:
        json.dump(times, out)


if __name__ == "__main__":
    main()
