#!/usr/bin/env python3
"""Paired wall-time runs: every round runs each command once, in an order
that rotates from round to round, pinned to the same CPUs, so that the
ratio of two commands is taken within a round and the machine's drift
cancels.

  paired.py [--warmup N] RUNS CPUS OUT.json NAME=COMMAND=OUTPUT[=OPTION,...] ...

COMMAND is split on spaces; its standard output goes to OUTPUT (a file in
the working directory, or /dev/null), which is emptied before each run
outside the timing, as a shell redirection would. CPUS is a taskset list.
Options: "all" runs the command on every CPU the benchmark may use instead
of CPUS; "fresh:F1:F2..." removes the files a command replaces before each
run, outside the timing, so that it writes new files as the others do
(replacing a file costs the freeing of the old one's pages); a directory
named there goes with all it holds; "freshlist:LIST" removes in the same way
every name in the file LIST (NUL-terminated names), for outputs spread over
a tree. --warmup sets the rounds run first and not counted (default 2).
Writes, for
each name, the per-round times in seconds to OUT.json, and the CPU time
(user and system) of each round to OUT.json.cpu.
"""
import json
import os
import shutil
import subprocess
import sys
import time

WARMUP = 2


def run_once(cpus, job):
    _, command, output, pinned, fresh = job
    for name in fresh:
        if os.path.isdir(name) and not os.path.islink(name):
            shutil.rmtree(name)
            continue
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
    for option in options:
        if option.startswith("freshlist:"):
            with open(option.split(":", 1)[1], "rb") as names:
                fresh += [os.fsdecode(f) for f in names.read().split(b"\0") if f]
    return name, command.split(), output, "all" not in options, fresh


def main():
    args = sys.argv[1:]
    warmup = WARMUP
    if args[:1] == ["--warmup"]:
        warmup, args = int(args[1]), args[2:]
    runs, cpus, path = int(args[0]), args[1], args[2]
    jobs = [parse(job) for job in args[3:]]
    for _ in range(warmup):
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
