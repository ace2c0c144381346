// One page analysis and one API detection with Playwright, the same steps the agent takes:
// per operation a browser, a context like ours and a page; for the analysis the load up to
// DOMContentLoaded, the patterns, row-markup, columns, row-URL and paging evaluations and
// the robots.txt fetch; for the detection request and response listeners that read every
// JSON answer, the load up to network idleness and the search-button probes. Prints the
// number of candidates of each.
//
//   node playwright_analyze.js URL JS_DIR PAGING_SCRIPT EXECUTABLE
const fs = require('fs');
const http = require('http');
const path = require('path');
const { chromium } = require('playwright-core');

const [url, jsDir, pagingPath, executablePath] = process.argv.slice(2);
const UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) ' +
  'Chrome/131.0.0.0 Safari/537.36';
const SKIP = ['.js', '.css', '.png', '.jpg', '.gif', '.svg', '.woff', '.ico', 'google-analytics',
  'gtag', '/log', 'analytics'];
const SEARCH = ["button:has-text('검색')", "button:has-text('조회')", "a:has-text('검색')",
  'input[type=submit]', 'button[type=submit]', "*[onclick*='search']"];

const filled = (name, token, value) =>
  fs.readFileSync(path.join(jsDir, name), 'utf8').split(token).join(JSON.stringify(value));

async function withPage(body) {
  const browser = await chromium.launch({ executablePath, headless: true });
  try {
    const context = await browser.newContext({ userAgent: UA, viewport: { width: 1366, height: 900 } });
    const page = await context.newPage();
    page.setDefaultTimeout(30000);
    return await body(page);
  } finally {
    await browser.close();
  }
}

function robots(pageUrl) {
  const u = new URL(pageUrl);
  return new Promise((resolve) => {
    const req = http.get(`${u.protocol}//${u.host}/robots.txt`,
      { headers: { 'User-Agent': 'BrimletBot' }, timeout: 5000 }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
    req.on('error', () => resolve(null));
    req.on('timeout', () => { req.destroy(); resolve(null); });
  });
}

async function analyze() {
  return withPage(async (page) => {
    const response = await page.goto(url, { waitUntil: 'domcontentloaded' });
    response && response.status();
    page.url();
    await page.title();
    const found = await page.evaluate(filled('patterns.js', '__AREA__', 'body'));
    const patterns = (found && found.patterns) || [];
    if (patterns.length) {
      const chosen = (patterns.find((p) => (p.colCount || 0) > 0) || patterns[0]).rowSelector;
      for (const p of patterns.slice(0, 3)) {
        p.rowHtml = await page.evaluate((sel) => {
          const e = document.querySelector(sel);
          return e ? e.outerHTML.slice(0, 1200) : null;
        }, p.rowSelector).catch(() => null);
      }
      await page.evaluate(filled('columns.js', '__ROW__', chosen));
      await page.evaluate(filled('rowurls.js', '__ROW__', chosen));
    }
    await page.evaluate(fs.readFileSync(pagingPath, 'utf8'));
    await robots(page.url());
    return patterns.length;
  });
}

function findArrays(value, at, out) {
  if (Array.isArray(value)) {
    if (value.length >= 3 && value[0] && typeof value[0] === 'object' && !Array.isArray(value[0])) {
      out.push({ path: at.replace(/^\.+/, ''), count: value.length, keys: Object.keys(value[0]).slice(0, 8) });
    }
  } else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) findArrays(v, `${at}.${k}`, out);
  }
  return out;
}

async function capture() {
  return withPage(async (page) => {
    const records = new Map();
    const candidates = [];
    page.on('request', (r) => {
      if (['xhr', 'fetch'].includes(r.resourceType())) {
        records.set(`${r.url()}|${r.method()}`,
          { url: r.url(), method: r.method(), headers: r.headers(), body: r.postData() });
      }
    });
    page.on('response', async (res) => {
      const r = res.request();
      if (!['xhr', 'fetch'].includes(r.resourceType())) return;
      if (SKIP.some((s) => res.url().toLowerCase().includes(s))) return;
      if (!(res.headers()['content-type'] || '').includes('json')) return;
      let data;
      try { data = await res.json(); } catch (e) { return; }
      const lists = findArrays(data, '', []).sort((a, b) => b.count - a.count);
      if (!lists.length) return;
      const record = records.get(`${r.url()}|${r.method()}`) || { url: r.url(), method: r.method() };
      candidates.push({ ...record, list_candidates: lists.slice(0, 3), top_count: lists[0].count });
    });
    await page.goto(url, { waitUntil: 'networkidle' });
    for (const sel of SEARCH) {
      if (candidates.length) break;
      try {
        const el = await page.$(sel);
        if (!el) continue;
        await el.click({ timeout: 3000 });
        await page.waitForTimeout(2500);
      } catch (e) { /* the next selector */ }
    }
    return candidates.length;
  });
}

(async () => {
  const patterns = await analyze();
  const apis = await capture();
  console.log(`${patterns} ${apis}`);
})().catch((e) => { console.error(e); process.exit(1); });
