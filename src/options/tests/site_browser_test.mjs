// Browser test of this system's self-update on a whole site as scripts/run-site lays it out:
// headless Chromium logs in as the root administrator, goes from the main menu to the version
// page, schedules an update of this system from its popup, sees the System Update banner above
// the pages, unschedules the update through the banner's link (a confirmed POST) and brings it
// back through the message's undo link. Screenshots of each page go under the given folder; no
// page may log a console error.
// Usage: node site_browser_test.mjs <build folder> [screenshot folder]

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { check, expect, fail, finish, launchBrowser, startRunSite } from "../../../tests/browser/harness.mjs";

const build = process.argv[2];
if (!build) {
  console.error("usage: node site_browser_test.mjs <build folder> [screenshot folder]");
  process.exit(2);
}
const shots = process.argv[3] || "options-site-screenshots";
mkdirSync(shots, { recursive: true });
const PASSWORD = "Harbour#Lamp7";
const VERSION = "99.1.0.0";

const server = await startRunSite({
  build,
  adminPassword: PASSWORD,
  dirPrefix: "kn-options-site-",
});
const { base, sql } = server;

let browser;
try {
  await server.ready;
  // An installer of this system for this host's platform in the catalogue, as a manifest
  // refresh leaves it: the platform row and the version naming it in one transaction.
  sql(
    "BEGIN; INSERT INTO versioning_platform (name) SELECT 'Linux 64-bit' WHERE NOT EXISTS " +
      "(SELECT 1 FROM versioning_platform WHERE name = 'Linux 64-bit'); " +
      "INSERT INTO versioning_productversion (name, platform_id, product_id, obsolete, " +
      "downloadLink, md5Hash, recommended) VALUES " +
      `('${VERSION}', (SELECT min(id) FROM versioning_platform WHERE name = 'Linux 64-bit'), 5, ` +
      `0, 'https://dl.example/kestrane-${VERSION}.deb', '0123456789abcdef0123456789abcdef', 1); ` +
      "COMMIT;",
  );

  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(`${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  const popup = page.locator("#reveal-modal .scheduling-popup");
  const banners = page.locator("#system-banners .system-banner");
  const bannerText = async () => ((await banners.count()) ? (await banners.allTextContents()).join("\n") : "");

  await check("the main menu leads to the version page, which offers this system's update", async () => {
    await page.goto(`${base}/accounts/login/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    await Promise.all([page.waitForURL(`${base}/availableupdateslist/`), page.click("#menu-versions a")]);
    expect((await page.locator("#self-update").count()) === 1, "no update button");
    expect((await bannerText()) === "", `a banner before anything was scheduled: ${await bannerText()}`);
    await shot("versions");
  });

  await check("the popup schedules the recommended version and raises the banner", async () => {
    await page.click("#self-update");
    await popup.locator('select[name="version"]').waitFor();
    const choices = await popup.locator('select[name="version"] option').allTextContents();
    expect(choices.some((c) => c.includes(VERSION)), `choices: ${choices}`);
    await shot("popup");
    await popup.locator("#schedule-submit").click();
    const done = page.locator("#reveal-modal .scheduling-done");
    await done.waitFor();
    const text = await done.textContent();
    expect(text.startsWith("Self update scheduled to be applied on"), `answer: ${text}`);
    expect((await done.locator("a", { hasText: "unschedule" }).count()) === 1, "no unschedule link");
    await shot("popup-scheduled");
    await page.goto(`${base}/availableupdateslist/`);
    const shown = await bannerText();
    expect(shown.includes(`System Update (${VERSION}) on`) && shown.includes("Scheduled by:"), `banner: ${shown}`);
    await shot("banner");
    // The popup now refuses a second update.
    await page.click("#self-update");
    await popup.locator("#already-scheduled").waitFor();
    await page.keyboard.press("Escape");
  });

  let undo;
  await check("the banner's link unschedules the update after confirming", async () => {
    await page.goto(`${base}/availableupdateslist/`);
    await Promise.all([page.waitForURL(/\/unscheduleselfupdate\/[^/]+\/$/), banners.locator("a", { hasText: "unschedule" }).click()]);
    await page.locator("#confirm").waitFor();
    // Asking does not remove anything.
    expect(sql("SELECT count(*) FROM options_bannernotification") === "1", "the question removed the banner");
    await shot("unschedule-confirm");
    await Promise.all([page.waitForNavigation(), page.click("#confirm-button")]);
    const messages = await page.textContent("#messages");
    expect(messages.includes("undo"), `message: ${messages}`);
    expect((await bannerText()) === "", `banner left: ${await bannerText()}`);
    undo = await page.getAttribute("#messages a", "href");
    expect(/\/undodeleteselfupdate\/[^/]+\/$/.test(undo || ""), `undo link: ${undo}`);
    await shot("unscheduled");
  });

  await check("undo brings the update and its banner back", async () => {
    await Promise.all([page.waitForURL(`${base}${undo}`), page.click("#messages a")]);
    await page.locator("#confirm").waitFor();
    await Promise.all([page.waitForNavigation(), page.click("#confirm-button")]);
    await page.goto(`${base}/availableupdateslist/`);
    const shown = await bannerText();
    expect(shown.includes(`System Update (${VERSION}) on`), `banner: ${shown}`);
    expect(sql("SELECT count(*) FROM options_scheduledselfupdate WHERE removalDate IS NULL") === "1", "update not restored");
    await shot("restored");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
} catch (e) {
  fail("options site", `${e.stack || e}\n${server.out()}`);
} finally {
  if (browser) await browser.close();
  await server.stop();
}
finish();
