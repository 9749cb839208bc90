// Browser test of the dashboard on a whole site as scripts/run-site lays it out (installer,
// SQLite database, web service and the services beside it): headless Chromium logs in and lands
// on the dashboard, a recorder added in the database appears in the recorder table by polling
// without a reload, the alert chart switch is remembered on the next visit, and the gateway
// partial swaps itself in place. Screenshots of each step go under the given folder; no page may
// log a console error.
// Usage: node site_browser_test.mjs <build folder> [screenshot folder]

import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { check, expect, fail, finish, launchBrowser, startRunSite } from "../../../tests/browser/harness.mjs";

const build = process.argv[2];
if (!build) {
  console.error("usage: node site_browser_test.mjs <build folder> [screenshot folder]");
  process.exit(2);
}
const shots = process.argv[3] || "dashboard-site-screenshots";
mkdirSync(shots, { recursive: true });
const PASSWORD = "Harbour#Lamp7";

const server = await startRunSite({
  build,
  env: {
    // The tables poll every second, so that the test waits for a poll, not for the default.
    _KN_DASHBOARD_REFRESH_SECONDS: "1",
  },
  adminPassword: PASSWORD,
  dirPrefix: "kn-dashboard-site-",
});
const { base, db } = server;
const sql = (q) => execFileSync("sqlite3", [db, q]).toString().trim();
let browser;
try {
  await server.ready;
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(`${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });

  await check("logging in lands on the dashboard, with its menu entry", async () => {
    await page.goto(`${base}/accounts/login/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    await page.waitForSelector("#server-table");
    expect((await page.locator("#menu-dashboard").count()) === 1, "no dashboard menu entry");
    expect((await page.locator("#health-status").count()) === 1, "no health header");
    await shot("dashboard");
  });

  await check("a recorder added in the database appears by polling, without a reload", async () => {
    const status = sql("SELECT id FROM server_serverstatus ORDER BY id LIMIT 1");
    sql(
      "INSERT INTO server_server (address, port, name, serial, lastStatusUpdate, mac, slug, " +
        "connectionType_id, group_id, importer_id, serverStatus_id, ddnsStatus_id, " +
        "hasSecondReviewer, liveStreaming, connectionHeartbeat, failbackSupported, memoryTotal, " +
        "processors, lastSaveOrUpdate, use_oauth) VALUES ('polled.example', 80, 'Polled NVR', " +
        `'', '2027-01-01 00:00:00', '', 'polled-nvr', 1, 1, 1, ${status}, 1, 0, 0, 30, 0, 0, ` +
        "'{}', '2027-01-01 00:00:00', 0)",
    );
    await page.waitForSelector("#server-table .server-name:has-text('Polled NVR')", { timeout: 20000 });
    await shot("dashboard-polled");
  });

  await check("the alert chart switch is remembered on the next visit", async () => {
    await page.click("#server-alerts-chart");
    await page.waitForSelector("#server-alerts-chart.active");
    await page.goto(`${base}/`);
    await page.waitForSelector("#server-alerts-chart.active");
    await shot("dashboard-chart");
    await page.click("#server-alerts-list");
    await page.waitForSelector("#server-alerts-list.active");
    await page.goto(`${base}/`);
    await page.waitForSelector("#server-alerts-list.active");
  });

  await check("the gateway partial swaps itself in place", async () => {
    await page.evaluate(() => {
      const holder = document.createElement("div");
      holder.id = "gateway-holder";
      document.querySelector("#dashboard").appendChild(holder);
      window.htmx.ajax("GET", "/webservicerefresh/", { target: "#gateway-holder", swap: "innerHTML" });
    });
    await page.waitForSelector("#gateway-holder #webservice-table");
    const polls = await page.locator("#webservice-table").getAttribute("hx-get");
    expect(polls.startsWith("/webservicerefresh/"), `polls ${polls}`);
    await shot("dashboard-gateways");
  });

  await check("the brand link to the start page leads to the dashboard", async () => {
    await page.goto(`${base}/accounts/password_change/`);
    await Promise.all([page.waitForURL(`${base}/`), page.click(".navbar-brand a")]);
    await page.waitForSelector("#server-table");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
} catch (e) {
  fail("dashboard site", `${e.stack || e}\n${server.out()}`);
} finally {
  if (browser) await browser.close();
  await server.stop();
}
finish();
