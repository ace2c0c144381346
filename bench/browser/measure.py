#!/usr/bin/env python3
"""Runs commands several times, interleaved (run r runs every command once, starting one
further along each run: A B, B A, ...), and reports each one's wall time and the peak
memory of its whole process tree (sum of PSS over the process and all its descendants).

  measure.py RUNS --as NAME CMD... [--as NAME CMD...]
Prints one JSON object by NAME: every run's figures, their median, min and max, and the
command's last output.
"""

import json
import os
import statistics
import subprocess
import sys
import time


def children_of(pid):
    kids = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids += [int(k) for k in f.read().split()]
    except OSError:
        pass
    return kids


def tree(pid):
    seen, todo = [], [pid]
    while todo:
        p = todo.pop()
        seen.append(p)
        todo += children_of(p)
    return seen


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_once(cmd, env):
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, sum(pss_kib(p) for p in tree(proc.pid)))
        time.sleep(0.01)
    wall = time.perf_counter() - start
    out, err = proc.communicate()
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({proc.returncode}): {err.decode(errors='replace')[-2000:]}")
    return wall, peak, out.decode(errors="replace").strip()


def commands(args):
    named, current = {}, None
    for arg in args:
        if arg == "--as":
            current = None
            continue
        if current is None:
            current = arg
            named[current] = []
        else:
            named[current].append(arg)
    if not named or any(not cmd for cmd in named.values()):
        sys.exit("usage: measure.py RUNS --as NAME CMD... [--as NAME CMD...]")
    return named


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "runs": values}


def main():
    runs = int(sys.argv[1])
    named = commands(sys.argv[2:])
    names = list(named)
    walls = {n: [] for n in names}
    peaks = {n: [] for n in names}
    last = {}
    for r in range(runs):
        for name in names[r % len(names):] + names[:r % len(names)]:
            wall, peak, last[name] = run_once(named[name], os.environ.copy())
            walls[name].append(wall)
            peaks[name].append(peak / 1024)
    print(json.dumps({n: {"wall_s": summary(walls[n]), "pss_mib": summary(peaks[n]),
                          "output": last[n][-200:]} for n in names}))


if __name__ == "__main__":
    main()
