// The first look as a newcomer takes it: `KN_DEMO_RECORDERS=20 scripts/run` on a new site folder,
// then headless Chromium logs in as the administrator, finds the 20 simulated recorders with their
// states on the recorder list, and waits on the dashboard for the alerts of their events to arrive
// without a reload (the demo fleet's alarms open and close every 35 s, and its rule alerts the
// administrator). Prints how long each step took from the command's start; screenshots go to
// the given folder. Not part of the suite (it starts the whole site with its fleet).
// Usage: node tests/browser/first_look.mjs <screenshot folder> [recorders]
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, expect, finish, launchBrowser } from "./harness.mjs";

const shots = process.argv[2] || "first-look-screenshots";
const recorders = Number(process.argv[3] || 20);
mkdirSync(shots, { recursive: true });
const PASSWORD = "Harbour#Lamp7";
const port = await new Promise((resolve) => {
  const s = createServer();
  s.listen(0, "127.0.0.1", () => {
    const p = s.address().port;
    s.close(() => resolve(p));
  });
});
const site = mkdtempSync(join(tmpdir(), "kn-first-look-"));
const started = Date.now();
const since = () => `${((Date.now() - started) / 1000).toFixed(1)} s`;
const child = spawn("scripts/run", [], {
  detached: true,
  stdio: ["ignore", "pipe", "pipe"],
  env: {
    ...process.env,
    KN_SITE_DIR: site,
    KN_HTTP_PORT: String(port),
    KN_DEMO_RECORDERS: String(recorders),
    _KN_ADMIN_USER: "admin",
    _KN_ADMIN_PASSWORD: PASSWORD,
  },
});
let out = "";
const listening = new Promise((resolve, reject) => {
  const onData = (d) => {
    out += d.toString();
    if (/Kestrane is listening/.test(out)) resolve();
  };
  child.stdout.on("data", onData);
  child.stderr.on("data", onData);
  child.on("exit", (code) => reject(new Error(`scripts/run exited with ${code}:\n${out}`)));
});
const base = `http://127.0.0.1:${port}`;
let browser;
try {
  await listening;
  console.log(`listening after ${since()}`);
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(`${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => errors.push(`${page.url()}: ${e.message}`));
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });

  await check("the administrator logs in and lands on the dashboard", async () => {
    await page.goto(`${base}/accounts/login/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    await page.waitForSelector("#server-table");
    console.log(`dashboard after ${since()}`);
    await shot("dashboard");
  });

  await check(`the recorder list shows the ${recorders} simulated recorders with their states`, async () => {
    // As a user would: a page size that holds them all, chosen in the list's own form.
    await page.goto(`${base}/servers/`);
    await page.click("text=Columns and filters");
    await page.selectOption('form#preferences select[name="results_per_page"]', recorders > 50 ? "100" : recorders > 25 ? "50" : "25");
    await Promise.all([page.waitForLoadState("load"), page.click('form#preferences button[type="submit"]')]);
    let rows = 0;
    for (let i = 0; i < 60 && rows < recorders; i++) {
      if (i) {
        await page.waitForTimeout(1000);
        await page.goto(`${base}/servers/`);
      }
      rows = await page.locator("table tbody tr:has-text('SIM-'):has-text('Connected')").count();
    }
    expect(rows >= recorders, `only ${rows} recorders listed as Connected`);
    console.log(`${rows} recorders listed as Connected after ${since()}`);
    await shot("servers");
  });

  await check("alerts of the recorders' events arrive on the dashboard without a reload", async () => {
    await page.goto(`${base}/`);
    await page.waitForSelector("#server-table");
    const alerts = () => page.locator("#server-alerts table tbody tr").count();
    const before = await alerts();
    await page.waitForFunction(
      (n) => document.querySelectorAll("#server-alerts table tbody tr").length !== n,
      before,
      { timeout: 120000 },
    );
    console.log(`server alerts went from ${before} to ${await alerts()} by themselves after ${since()}`);
    await shot("dashboard-later");
  });
  expect(errors.length === 0, `console errors:\n${errors.join("\n")}`);
} finally {
  if (browser) await browser.close();
  try { process.kill(-child.pid, "SIGTERM"); } catch { /* gone */ }
}
finish();
