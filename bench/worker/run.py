#!/usr/bin/env python3
"""The worker benchmark's rounds: our worker against Crawlee on the same listings, at each
concurrency, and the idle worker's own memory and CPU use.

  run.py rounds COUNT AGENT PG_URL SHELL CONCURRENCY... (environment: BASE, the demo site's URL)
  run.py scale COUNT AGENT PG_URL CONCURRENCY...  (multi-page channels; environment: PAGES,
                                                  JOBS_PER_PERMIT)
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
# The multi-page channels of `scale` are numbered from here.
SCALE_FIRST_CHANNEL = 1001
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
    """Peak PSS of a process tree, read every 10 ms until stopped, and the peak count of the
    root process's open descriptors."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.fd_peak, self.done = pid, 0, 0, threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, sum(pss_kib(p) for p in tree(self.pid)))
            try:
                self.fd_peak = max(self.fd_peak, len(os.listdir(f"/proc/{self.pid}/fd")))
            except OSError:
                pass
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


def ours(agent, url, concurrency, where="id <= %d" % CHANNELS, expected=CHANNELS * ROWS):
    worker = start_worker(agent, url, concurrency)
    time.sleep(0.5)
    sampler = Sampler(worker.pid)
    sampler.start()
    out = subprocess.run(["node", os.path.join(HERE, "drive.js"), url, str(expected), where],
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
    return json.loads(out)["elapsed_s"], peak, {"processes_left_after_stop": len(left),
                                                "fd_peak": sampler.fd_peak}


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


def spread(values, fmt="{:.2f}"):
    """min/median/max of values."""
    return "/".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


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
            # A B, then B A: neither side always runs first.
            order = ("brimlet", "crawlee") if r % 2 else ("crawlee", "brimlet")
            for who in order:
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
    print(f"min/median/max of {count} interleaved rounds; load after: {loadavg()}; "
          f"Crawlee fingerprints {'on' if os.environ.get('CRAWLEE_FINGERPRINTS') == '1' else 'off'}, "
          f"incognito pages {'on' if os.environ.get('CRAWLEE_INCOGNITO') == '1' else 'off'}")
    print(f"{'concurrency':>11} {'':>8} {'wall s':>20} {'peak PSS MiB':>20}")
    for c in levels:
        for who in ("brimlet", "crawlee"):
            runs = results[(who, c)]
            print(f"{c:>11} {who:>8} {spread([w for w, _ in runs]):>20} "
                  f"{spread([p for _, p in runs], '{:.0f}'):>20}")
        # Round by round: ours of round r against Crawlee's of round r.
        pairs = list(zip(results[("brimlet", c)], results[("crawlee", c)]))
        print(f"{c:>11} {'ratio':>8} {spread([a[0] / b[0] for a, b in pairs]):>20} "
              f"{spread([a[1] / b[1] for a, b in pairs]):>20}   (targets: wall <= 1.0, PSS <= 0.8)")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def scale(count, agent, url, levels):
    """Multi-page channels (PAGES pages each, the default pauses between them) collected at
    each concurrency: JOBS_PER_PERMIT jobs per permit, timed from enqueueing to the last
    stored item; throughput, peak PSS of the worker's tree and its peak descriptors. With
    OTHER_AGENT, that program runs each level too, interleaved with this build's."""
    pages = int(os.environ.get("PAGES", "20"))
    per_permit = int(os.environ.get("JOBS_PER_PERMIT", "2"))
    agents = {"this build": agent}
    if os.environ.get("OTHER_AGENT"):
        agents["other"] = os.environ["OTHER_AGENT"]
    results = {}
    for r in range(1, count + 1):
        # Rounds alternate the order of the levels and of the programs.
        for c in (levels if r % 2 else list(reversed(levels))):
            names = list(agents) if r % 2 else list(reversed(agents))
            for name in names:
                reset(url)
                jobs = c * per_permit
                first = SCALE_FIRST_CHANNEL
                where = f"id BETWEEN {first} AND {first + jobs - 1}"
                wall, peak, extra = ours(agents[name], url, c, where, jobs * pages * ROWS)
                items = int(psql(url, "SELECT count(*) FROM brimlet_collected_item"))
                if items != jobs * pages * ROWS:
                    sys.exit(f"concurrency {c}: {items} items stored, {jobs * pages * ROWS} expected")
                results.setdefault((name, c), []).append((jobs / wall, peak, extra["fd_peak"]))
                print(f"round {r}, {name}, concurrency {c}: {jobs} jobs of {pages} pages in "
                      f"{wall:.1f} s ({jobs / wall:.3f} jobs/s), {peak:.0f} MiB PSS, "
                      f"{extra['fd_peak']} descriptors", file=sys.stderr, flush=True)
    print()
    print(f"{pages}-page channels, {per_permit} jobs per permit, min/median/max of {count} rounds; "
          f"load after: {loadavg()}")
    print(f"{'program':>10} {'concurrency':>11} {'jobs/s':>20} {'pages/s':>20} {'peak PSS MiB':>16} "
          f"{'MiB per job':>12} {'descriptors':>11}")
    for name in agents:
        base_pss = None
        for c in levels:
            runs = results[(name, c)]
            pss = statistics.median(p for _, p, _ in runs)
            per_job = "" if base_pss is None else f"{(pss - base_pss[1]) / (c - base_pss[0]):.1f}"
            if base_pss is None:
                base_pss = (c, pss)
            print(f"{name:>10} {c:>11} {spread([j for j, _, _ in runs], '{:.3f}'):>20} "
                  f"{spread([j * pages for j, _, _ in runs], '{:.2f}'):>20} "
                  f"{spread([p for _, p, _ in runs], '{:.0f}'):>16} {per_job:>12} "
                  f"{max(f for _, _, f in runs):>11}")
    print("MiB per job: the median peak PSS above the lowest level's, per extra permit")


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
    elif sys.argv[1] == "scale":
        scale(int(sys.argv[2]), sys.argv[3], sys.argv[4], [int(c) for c in sys.argv[5:]])
    else:
        idle(sys.argv[2], sys.argv[3], float(sys.argv[4]))


if __name__ == "__main__":
    main()
