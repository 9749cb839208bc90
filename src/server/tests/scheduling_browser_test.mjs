// Browser test of the scheduled server actions on a whole site as scripts/run-site lays it out:
// headless Chromium logs in, opens a recorder from the main menu and schedules a version update
// in its popup, finds the action in the upcoming actions list, edits it, removes it from its
// detail page (back to the list) and restores it; a removal reached from another site's page
// still returns to the list, and an action the executor has taken offers no edit but can still
// be removed. Screenshots of each page go under the given folder; no page may log a console
// error.
// Usage: node scheduling_browser_test.mjs <build folder> [screenshot folder]

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { check, expect, fail, finish, launchBrowser, startRunSite } from "../../../tests/browser/harness.mjs";

const build = process.argv[2];
if (!build) {
  console.error("usage: node scheduling_browser_test.mjs <build folder> [screenshot folder]");
  process.exit(2);
}
const shots = process.argv[3] || "server-scheduling-screenshots";
mkdirSync(shots, { recursive: true });
const PASSWORD = "Harbour#Lamp7";

const server = await startRunSite({
  build,
  adminPassword: PASSWORD,
  dirPrefix: "kn-scheduling-site-",
});
const { base, sql } = server;
const CONNECTED = 3;

let browser;
try {
  await server.ready;
  // A connected recorder of the root group on a known platform, with a version of the recorder
  // software for that platform in the catalogue: rows that refer to one another, in one go.
  sql(
    "BEGIN; INSERT INTO versioning_platform (name) VALUES ('Linux'); " +
      "INSERT INTO versioning_productversion (name, platform_id, product_id, obsolete, " +
      "downloadLink, md5Hash, recommended) VALUES ('24.1.2', (SELECT max(id) FROM " +
      "versioning_platform), 1, 0, 'http://updates.example/24.1.2', '', 1); " +
      "INSERT INTO server_server (address, port, name, serial, lastStatusUpdate, mac, slug, " +
      "connectionType_id, group_id, importer_id, serverStatus_id, ddnsStatus_id, " +
      "serverPlatform_id, hasSecondReviewer, liveStreaming, connectionHeartbeat, " +
      "failbackSupported, memoryTotal, processors, lastSaveOrUpdate, use_oauth) VALUES " +
      "('lobby.example', 80, 'Lobby NVR', '', '2027-01-01 00:00:00', '', 'lobby-nvr', 1, 1, 1, " +
      `${CONNECTED}, 1, (SELECT max(id) FROM versioning_platform), 0, 0, 30, 0, 1073741824, ` +
      "'[\"Xeon\"]', '2027-01-01 00:00:00', 0); COMMIT;",
  );
  const actionSlug = () =>
    sql(
      "SELECT a.slug FROM schedule_scheduledaction a JOIN server_serverscheduledupdate u " +
        "ON u.scheduledAction_id = a.id ORDER BY a.id DESC LIMIT 1",
    );
  const removed = (slug) =>
    sql(`SELECT removalDate IS NOT NULL FROM schedule_scheduledaction WHERE slug = '${slug}'`) === "1";

  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(`${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  const upcoming = `${base}/upcomingserveractionslist/`;
  let slug = "";

  await check("a version update is scheduled in the recorder's popup", async () => {
    await page.goto(`${base}/accounts/login/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    await Promise.all([page.waitForURL(`${base}/servers/`), page.click("#menu-servers")]);
    await Promise.all([
      page.waitForURL(`${base}/server/lobby-nvr/`),
      page.click('#list-table a[href="/server/lobby-nvr/"]'),
    ]);
    await page.click("#schedule-version-update");
    const popup = page.locator("#reveal-modal-content .scheduling-popup-form");
    await popup.waitFor();
    const choices = await popup.locator('select[name="version"] option').allInnerTexts();
    expect(choices.some((c) => c.includes("Recommended")), `choices: ${choices}`);
    await popup.locator('select[name="version"]').selectOption({ index: 0 });
    await shot("version-update-popup");
    await popup.locator("#schedule-submit").click();
    await page.locator("#reveal-modal-content .scheduling-done").waitFor();
    await shot("version-update-scheduled");
    slug = actionSlug();
    expect(slug !== "", "no action stored");
  });

  await check("the upcoming list shows it with its links", async () => {
    await page.reload();
    await Promise.all([page.waitForURL(upcoming), page.click("#menu-upcoming-server-actions")]);
    const row = page.locator("#upcoming-list tr", { hasText: "Lobby NVR" });
    await row.waitFor();
    expect((await row.innerText()).includes("24.1.2"), await row.innerText());
    expect((await row.locator(`a[title="Remove"][href="/remove-schedule/${slug}/"]`).count()) === 1, "no remove link");
    await shot("upcoming-list");
  });

  await check("the edit page stores the change and shows the detail page", async () => {
    await Promise.all([
      page.waitForURL(/\/editscheduledversionupdate\//),
      page.click(`#upcoming-list a[href^="/editscheduledversionupdate/${slug}"]`),
    ]);
    await page.waitForSelector("form");
    await shot("version-update-edit");
    await page.fill('textarea[name="additionalData"], input[name="additionalData"]', "after hours");
    await Promise.all([
      page.waitForURL(/\/scheduledupdate\//),
      page.click('main form button[type="submit"]'),
    ]);
    expect((await page.locator("#notes").innerText()).includes("after hours"), "notes not stored");
    await shot("version-update-detail");
  });

  await check("removal from the detail page returns to the list, and the undo restores it", async () => {
    await Promise.all([page.waitForURL(/\/remove-schedule\//), page.click("#remove")]);
    await shot("version-update-remove-confirm");
    await Promise.all([page.waitForURL(upcoming), page.click("#confirm-button")]);
    expect(removed(slug), "the action was not removed");
    await shot("upcoming-after-removal");
    const undo = page.locator("#messages a").first();
    await Promise.all([page.waitForURL(/undodelete/), undo.click()]);
    await Promise.all([page.waitForURL(/upcomingserveractionslist/), page.click("#confirm-button")]);
    expect(!removed(slug), "the action was not restored");
    await shot("upcoming-after-undo");
  });

  await check("a removal reached from another site's page returns to the list", async () => {
    await page.goto(`${base}/remove-schedule/${slug}/`, { referer: "http://evil.example/page" });
    await Promise.all([page.waitForURL(upcoming), page.click("#confirm-button")]);
    expect(removed(slug), "the action was not removed");
    await page.goto(`${base}/undodeleteversionupdate/${slug}/`);
    await Promise.all([page.waitForURL(/upcomingserveractionslist/), page.click("#confirm-button")]);
    expect(!removed(slug), "the action was not restored");
  });

  await check("an action the executor has taken offers no edit and can still be removed", async () => {
    sql(`UPDATE schedule_scheduledaction SET status_id = 3 WHERE slug = '${slug}'`);
    await page.goto(`${base}/scheduledupdate/${slug}/`);
    await page.waitForSelector("#remove");
    expect((await page.locator("#edit").count()) === 0, "an edit link is offered");
    await page.goto(`${base}/editscheduledversionupdate/${slug}`);
    await page.fill('textarea[name="additionalData"], input[name="additionalData"]', "too late");
    await page.click('main form button[type="submit"]');
    await page.waitForSelector("#form-errors");
    expect((await page.locator("#form-errors").innerText()).includes("cannot be modified"), "no refusal shown");
    expect(
      sql(`SELECT additionalData FROM schedule_scheduledaction WHERE slug = '${slug}'`) === "after hours",
      "the edit was stored",
    );
    await shot("version-update-edit-refused");
    await page.goto(`${base}/scheduledupdate/${slug}/`);
    await Promise.all([page.waitForURL(/\/remove-schedule\//), page.click("#remove")]);
    await Promise.all([page.waitForURL(upcoming), page.click("#confirm-button")]);
    expect(removed(slug), "the taken action was not removed");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
} catch (e) {
  fail("scheduling site", `${e.stack || e}\n${server.out()}`);
} finally {
  if (browser) await browser.close();
  await server.stop();
}
finish();
