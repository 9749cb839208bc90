// Browser test of the desktop-client launch on a whole site as scripts/run-site lays it out:
// headless Chromium, presenting itself as a desktop browser, logs in, goes from the main menu to
// the dashboard, follows its launch link to the preparation page, whose popup shows the launch
// address (a one-time token in place of the session key, good for one descriptor only), saves
// the preference to launch directly there, and the next launch from the dashboard starts the
// descriptor's download at once. A live session key in a query string is no login. Screenshots
// of each step go under the given folder; no page may log a console error.
// Usage: node site_browser_test.mjs <build folder> [screenshot folder]

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { request } from "playwright-core";
import { check, expect, fail, finish, launchBrowser, startRunSite } from "../../../tests/browser/harness.mjs";

const build = process.argv[2];
if (!build) {
  console.error("usage: node site_browser_test.mjs <build folder> [screenshot folder]");
  process.exit(2);
}
const shots = process.argv[3] || "qlf-site-screenshots";
mkdirSync(shots, { recursive: true });
const PASSWORD = "Harbour#Lamp7";
// The launch is offered to personal computers' browsers only; headless Chromium names itself.
const DESKTOP_AGENT =
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

const server = await startRunSite({
  build,
  adminPassword: PASSWORD,
  dirPrefix: "kn-qlf-site-",
});
const { base } = server;

let browser;
let client;
try {
  await server.ready;
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, userAgent: DESKTOP_AGENT });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(`${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  // A client of its own, without the browser's cookies: what the desktop client sends.
  client = await request.newContext({ extraHTTPHeaders: { "User-Agent": DESKTOP_AGENT } });

  await check("the main menu leads to the dashboard, which offers the launch", async () => {
    await page.goto(`${base}/accounts/login/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    await page.goto(`${base}/accounts/password_change/`);
    await Promise.all([page.waitForURL(`${base}/`), page.click("#menu-dashboard")]);
    await page.waitForSelector("#server-table");
    const href = await page.locator("#launch-client").getAttribute("href");
    expect(href === `${base}/qlf/preparelaunchclient/`, `launch link ${href}`);
    expect((await page.locator("#menu-launch-client").count()) === 1, "no launch entry in the menu");
    await shot("dashboard");
  });

  let launchUrl = "";
  await check("the preparation page's popup shows a launch address without the session key", async () => {
    await Promise.all([page.waitForURL(`${base}/qlf/preparelaunchclient/`), page.click("#launch-client")]);
    launchUrl = await page.locator("#launch-client-url").inputValue();
    expect(launchUrl.startsWith(`${base}/qlf/launchclient/?sessionid=`), `launch address ${launchUrl}`);
    const session = (await context.cookies()).find((c) => c.name === "sessionid");
    expect(session && !launchUrl.includes(session.value), "the launch address carries the session key");
    expect((await page.locator("#launch-client-link").getAttribute("href")) === launchUrl, "link and address differ");
    await shot("launch-popup");
  });

  await check("the launch address gives one descriptor, then the login page", async () => {
    const first = await client.get(launchUrl, { maxRedirects: 0 });
    expect(first.status() === 200, `launch answered ${first.status()}`);
    expect(first.headers()["content-type"].startsWith("text/ini"), `type ${first.headers()["content-type"]}`);
    expect(first.headers()["content-disposition"].includes("QuorlenClient.qlf"), first.headers()["content-disposition"]);
    expect((await first.body()).length > 0, "empty descriptor");
    const again = await client.get(launchUrl, { maxRedirects: 0 });
    expect(again.status() === 302 && again.headers().location.includes("/accounts/login/"), `reuse answered ${again.status()}`);
  });

  await check("a live session key in a query string is sent to the login page", async () => {
    const session = (await context.cookies()).find((c) => c.name === "sessionid");
    expect(session, "no session cookie");
    const asCookie = await client.get(`${base}/`, { maxRedirects: 0, headers: { Cookie: `sessionid=${session.value}` } });
    expect(asCookie.status() === 200, `the session key as a cookie answered ${asCookie.status()}`);
    for (const path of ["/", "/qlf/launchclient/"]) {
      const r = await client.get(`${base}${path}?sessionid=${encodeURIComponent(session.value)}`, { maxRedirects: 0 });
      expect(r.status() === 302 && r.headers().location.includes("/accounts/login/"),
        `${path} with the key in its query answered ${r.status()} ${r.headers().location || ""}`);
    }
  });

  await check("the preference saved in the popup makes the next launch direct", async () => {
    await Promise.all([page.waitForURL(`${base}/`), page.click("#launch-preference button[type=submit]")]);
    await page.waitForSelector("#server-table");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#launch-client")]);
    expect(download.suggestedFilename() === "QuorlenClient.qlf", `downloaded ${download.suggestedFilename()}`);
    await page.waitForSelector("#launch-client-link");
    expect((await page.locator("#launch-client-url").count()) === 0, "the popup came again");
    await shot("launch-direct");
  });

  await check("asking again brings the popup back", async () => {
    await Promise.all([page.waitForURL(`${base}/`), page.click("#launch-preference button[type=submit]")]);
    await Promise.all([page.waitForURL(`${base}/qlf/preparelaunchclient/`), page.click("#launch-client")]);
    await page.waitForSelector("#launch-client-url");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
} catch (e) {
  fail("desktop-client launch", `${e.stack || e}\n${server.out()}`);
} finally {
  if (client) await client.dispose();
  if (browser) await browser.close();
  await server.stop();
}
finish();
