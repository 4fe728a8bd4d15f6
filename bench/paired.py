#!/usr/bin/env python3
"""Paired wall-time runs: every round runs each command once, in an order
that rotates from round to round, pinned to the same CPUs, so that the
ratio of two commands is taken within a round and the machine's drift
cancels.

  paired.py RUNS CPUS OUT.json NAME=COMMAND=OUTPUT[=OPTION,...] ...

COMMAND is split on spaces; its standard output goes to OUTPUT (a file in
the working directory, or /dev/null), which is emptied before each run
outside the timing, as a shell redirection would. CPUS is a taskset list.
Options: "all" runs the command on every CPU the benchmark may use instead
of CPUS; "fresh:F1:F2..." removes the files a command replaces before each
run, outside the timing, so that it writes new files as the others do
(replacing a file costs the freeing of the old one's pages). Writes, for
each name, the per-round times in seconds to OUT.json, and the CPU time
(user and system) of each round to OUT.json.cpu.
"""
import json
import os
import subprocess
import sys
import time

WARMUP = 2


def run_once(cpus, job):
    _, command, output, pinned, fresh = job
    for name in fresh:
        try:
            os.unlink(name)
        except FileNotFoundError:
            pass
    with open(output, "wb") as out:
        used = os.times()
        start = time.perf_counter()
        subprocess.run((["taskset", "-c", cpus] if pinned else []) + command, stdout=out,
                       stderr=subprocess.DEVNULL, check=False)
        wall = time.perf_counter() - start
        now = os.times()
        return wall, (now.children_user - used.children_user) + (now.children_system - used.children_system)


def parse(job):
    fields = job.split("=")
    name, command, output = fields[0], fields[1], fields[2]
    options = fields[3].split(",") if len(fields) > 3 else []
    fresh = [f for option in options if option.startswith("fresh:") for f in option.split(":")[1:]]
    return name, command.split(), output, "all" not in options, fresh


def main():
    runs, cpus, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    jobs = [parse(job) for job in sys.argv[4:]]
    for _ in range(WARMUP):
        for job in jobs:
            run_once(cpus, job)
    times = {job[0]: [] for job in jobs}
    cpu = {job[0]: [] for job in jobs}
    for r in range(runs):
        for k in range(len(jobs)):
            job = jobs[(r + k) % len(jobs)]
            wall, used = run_once(cpus, job)
            times[job[0]].append(wall)
            cpu[job[0]].append(used)
    with open(path, "w") as out:
        json.dump(times, out)
    with open(path + ".cpu", "w") as out:
        json.dump(cpu, out)


if __name__ == "__main__":
    main()
