#!/usr/bin/env python3
"""Runs a command several times and reports its wall time and the peak memory of its
whole process tree (sum of PSS over the process and all its descendants)."""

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


def main():
    runs = int(sys.argv[1])
    cmd = sys.argv[2:]
    walls, peaks, last = [], [], ""
    for _ in range(runs):
        wall, peak, last = run_once(cmd, os.environ.copy())
        walls.append(wall)
        peaks.append(peak)
    print(json.dumps({"wall_s": statistics.median(walls), "wall_min_s": min(walls),
                      "pss_mib": statistics.median(peaks) / 1024, "output": last[-200:]}))


if __name__ == "__main__":
    main()
