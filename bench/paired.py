#!/usr/bin/env python3
"""Paired wall-time runs: every round runs each command once, in an order
that rotates from round to round, pinned to one CPU, so that the ratio of
two commands is taken within a round and the machine's drift cancels.

  paired.py RUNS CPU OUT.json NAME=COMMAND=OUTPUT ...

COMMAND is split on spaces; its standard output goes to OUTPUT (a file in
the working directory, or /dev/null). Writes, for each name, the per-round
times in seconds to OUT.json.
"""
import json
import subprocess
import sys
import time

WARMUP = 2


def run_once(cpu, command, output):
    with open(output, "wb") as out:
        start = time.perf_counter()
        subprocess.run(["taskset", "-c", cpu] + command, stdout=out, stderr=subprocess.DEVNULL, check=False)
        return time.perf_counter() - start


def main():
    runs, cpu, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    jobs = []
    for job in sys.argv[4:]:
        name, command, output = job.split("=", 2)
        jobs.append((name, command.split(), output))
    for _ in range(WARMUP):
        for _, command, output in jobs:
            run_once(cpu, command, output)
    times = {name: [] for name, _, _ in jobs}
    for r in range(runs):
        for k in range(len(jobs)):
            name, command, output = jobs[(r + k) % len(jobs)]
            times[name].append(run_once(cpu, command, output))
    with open(path, "w") as out:
        json.dump(times, out)


if __name__ == "__main__":
    main()
