// Browser test of the scheduled maintenance, password strengthening and gateway update pages on a
// whole site as scripts/run-site lays it out: headless Chromium logs in, goes from the main menu
// to a gateway's page and schedules a version update in its popup, to a recorder's page and
// schedules a maintenance change and a move to enhanced authentication (the administrator's
// password asked again) in theirs, finds each in its upcoming list reached from the main menu,
// and finds the failover log and upcoming actions resources in the API document. Screenshots of
// each page go under the given folder; no page may log a console error.
// Usage: node maintenance_site_browser_test.mjs <build folder> [screenshot folder]

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { check, expect, fail, finish, launchBrowser, startRunSite } from "../../../tests/browser/harness.mjs";

const build = process.argv[2];
if (!build) {
  console.error("usage: node maintenance_site_browser_test.mjs <build folder> [screenshot folder]");
  process.exit(2);
}
const shots = process.argv[3] || "maintenance-site-screenshots";
mkdirSync(shots, { recursive: true });
const PASSWORD = "Harbour#Lamp7";

const server = await startRunSite({
  build,
  adminPassword: PASSWORD,
  dirPrefix: "kn-maintenance-site-",
});
const { base, sql } = server;

let browser;
try {
  await server.ready;
  // A running gateway on Windows at 22.3.105.1 with a newer version to offer, and a live
  // recorder of the root group using it, as the importer leaves one, with the administrator as a
  // Full Admin of that group. Each in one transaction, so that no service sees half of it.
  sql(
    "BEGIN; INSERT INTO versioning_platform (name) VALUES ('windows'); " +
      "INSERT INTO versioning_productversion (name, platform_id, product_id, downloadLink, " +
      "recommended, obsolete, md5Hash) SELECT v, (SELECT max(id) FROM versioning_platform), 2, " +
      "'https://downloads.example/web-' || v || '.exe', 0, 0, '' FROM (SELECT '22.3.105.1' AS v UNION ALL " +
      "SELECT '24.2.0.5'); " +
      "INSERT INTO webservice_webservice (address, slug, webserviceStatus_id, additionalData) " +
      "VALUES ('https://harbour-gw.example', 'harbour-gw', 1, ''); " +
      "INSERT INTO webservice_webserviceproduct (webservice_id, productVersion_id) VALUES " +
      "((SELECT max(id) FROM webservice_webservice), (SELECT id FROM versioning_productversion " +
      "WHERE name = '22.3.105.1')); COMMIT;",
  );

  const status = sql("SELECT id FROM server_serverstatus ORDER BY id LIMIT 1");
  sql(
    "BEGIN; INSERT INTO server_server (address, port, name, serial, lastStatusUpdate, mac, slug, " +
      "connectionType_id, group_id, importer_id, serverStatus_id, ddnsStatus_id, " +
      "hasSecondReviewer, liveStreaming, connectionHeartbeat, failbackSupported, memoryTotal, " +
      "processors, lastSaveOrUpdate, use_oauth, enhancedAuth, webservice_id) VALUES " +
      "('lobby.example', 80, 'Lobby NVR', '', '2027-01-01 00:00:00', '', 'lobby-nvr', 1, 1, 1, " +
      `${status}, 1, 0, 0, 30, 0, 1073741824, '["Xeon"]', '2027-01-01 00:00:00', 0, 0, ` +
      "(SELECT id FROM webservice_webservice WHERE slug = 'harbour-gw')); " +
      "DELETE FROM organization_membership WHERE group_id = 1 AND user_id = " +
      "(SELECT id FROM organization_enterpriseuser WHERE username = 'admin'); " +
      "INSERT INTO organization_membership (user_id, group_id, userRole_id, propagate) SELECT id, " +
      "1, (SELECT id FROM server_userrole WHERE name = 'Full Admin'), 1 FROM " +
      "organization_enterpriseuser WHERE username = 'admin'; COMMIT;",
  );
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(`${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  page.on("response", (r) => { if (r.status() >= 400) consoleErrors.push(`${r.status()} ${r.url()}`); });
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  const popup = page.locator("#reveal-modal .scheduling-popup");
  const done = page.locator("#reveal-modal .scheduling-done");
  const menu = async (id, url) => {
    await Promise.all([page.waitForURL(url), page.click(`#${id} a, a#${id}`)]);
  };

  await check("a gateway update is scheduled from the gateway's page", async () => {
    await page.goto(`${base}/accounts/login/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    // The gateway is not reachable from here: the web worker's health pass would call it
    // disconnected within its minute, so it is running again right before its page is read.
    sql("UPDATE webservice_webservice SET webserviceStatus_id = 1 WHERE slug = 'harbour-gw'");
    await menu("menu-webservices", `${base}/webservice/list/`);
    await Promise.all([page.waitForURL(/\/webservice\/detail\//), page.click("#list-table tbody tr[data-pk] td:first-child a")]);
    await shot("gateway-page");
    await page.click("#schedule-update");
    await popup.waitFor();
    const options = await popup.locator('select[name="version"] option').allTextContents();
    expect(options.some((o) => o.includes("24.2.0.5")) && !options.some((o) => o.includes("22.3.105.1")), `choices: ${options}`);
    await popup.locator('select[name="version"]').selectOption({ label: "24.2.0.5" });
    await shot("gateway-update-popup");
    await popup.locator("#schedule-submit").click();
    await done.waitFor();
    const text = await done.textContent();
    expect(text.includes("Version update scheduled to be applied on"), `reply: ${text}`);
    await shot("gateway-update-scheduled");
  });

  await check("the update is in the upcoming gateway updates", async () => {
    await page.goto(`${base}/`);
    await menu("menu-upcoming-webservice-actions", /\/upcomingwebserviceactionslist\//);
    await page.waitForSelector("#list-table");
    const text = await page.locator("#list-table").innerText();
    expect(text.includes("https://harbour-gw.example") && text.includes("24.2.0.5"), `rows: ${text}`);
    await shot("upcoming-gateway-updates");
  });

  await check("a maintenance change is scheduled from the recorder's page", async () => {
    await page.goto(`${base}/`);
    await menu("menu-servers", `${base}/servers/`);
    await Promise.all([page.waitForURL(`${base}/server/lobby-nvr/`), page.click('#list-table a[href="/server/lobby-nvr/"]')]);
    await shot("server-page");
    await page.click("#schedule-maintenance");
    await popup.waitFor();
    await shot("maintenance-popup");
    // A day ahead, so that the change still waits when the recorder's page is read again: the
    // popup offers the current minute, which the site would carry out at once.
    const field = popup.locator('input[name="scheduledTime"]');
    const offered = await field.inputValue();
    const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}) ([AP]M)$/.exec(offered);
    expect(m !== null, `offered time: ${offered}`);
    const at = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3] + 1));
    const day = at.toISOString().slice(0, 10);
    await field.fill(`${day} ${m[4]}:${m[5]} ${m[6]}`);
    await popup.locator("#schedule-submit").click();
    await done.waitFor();
    const text = await done.textContent();
    expect(text.includes("Lobby NVR will be set to maintenance mode on"), `reply: ${text}`);
    await shot("maintenance-scheduled");
  });

  await check("a wrong password is refused beside its field, the right one schedules the move", async () => {
    await page.goto(`${base}/server/lobby-nvr/`);
    // The recorder's page names the waiting maintenance change with its time.
    const next = await page.locator("#next-scheduled").innerText();
    expect(/Maintenance\s+[A-Z][a-z]{2} \d{1,2}, \d{4}, \d{2}:\d{2} [AP]M/.test(next), `scheduled: ${next}`);
    await page.click("#schedule-enhanced-auth");
    await popup.waitFor();
    await popup.locator('input[name="admin_password"]').fill("not-the-password");
    await popup.locator("#schedule-submit").click();
    await popup.locator(".invalid-feedback").first().waitFor();
    const errors = await popup.textContent();
    expect(errors.includes("Invalid password"), `popup: ${errors}`);
    expect((await popup.locator('input[name="admin_password"]').inputValue()) === "", "the password was shown again");
    await shot("enhanced-auth-refused");
    await popup.locator('input[name="admin_password"]').fill(PASSWORD);
    await popup.locator("#schedule-submit").click();
    await done.waitFor();
    const text = await done.textContent();
    expect(text.includes("Password strengthening on Lobby NVR will be enhanced on"), `reply: ${text}`);
    await shot("enhanced-auth-scheduled");
  });

  await check("both are in the upcoming actions", async () => {
    await page.goto(`${base}/`);
    await menu("menu-upcoming-server-actions", /\/upcomingserveractionslist\//);
    await page.waitForSelector("#list-table");
    const text = await page.locator("#list-table").innerText();
    expect(text.includes("Lobby NVR"), `rows: ${text}`);
    expect(/maintenance/i.test(text) && /(enhanced|password)/i.test(text), `rows: ${text}`);
    await shot("upcoming-server-actions");
  });

  await check("the API document shows the three resources", async () => {
    // The viewer draws the sections near the view only: each resource's section is reached by
    // its link, as a reader following one would.
    const resources = [
      ["servers-failovers", "/api/servers/failovers/"],
      ["servers-schedules", "/api/servers/schedules/"],
      ["servers-schedules.types", "/api/servers/schedules/types/"],
    ];
    for (const [tag, path] of resources) {
      await page.goto(`${base}/api/docs/#/${tag}`);
      const entry = page.locator(`.opblock-summary-path[data-path="${path}"]`).first();
      await entry.waitFor({ timeout: 15000 }).catch(() => { throw new Error(`${path} missing`); });
      await entry.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, `api-docs-${tag}.png`) });
    }
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
} catch (e) {
  fail("maintenance site", `${e.stack || e}\n${server.out()}`);
} finally {
  if (browser) await browser.close();
  await server.stop();
}
finish();
