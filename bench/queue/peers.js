// The peers of the job-queue benchmark, doing what bench_queue does: enqueue N no-op jobs
// from 4 concurrent producers, one job per call, then claim and complete them with 4
// concurrent claimers until the queue is empty. Prints one JSON line like bench_queue.
//
//   node peers.js MODE JOBS URL
// MODE: nodepg             plain loop on node-postgres over brimlet_job_queue running ours'
//                          statements (one claim statement with FOR UPDATE SKIP LOCKED, one
//                          finishing UPDATE), every commit durable
//       nodepg-async       the same loop with the claim committed without waiting for its
//                          WAL flush (synchronous_commit off for the claim's transaction, set
//                          inside the statement as ours does); the finish stays durable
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

// What each contender's commits wait for, printed beside its figures.
const DURABILITY = {
  nodepg: "every commit durable",
  "nodepg-async": "claim commit async, finish durable",
  graphile: "every commit durable",
  "graphile-local": "every commit durable",
  "graphile-local-bc": "every commit durable",
  pgboss: "every commit durable",
  "pgboss-batch": "every commit durable",
};

function report(name, enqueueS, processS, processed) {
  console.log(
    JSON.stringify({
      name,
      durability: DURABILITY[mode],
      jobs: JOBS,
      enqueue_s: Number(enqueueS.toFixed(4)),
      process_s: Number(processS.toFixed(4)),
      processed,
    }),
  );
  if (processed !== JOBS) process.exitCode = 1;
}

// The statements ours runs (agent/store/jobs.cpp: ENQUEUE_SQL, CLAIM_SQL, FINISH_OK_SQL), each
// one prepared statement outside any explicit transaction block, so that the loop does the
// same work through another client; keep them in step with ours (these are the statements
// before the per-site host slots). `lazy` is ours' claim; the durable loop claims without
// its set_config.
const ENQUEUE_SQL =
  "WITH job AS (INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, " +
  "attempt_count, max_attempts, payload) VALUES ($1::bigint, 0, 0, 10, 0, 3, NULL) " +
  "RETURNING id) SELECT job.id, pg_notify('brimlet_jobs', '') FROM job";
function claimSql(lazy) {
  return (
    "WITH lazy_commit AS (SELECT " +
    (lazy ? "set_config('synchronous_commit', 'off', true)" : "1") +
    "), picked AS (SELECT q.id FROM brimlet_job_queue q WHERE q.status = 0 " +
    "AND NOT EXISTS (SELECT 1 FROM brimlet_channel c WHERE c.id = q.channel_id AND c.run_target = 1) " +
    "ORDER BY q.priority DESC, q.created_at LIMIT 1 FOR UPDATE OF q SKIP LOCKED) " +
    "UPDATE brimlet_job_queue j SET status = 1, attempt_count = j.attempt_count + 1, " +
    "lease_until = now() + make_interval(mins => $2::integer), heartbeat_at = now(), " +
    "started_at = coalesce(j.started_at, now()), agent_id = $1::text, updated_at = now() " +
    "FROM picked, lazy_commit WHERE j.id = picked.id " +
    "RETURNING j.id, j.channel_id, j.job_type, j.payload, j.attempt_count, j.max_attempts"
  );
}
const FINISH_SQL =
  "UPDATE brimlet_job_queue SET status = 2, finished_at = now(), lease_until = NULL, " +
  "result = $2::jsonb, updated_at = now() WHERE id = $1::bigint AND status = 1 " +
  "AND agent_id = $3::text AND attempt_count = $4::integer";

async function nodepg(asyncClaim) {
  const pool = new pg.Pool({ connectionString: url, max: 8 });
  const admin = await pool.connect();
  // The same channel row as bench_queue's, so that the claim's channel check reads one.
  await admin.query("TRUNCATE brimlet_job_queue RESTART IDENTITY");
  await admin.query("DELETE FROM brimlet_channel WHERE name = 'queue bench'");
  await admin.query("DELETE FROM brimlet_user WHERE email = 'queue-bench@example.com'");
  const user = await admin.query(
    "INSERT INTO brimlet_user (email) VALUES ('queue-bench@example.com') RETURNING id",
  );
  const channel = (
    await admin.query(
      "INSERT INTO brimlet_channel (owner_user_id, name, site_url) " +
        "VALUES ($1, 'queue bench', 'https://example.com/') RETURNING id",
      [user.rows[0].id],
    )
  ).rows[0].id;
  admin.release();
  const clients = [];
  for (let i = 0; i < Math.max(PRODUCERS, CLAIMERS); i++) clients.push(await pool.connect());

  let t = performance.now();
  await spread(PRODUCERS, JOBS, (i) =>
    clients[i].query({ name: "enqueue", text: ENQUEUE_SQL, values: [channel] }),
  );
  const enqueueS = seconds(t);

  const claim = claimSql(asyncClaim);
  let processed = 0;
  t = performance.now();
  await Promise.all(
    clients.slice(0, CLAIMERS).map(async (c, i) => {
      const agent = `node-${i}`;
      for (;;) {
        const picked = await c.query({ name: "claim", text: claim, values: [agent, 5] });
        if (picked.rows.length === 0) return;
        const job = picked.rows[0];
        await c.query({
          name: "finish",
          text: FINISH_SQL,
          values: [job.id, null, agent, job.attempt_count],
        });
        processed++;
      }
    }),
  );
  const processS = seconds(t);
  for (const c of clients) c.release();
  await pool.end();
  const name = asyncClaim ? "node-pg plain loop, async claim commit" : "node-pg plain loop";
  report(name, enqueueS, processS, processed);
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
  nodepg: () => nodepg(false),
  "nodepg-async": () => nodepg(true),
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
