#!/usr/bin/env python3
"""Rounds of the metrics benchmark: the same 60 collections by `brimlet-agent worker`, with
its metrics endpoint on and scraped every second, and with no endpoint at all, interleaved.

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
    proc = subprocess.Popen([agent, "worker"], env=env, stdout=subprocess.PIPE, text=True)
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
              "FROM brimlet_channel RETURNING id) SELECT count(pg_notify('brimlet_jobs', '')) "
              "FROM jobs")
    deadline = start + 300
    while int(psql(url, "SELECT count(*) FROM brimlet_collected_item")) < CHANNELS * ROWS:
        if time.monotonic() > deadline:
            sys.exit("the collections did not end within 300 s")
        time.sleep(0.05)
    wall = time.monotonic() - start
    scrapes = 0
    if scraper:
        scraper.stop()
        scrapes = scraper.scrapes
    worker.send_signal(signal.SIGTERM)
    worker.wait(timeout=30)
    return wall, scrapes


def main():
    agent, url, count, concurrency = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    walls = {False: [], True: []}
    for r in range(1, count + 1):
        # Alternate which goes first, so that neither always meets a warmer machine.
        order = (False, True) if r % 2 else (True, False)
        for scraped in order:
            wall, scrapes = one_round(agent, url, concurrency, scraped)
            walls[scraped].append(wall)
            what = f"scraped ({scrapes} scrapes)" if scraped else "no endpoint"
            print(f"round {r}, {what}: {wall:.2f} s", file=sys.stderr, flush=True)
    plain, scraped = statistics.median(walls[False]), statistics.median(walls[True])
    print()
    print(f"{CHANNELS} collections ({CHANNELS * ROWS} items) at concurrency {concurrency}, "
          f"median of {count} interleaved rounds:")
    print(f"  no endpoint            {plain:7.2f} s")
    print(f"  /metrics every second  {scraped:7.2f} s")
    print(f"  ratio (scraped / not)  {scraped / plain:7.3f}")


if __name__ == "__main__":
    main()
