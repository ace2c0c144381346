// Enqueues one collection job per channel in one statement, with the announcement the
// worker listens for, and waits until the channels' items are all stored.
//
//   node drive.js PG_URL EXPECTED_ITEMS [CHANNELS_WHERE]
// CHANNELS_WHERE: which channels get a job, as a condition on brimlet_channel (default all).
// Prints {"elapsed_s", "items"}: from the enqueueing to the count reaching EXPECTED_ITEMS
// (read every 10 ms; the last read's time stands for the last item's).
'use strict';

const { Client } = require('pg');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const [url, expected, where = 'true'] = process.argv.slice(2);
  const db = new Client({ connectionString: url });
  await db.connect();
  const start = process.hrtime.bigint();
  await db.query(
    "WITH jobs AS (INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, " +
      "attempt_count, max_attempts) SELECT id, 0, 0, 10, 0, 1 FROM brimlet_channel " +
      `WHERE ${where} RETURNING id) ` +
      "SELECT pg_notify('brimlet_jobs', '') FROM jobs",
  );
  let items = 0;
  const limit = start + 900n * 1000000000n;
  for (;;) {
    const { rows } = await db.query('SELECT count(*)::int AS n FROM brimlet_collected_item');
    items = rows[0].n;
    if (items >= Number(expected) || process.hrtime.bigint() > limit) break;
    await sleep(10);
  }
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  await db.end();
  console.log(JSON.stringify({ elapsed_s: elapsed, items }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
