// One-page collection with Playwright: launch, open a context like ours, load the listing,
// run extract.js, close. Prints the number of rows.
const fs = require('fs');
const { chromium } = require('playwright-core');

const [url, scriptPath, executablePath] = process.argv.slice(2);
const UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) ' +
  'Chrome/131.0.0.0 Safari/537.36';

(async () => {
  const script = fs.readFileSync(scriptPath, 'utf8');
  const browser = await chromium.launch({ executablePath, headless: true });
  const context = await browser.newContext({ userAgent: UA, viewport: { width: 1366, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  const result = await page.evaluate(script);
  await context.close();
  await browser.close();
  console.log(result.rows.length);
})().catch((e) => { console.error(e); process.exit(1); });
