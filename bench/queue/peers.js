// The peers of the job-queue benchmark, doing what bench_queue does: enqueue N no-op jobs
// from 4 concurrent producers, one job per call, then claim and complete them with 4
// concurrent claimers until the queue is empty. Prints one JSON line like bench_queue.
//
//   node peers.js MODE JOBS URL
// MODE: nodepg             plain loop on node-postgres over brimlet_job_queue:
//                          BEGIN; SELECT ... FOR UPDATE SKIP LOCKED LIMIT 1; UPDATE; COMMIT;
//                          then an UPDATE that marks the job done
//       graphile           graphile-worker run() with concurrency 4, default settings
//       graphile-local     the same with its local queue (batched fetch, size 50)
//       graphile-local-bc  local queue plus batched completion (completeJobBatchDelay 0)
//       pgboss             pg-boss fetch()/complete() of one job at a time, 4 loops
//       pgboss-batch       pg-boss fetch() of 50 jobs at a time, one complete() per batch
"use strict";

const { performance } = require("node:perf_hooks");
const pg = require("pg");

const PRODUCERS = 4;
const CLAIMERS = 4;
const BATCH = 50;

const [mode, jobsText, url] = process.argv.slice(2);
const JOBS = Number(jobsText);
if (!mode || !JOBS || !url) {
  console.error("usage: node peers.js MODE JOBS URL");
  process.exit(2);
}

// Runs `body` from `n` concurrent loops sharing one counter until `total` calls were made.
async function spread(n, total, body) {
  let next = 0;
  const loops = [];
  for (let i = 0; i < n; i++) {
    loops.push(
      (async () => {
        while (next++ < total) await body(i);
      })(),
    );
  }
  await Promise.all(loops);
}

function seconds(since) {
  return (performance.now() - since) / 1000;
}

function report(name, enqueueS, processS, processed) {
  console.log(
    JSON.stringify({
      name,
      jobs: JOBS,
      enqueue_s: Number(enqueueS.toFixed(4)),
      process_s: Number(processS.toFixed(4)),
      processed,
    }),
  );
  if (processed !== JOBS) process.exitCode = 1;
}

async function nodepg() {
  const pool = new pg.Pool({ connectionString: url, max: 8 });
  const admin = await pool.connect();
  await admin.query("TRUNCATE brimlet_job_queue RESTART IDENTITY");
  admin.release();
  const clients = [];
  for (let i = 0; i < Math.max(PRODUCERS, CLAIMERS); i++) clients.push(await pool.connect());

  let t = performance.now();
  await spread(PRODUCERS, JOBS, (i) =>
    clients[i].query(
      "INSERT INTO brimlet_job_queue (job_type, priority, max_attempts) VALUES (0, 10, 3) " +
        "RETURNING id",
    ),
  );
  const enqueueS = seconds(t);

  let processed = 0;
  t = performance.now();
  await Promise.all(
    clients.slice(0, CLAIMERS).map(async (c, i) => {
      for (;;) {
        await c.query("BEGIN");
        const picked = await c.query(
          "SELECT id FROM brimlet_job_queue WHERE status = 0 " +
            "ORDER BY priority DESC, created_at LIMIT 1 FOR UPDATE SKIP LOCKED",
        );
        if (picked.rows.length === 0) {
          await c.query("COMMIT");
          return;
        }
        const id = picked.rows[0].id;
        await c.query(
          "UPDATE brimlet_job_queue SET status = 1, attempt_count = attempt_count + 1, " +
            "lease_until = now() + interval '5 minutes', heartbeat_at = now(), " +
            "started_at = coalesce(started_at, now()), agent_id = $2, updated_at = now() " +
            "WHERE id = $1",
          [id, `node-${i}`],
        );
        await c.query("COMMIT");
        await c.query(
          "UPDATE brimlet_job_queue SET status = 2, finished_at = now(), lease_until = NULL, " +
            "result = NULL, updated_at = now() WHERE id = $1",
          [id],
        );
        processed++;
      }
    }),
  );
  const processS = seconds(t);
  for (const c of clients) c.release();
  await pool.end();
  report("node-pg plain loop", enqueueS, processS, processed);
}

async function graphile(local, batchedCompletion) {
  const { run, makeWorkerUtils, Logger } = require("graphile-worker");
  const quiet = new Logger(() => (level, message) => {
    if (level === "error") console.error(message);
  });
  const reset = new pg.Client({ connectionString: url });
  await reset.connect();
  await reset.query("DROP SCHEMA IF EXISTS graphile_worker CASCADE");
  await reset.end();

  const utils = await makeWorkerUtils({ connectionString: url, logger: quiet });
  await utils.migrate();
  let t = performance.now();
  await spread(PRODUCERS, JOBS, () => utils.addJob("noop", {}));
  const enqueueS = seconds(t);
  await utils.release();

  const worker = {};
  if (local) worker.localQueue = { size: BATCH };
  if (batchedCompletion) worker.completeJobBatchDelay = 0;
  let processed = 0;
  let finished;
  const allDone = new Promise((resolve) => (finished = resolve));
  t = performance.now();
  const runner = await run({
    connectionString: url,
    concurrency: CLAIMERS,
    noHandleSignals: true,
    logger: quiet,
    preset: { worker },
    taskList: {
      noop: async () => {},
    },
  });
  runner.events.on("job:complete", () => {
    if (++processed === JOBS) finished();
  });
  // Completions are written after job:complete fires; the work is done when the table is
  // empty.
  const check = new pg.Client({ connectionString: url });
  await check.connect();
  await allDone;
  let left;
  do {
    left = (await check.query("SELECT count(*)::int AS n FROM graphile_worker._private_jobs"))
      .rows[0].n;
  } while (left > 0);
  const processS = seconds(t);
  await runner.stop();
  await check.end();
  const name = local
    ? batchedCompletion
      ? "graphile-worker, local queue 50 + batched completion"
      : "graphile-worker, local queue 50"
    : "graphile-worker default";
  report(name, enqueueS, processS, processed);
}

async function pgboss(batchSize) {
  const PgBoss = require("pg-boss");
  const reset = new pg.Client({ connectionString: url });
  await reset.connect();
  await reset.query("DROP SCHEMA IF EXISTS pgboss CASCADE");
  await reset.end();

  const boss = new PgBoss({ connectionString: url, max: 10 });
  boss.on("error", (e) => console.error(e));
  await boss.start();
  await boss.createQueue("noop");

  let t = performance.now();
  await spread(PRODUCERS, JOBS, () => boss.send("noop", {}));
  const enqueueS = seconds(t);

  let processed = 0;
  t = performance.now();
  await Promise.all(
    Array.from({ length: CLAIMERS }, async () => {
      for (;;) {
        const jobs = await boss.fetch("noop", { batchSize });
        if (jobs.length === 0) return;
        await boss.complete(
          "noop",
          jobs.map((j) => j.id),
        );
        processed += jobs.length;
      }
    }),
  );
  const processS = seconds(t);
  await boss.stop({ graceful: false, wait: true });
  const name =
    batchSize === 1 ? "pg-boss fetch/complete" : `pg-boss, batch fetch ${batchSize}`;
  report(name, enqueueS, processS, processed);
}

const modes = {
  nodepg: () => nodepg(),
  graphile: () => graphile(false, false),
  "graphile-local": () => graphile(true, false),
  "graphile-local-bc": () => graphile(true, true),
  pgboss: () => pgboss(1),
  "pgboss-batch": () => pgboss(BATCH),
};
if (!modes[mode]) {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
modes[mode]().catch((e) => {
  console.error(e);
  process.exit(1);
});
