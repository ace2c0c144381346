#!/usr/bin/env python3
"""Rounds of the metrics benchmark: the same collections by `brimlet-agent worker` (each of
60 channels PASSES times, so that a round lasts long enough for many scrapes), with its
metrics endpoint on and scraped every second, and with no endpoint at all, interleaved.

  run.py AGENT PG_URL ROUNDS CONCURRENCY
Prints each round's wall time and, at the end, the medians and their ratio (scraped / not).
"""

import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

CHANNELS = 60
ROWS = 10
PASSES = 4
PSQL = "/usr/lib/postgresql/15/bin/psql"


def psql(url, sql):
    out = subprocess.run([PSQL, "-X", "-q", "-tA", url, "-c", sql], check=True,
                         capture_output=True, text=True)
    return out.stdout.strip()


def reset(url):
    psql(url, "TRUNCATE brimlet_collected_item, brimlet_collection_run, brimlet_job_queue, "
              "brimlet_usage_daily")
    psql(url, "CHECKPOINT")


def start_worker(agent, url, concurrency, scraped):
    env = dict(os.environ, BRIMLET_DB=url, BRIMLET_MAX_CONCURRENT=str(concurrency),
               BRIMLET_DEV_ALLOW_LOOPBACK="1")
    env.pop("BRIMLET_METRICS_ADDRESS", None)
    if scraped:
        env["BRIMLET_METRICS_ADDRESS"] = "127.0.0.1:0"
    proc = subprocess.Popen([agent, "worker"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    port = None
    for line in proc.stdout:
        m = re.search(r"serving /metrics and /healthz on http://127\.0\.0\.1:(\d+)", line)
        if m:
            port = int(m.group(1))
        if "[worker] started" in line:
            break
    else:
        sys.exit(f"worker did not start ({proc.wait()})")
    if scraped and port is None:
        sys.exit("the worker did not say where its metrics are")
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    return proc, port


class Scraper(threading.Thread):
    """GET /metrics and /healthz once a second, as a Prometheus server and a probe would."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.done, self.scrapes, self.bytes = port, threading.Event(), 0, 0

    def run(self):
        while not self.done.is_set():
            for path in ("/metrics", "/healthz"):
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=5) as r:
                    body = r.read()
                    if path == "/metrics":
                        self.scrapes += 1
                        self.bytes = len(body)
            self.done.wait(1.0)

    def stop(self):
        self.done.set()
        self.join()


def one_round(agent, url, concurrency, scraped):
    reset(url)
    worker, port = start_worker(agent, url, concurrency, scraped)
    time.sleep(0.5)
    scraper = Scraper(port) if scraped else None
    if scraper:
        scraper.start()
    start = time.monotonic()
    psql(url, "WITH jobs AS (INSERT INTO brimlet_job_queue (channel_id, job_type, status, "
              "priority, attempt_count, max_attempts) SELECT id, 0, 0, 10, 0, 1 "
              f"FROM brimlet_channel, generate_series(1, {PASSES}) RETURNING id) "
              "SELECT count(pg_notify('brimlet_jobs', '')) FROM jobs")
    deadline = start + 600
    jobs = CHANNELS * PASSES
    while int(psql(url, "SELECT count(*) FROM brimlet_job_queue WHERE status IN (2, 3)")) < jobs:
        if time.monotonic() > deadline:
            sys.exit("the collections did not end within 600 s")
        time.sleep(0.05)
    wall = time.monotonic() - start
    done = int(psql(url, "SELECT count(*) FROM brimlet_job_queue WHERE status = 2"))
    items = int(psql(url, "SELECT count(*) FROM brimlet_collected_item"))
    if done != jobs or items != CHANNELS * ROWS:
        sys.exit(f"{done} of {jobs} jobs done, {items} items stored ({CHANNELS * ROWS} expected)")
    scrapes = 0
    if scraper:
        scraper.stop()
        scrapes = scraper.scrapes
    cpu = cpu_seconds(worker.pid)
    worker.send_signal(signal.SIGTERM)
    worker.wait(timeout=30)
    return wall, scrapes, cpu


def cpu_seconds(pid):
    """User and system CPU time of the worker process itself (its browsers not counted)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    agent, url, count, concurrency = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    walls = {False: [], True: []}
    cpus = {False: [], True: []}
    ratios = []
    for r in range(1, count + 1):
        # Alternate which goes first, so that neither always meets a warmer machine.
        order = (False, True) if r % 2 else (True, False)
        pair = {}
        for scraped in order:
            wall, scrapes, cpu = one_round(agent, url, concurrency, scraped)
            walls[scraped].append(wall)
            cpus[scraped].append(cpu)
            pair[scraped] = wall
            what = f"scraped ({scrapes} scrapes)" if scraped else "no endpoint"
            print(f"round {r}, {what}: {wall:.2f} s, worker CPU {cpu:.2f} s", file=sys.stderr,
                  flush=True)
        ratios.append(pair[True] / pair[False])
    plain, scraped = statistics.median(walls[False]), statistics.median(walls[True])
    print()
    print(f"{CHANNELS * PASSES} collections ({CHANNELS} channels, {CHANNELS * ROWS} items) at "
          f"concurrency {concurrency}, median of {count} interleaved rounds:")
    print(f"  no endpoint            {plain:7.2f} s wall, "
          f"{statistics.median(cpus[False]):5.2f} s worker CPU")
    print(f"  /metrics every second  {scraped:7.2f} s wall, "
          f"{statistics.median(cpus[True]):5.2f} s worker CPU")
    print(f"  ratio of medians (scraped / not)        {scraped / plain:6.3f}")
    print(f"  median of the rounds' ratios            {statistics.median(ratios):6.3f} "
          f"(from {min(ratios):.3f} to {max(ratios):.3f})")


if __name__ == "__main__":
    main()
