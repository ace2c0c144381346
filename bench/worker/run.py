#!/usr/bin/env python3
"""The worker benchmark's rounds: our worker against Crawlee on the same listings, at each
concurrency, and the idle worker's own memory and CPU use.

  run.py rounds AGENT PG_URL SHELL CONCURRENCY... (environment: BASE, the demo site's URL)
  run.py idle AGENT PG_URL SECONDS
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "browser"))
from measure import pss_kib, tree  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CHANNELS = 60
ROWS = 10
PSQL = "/usr/lib/postgresql/15/bin/psql"


def psql(url, sql):
    out = subprocess.run([PSQL, "-X", "-q", "-tA", url, "-c", sql], check=True,
                         capture_output=True, text=True)
    return out.stdout.strip()


def reset(url):
    psql(url, "TRUNCATE brimlet_collected_item, brimlet_collection_run, brimlet_job_queue, "
              "brimlet_usage_daily")
    psql(url, "CHECKPOINT")


class Sampler(threading.Thread):
    """Peak PSS of a process tree, read every 10 ms until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0, threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, sum(pss_kib(p) for p in tree(self.pid)))
            time.sleep(0.01)

    def stop(self):
        self.done.set()
        self.join()
        return self.peak / 1024


def start_worker(agent, url, concurrency):
    env = dict(os.environ, BRIMLET_DB=url, BRIMLET_MAX_CONCURRENT=str(concurrency),
               BRIMLET_DEV_ALLOW_LOOPBACK="1",
               # The demo site stands for as many sites as there are listings.
               BRIMLET_HOST_MAX_COLLECTIONS="100", BRIMLET_HOST_GAP_MS="0")
    proc = subprocess.Popen([agent, "worker"], env=env, stdout=subprocess.PIPE, text=True)
    # Ready once it says so; its log goes on being read so that it never blocks.
    for line in proc.stdout:
        if "[worker] started" in line:
            break
    else:
        sys.exit(f"worker did not start ({proc.wait()})")
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    return proc


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)


def ours(agent, url, concurrency):
    worker = start_worker(agent, url, concurrency)
    time.sleep(0.5)
    sampler = Sampler(worker.pid)
    sampler.start()
    out = subprocess.run(["node", os.path.join(HERE, "drive.js"), url, str(CHANNELS * ROWS)],
                         check=True, capture_output=True, text=True).stdout
    peak = sampler.stop()
    kids = tree(worker.pid)[1:]
    stop(worker)
    # Helpers end on their own once their browser has gone; give them a moment.
    for _ in range(50):
        left = [p for p in kids if os.path.exists(f"/proc/{p}")]
        if not left:
            break
        time.sleep(0.1)
    return json.loads(out)["elapsed_s"], peak, {"processes_left_after_stop": len(left)}


def crawlee(url, concurrency, shell, pages):
    env = dict(os.environ, CRAWLEE_LOG_LEVEL="WARNING")
    proc = subprocess.Popen(["node", os.path.join(HERE, "crawlee_collect.js"), url,
                             str(concurrency), shell] + pages, env=env, cwd=HERE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sampler = Sampler(proc.pid)
    sampler.start()
    out, err = proc.communicate()
    peak = sampler.stop()
    if proc.returncode != 0:
        sys.exit(f"crawlee failed ({proc.returncode}): {err[-2000:]}")
    return json.loads(out.strip().splitlines()[-1])["elapsed_s"], peak, {}


def verify(url, who):
    items = int(psql(url, "SELECT count(*) FROM brimlet_collected_item"))
    channels = int(psql(url, "SELECT count(DISTINCT channel_id) FROM brimlet_collected_item"))
    if items != CHANNELS * ROWS or channels != CHANNELS:
        sys.exit(f"{who}: {items} items in {channels} channels stored, "
                 f"{CHANNELS * ROWS} in {CHANNELS} expected")


def rounds(count, agent, url, shell, levels):
    base = os.environ["BASE"]
    pages = [f"{base}/dept/{n}" for n in range(1, CHANNELS + 1)]
    results = {}
    for r in range(1, count + 1):
        for c in levels:
            for who in ("brimlet", "crawlee"):
                reset(url)
                if who == "brimlet":
                    wall, peak, extra = ours(agent, url, c)
                else:
                    wall, peak, extra = crawlee(url, c, shell, pages)
                verify(url, who)
                if extra.get("processes_left_after_stop"):
                    sys.exit(f"{extra['processes_left_after_stop']} browser processes outlived "
                             "the worker")
                results.setdefault((who, c), []).append((wall, peak))
                print(f"round {r}, concurrency {c}, {who}: {wall:.2f} s, {peak:.0f} MiB PSS, "
                      f"{CHANNELS * ROWS} items checked", file=sys.stderr, flush=True)
    print()
    print(f"{'concurrency':>11} {'':>8} {'wall s':>8} {'peak PSS MiB':>13}")
    for c in levels:
        row = {}
        for who in ("brimlet", "crawlee"):
            runs = results[(who, c)]
            row[who] = (statistics.median(w for w, _ in runs), statistics.median(p for _, p in runs))
            print(f"{c:>11} {who:>8} {row[who][0]:>8.2f} {row[who][1]:>13.0f}")
        print(f"{c:>11} {'ratio':>8} {row['brimlet'][0] / row['crawlee'][0]:>8.2f} "
              f"{row['brimlet'][1] / row['crawlee'][1]:>13.2f}   (targets: wall <= 1.0, PSS <= 0.8)")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle(agent, url, seconds):
    reset(url)
    worker = start_worker(agent, url, 2)
    # Past the start's own work (first ticks, retention) before counting.
    time.sleep(3)
    ticks, rss_peak = cpu_ticks(worker.pid), 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        rss_peak = max(rss_peak, rss_kib(worker.pid))
        time.sleep(0.5)
    used = (cpu_ticks(worker.pid) - ticks) / os.sysconf("SC_CLK_TCK")
    browsers = len(tree(worker.pid)) - 1
    stop(worker)
    print(f"idle worker over {seconds:.0f} s: own RSS peak {rss_peak / 1024:.1f} MiB (target <= 20), "
          f"CPU {used:.2f} s (utime+stime), child processes {browsers}")
    if browsers:
        sys.exit("an idle worker holds child processes")


def main():
    if sys.argv[1] == "rounds":
        rounds(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5],
               [int(c) for c in sys.argv[6:]])
    else:
        idle(sys.argv[2], sys.argv[3], float(sys.argv[4]))


if __name__ == "__main__":
    main()
