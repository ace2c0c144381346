// The peer of the worker benchmark: the listings collected by Crawlee's PlaywrightCrawler on
// the given headless shell, each row stored with one INSERT through node-postgres into the
// same table the worker writes, under a run record per listing as the worker makes one.
//
//   node crawlee_collect.js PG_URL CONCURRENCY SHELL URL...
// Prints {"elapsed_s", "items"}: from the crawl's start (modules loaded, database connected)
// to the last stored item.
'use strict';

const { PlaywrightCrawler, Configuration } = require('crawlee');
const { chromium } = require('playwright-core');
const { Client } = require('pg');

async function main() {
  const [url, concurrency, shell, ...pages] = process.argv.slice(2);
  const db = new Client({ connectionString: url });
  await db.connect();
  const channels = new Map();
  const { rows } = await db.query('SELECT id, site_url FROM brimlet_channel');
  for (const row of rows) channels.set(row.site_url, Number(row.id));

  let stored = 0;
  const crawler = new PlaywrightCrawler(
    {
      launchContext: {
        launcher: chromium,
        launchOptions: { executablePath: shell, headless: true },
        // Crawlee's default opens every page in the browser's one context; CRAWLEE_INCOGNITO=1
        // gives each page a context of its own, as the worker does for each job.
        useIncognitoPages: process.env.CRAWLEE_INCOGNITO === '1',
      },
      // Crawlee by default generates and injects a browser fingerprint into every page; the
      // worker does nothing of the kind, so it is off unless CRAWLEE_FINGERPRINTS=1.
      browserPoolOptions: { useFingerprints: process.env.CRAWLEE_FINGERPRINTS === '1' },
      headless: true,
      maxConcurrency: Number(concurrency),
      // Crawlee's pool starts at one and grows; the worker runs its permits at once.
      minConcurrency: Number(concurrency),
      maxRequestRetries: 0,
      async requestHandler({ page, request }) {
        const items = await page.$$eval('ul.dept_list > li', (lis) =>
          lis.map((li) => {
            const a = li.querySelector('a.tit');
            const date = li.querySelector('span.date');
            return {
              title: a ? a.textContent.trim() : null,
              link: a ? a.getAttribute('href') : null,
              date: date ? date.textContent.trim() : null,
            };
          }),
        );
        const channel = channels.get(request.url);
        const now = new Date();
        const run = await db.query(
          'INSERT INTO brimlet_collection_run (channel_id, started_at, status, updated_at) ' +
            'VALUES ($1, $2, 2, $2) RETURNING id',
          [channel, now],
        );
        for (const item of items) {
          const link = new URL(item.link, request.url).href;
          const [y, m, d] = item.date.split('.').map(Number);
          const published = new Date(Date.UTC(y, m - 1, d) - 9 * 3600 * 1000);
          await db.query(
            'INSERT INTO brimlet_collected_item (channel_id, run_id, item_key, title, source_url, ' +
              'published_at, data, status, created_at, updated_at) ' +
              'VALUES ($1, $2, $3, $4, $5, $6, $7, 0, $8, $8) ON CONFLICT (channel_id, item_key) DO NOTHING',
            [channel, run.rows[0].id, new URL(link).searchParams.get('id'), item.title, link,
              published, JSON.stringify(item), now],
          );
          stored += 1;
        }
      },
    },
    new Configuration({ persistStorage: false }),
  );
  const start = process.hrtime.bigint();
  await crawler.run(pages);
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  await db.end();
  console.log(JSON.stringify({ elapsed_s: elapsed, items: stored }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
