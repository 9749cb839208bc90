// Browser test of the dashboard's server alert table: headless Chromium logs in, sees the two
// alerts rendered through the alert tag library, deletes all of them, follows the undo link of
// the success message, confirms, and sees the alerts back. Screenshots of each step go under the
// build folder; no page may log a console error.
// Usage: node browser_test.mjs <path of kn_event_testsite> [screenshot folder]

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { check, expect, fail, finish, launchBrowser, startSite } from "../../../tests/browser/harness.mjs";

const site = process.argv[2];
if (!site) {
  console.error("usage: node browser_test.mjs <kn_event_testsite> [screenshot folder]");
  process.exit(2);
}
const shots = process.argv[3] || "dashboard-screenshots";
mkdirSync(shots, { recursive: true });

const ADMIN_PASSWORD = "Harbour#Lamp7";
const server = startSite(site, { dirPrefix: "kn-dashboard-browser-", env: { _KN_ADMIN_PASSWORD: ADMIN_PASSWORD } });
let browser;
try {
  const port = await server.port;
  const base = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(`${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  const rows = () => page.locator("#serverAlertRefresh-table tbody tr").count();

  await check("the dashboard shows the administrator's two server alerts", async () => {
    await page.goto(`${base}/accounts/login/?next=/test/dashboard/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', ADMIN_PASSWORD);
    await Promise.all([page.waitForURL(`${base}/test/dashboard/`), page.click('main button[type="submit"]')]);
    expect((await rows()) === 2, `expected 2 alert rows, saw ${await rows()}`);
    await shot("dashboard-alerts");
  });

  await check("delete all removes them and offers an undo link", async () => {
    await Promise.all([page.waitForURL(`${base}/test/dashboard/`), page.click("#deleteallserveralerts")]);
    const message = await page.textContent("#messages");
    expect(/Successfully deleted 2 alerts \(undo\)/.test(message), `message: ${message}`);
    expect((await page.locator("#serverAlertRefresh-empty").count()) === 1, "alerts still shown");
    await shot("dashboard-deleted");
  });

  await check("following the undo link and confirming brings the alerts back", async () => {
    const link = page.locator("#messages a", { hasText: "undo" });
    const href = await link.getAttribute("href");
    expect(/^\/test\/serveralerts\/undo\/\?removalDate=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(href), `undo link ${href}`);
    await Promise.all([page.waitForURL(/\/test\/serveralerts\/undo\//), link.click()]);
    await shot("undo-confirm");
    await Promise.all([page.waitForURL(`${base}/test/dashboard/`), page.click("#confirm-button")]);
    expect((await rows()) === 2, `expected the 2 alerts back, saw ${await rows()}`);
    await shot("dashboard-restored");
  });

  await check("no page logged a console error", async () => {
    if (consoleErrors.length) fail("console", consoleErrors.join("\n"));
  });
} catch (e) {
  fail("browser test", e.stack || String(e));
} finally {
  if (browser) await browser.close();
  server.stop();
}
finish();
