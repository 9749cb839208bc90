// Browser test of the recorder pages on a whole site as scripts/run-site lays it out (installer,
// SQLite database, or with `postgresql` a fresh database on the test run's PostgreSQL server of
// KN_TEST_PG, web service and the services beside it): headless Chromium logs in, opens the
// recorder list from the main menu, filters it by address parameters, follows a row to the
// recorder's page (its health, cameras and events, the title bar it polls), follows a saved
// configuration to its page and edit form, and downloads the group's client server list.
// Screenshots of each page go under the given folder; no page may log a console error.
// Usage: node site_browser_test.mjs <build folder> [screenshot folder] [postgresql]
// Without KN_TEST_PG the PostgreSQL walk is skipped (exit status 77).

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { check, expect, fail, finish, launchBrowser, startRunSite } from "../../../tests/browser/harness.mjs";

const build = process.argv[2];
if (!build) {
  console.error("usage: node site_browser_test.mjs <build folder> [screenshot folder] [postgresql]");
  process.exit(2);
}
const postgres = process.argv[4] === "postgresql" ? process.env.KN_TEST_PG || "" : undefined;
if (postgres === "") {
  console.log("skipped: needs the test run's PostgreSQL server (KN_TEST_PG)");
  process.exit(77);
}
const shots = process.argv[3] || "server-site-screenshots";
mkdirSync(shots, { recursive: true });
const PASSWORD = "Harbour#Lamp7";

const server = await startRunSite({
  build,
  adminPassword: PASSWORD,
  dirPrefix: "kn-server-site-",
  postgres,
});
const { base, sql } = server;
// A live recorder of the root group, as the importer leaves one. The statements hold for both
// engines: camelCase names quoted, TRUE and FALSE for the boolean columns.
const addRecorder = (name, slug, address) => {
  const status = sql("SELECT id FROM server_serverstatus ORDER BY id LIMIT 1");
  sql(
    'INSERT INTO server_server (address, port, name, serial, "lastStatusUpdate", mac, slug, ' +
      '"connectionType_id", group_id, importer_id, "serverStatus_id", "ddnsStatus_id", ' +
      '"hasSecondReviewer", "liveStreaming", "connectionHeartbeat", "failbackSupported", ' +
      '"memoryTotal", processors, "lastSaveOrUpdate", use_oauth) VALUES ' +
      `('${address}', 80, '${name}', '', '2027-01-01 00:00:00', '', '${slug}', 1, 1, 1, ` +
      `${status}, 1, FALSE, FALSE, 30, FALSE, 1073741824, '["Xeon"]', '2027-01-01 00:00:00', ` +
      "FALSE)",
  );
  return sql(`SELECT id FROM server_server WHERE slug = '${slug}'`);
};

let browser;
try {
  await server.ready;
  const lobby = addRecorder("Lobby NVR", "lobby-nvr", "lobby.example");
  addRecorder("Dock NVR", "dock-nvr", "dock.example");
  // The file row and the configuration naming it in one transaction, as the importer stores
  // them: the roll-off running beside the test removes a file row no configuration names.
  sql(
    `BEGIN; INSERT INTO server_serverconfigmedia ("fileData") VALUES ('configs/lobby.settings'); ` +
      `INSERT INTO server_serverconfig (slug, "additionalData", date, "isCurrent", media_id, name, ` +
      `server_id, "autoSaved", "recurringSave") VALUES ('night-shift', 'notes', ` +
      "'2027-01-01 00:00:00', FALSE, (SELECT max(id) FROM server_serverconfigmedia), " +
      `'Night Shift', ${lobby}, FALSE, FALSE); COMMIT;`,
  );

  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(`${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });

  await check("the main menu leads to the recorder list", async () => {
    await page.goto(`${base}/accounts/login/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    await Promise.all([page.waitForURL(`${base}/servers/`), page.click("#menu-servers")]);
    await page.waitForSelector("#list-table");
    const text = await page.locator("#list-table").innerText();
    expect(text.includes("Lobby NVR") && text.includes("Dock NVR"), `rows: ${text}`);
    await shot("server-list");
  });

  await check("address parameters narrow the list", async () => {
    await page.goto(`${base}/servers/?name_filter=dock`);
    await page.waitForSelector("#list-table");
    const text = await page.locator("#list-table").innerText();
    expect(text.includes("Dock NVR") && !text.includes("Lobby NVR"), `rows: ${text}`);
    await shot("server-list-filtered");
  });

  await check("a row leads to the recorder's page with its tables", async () => {
    await page.goto(`${base}/servers/`);
    await Promise.all([
      page.waitForURL(`${base}/server/lobby-nvr/`),
      page.click('#list-table a[href="/server/lobby-nvr/"]'),
    ]);
    await page.waitForSelector("#server-health");
    expect((await page.locator("#memory-total").innerText()) === "1.00GB", "memory text");
    await page.waitForSelector("#camera-table");
    await page.waitForSelector("#server-events");
    await page.waitForSelector("#configs a:has-text('Night Shift')");
    await shot("server-detail");
  });

  await check("the title bar answers its JSON", async () => {
    const reply = await page.request.get(`${base}/servercontenttitlerefresh/lobby-nvr/`);
    expect(reply.status() === 200, `status ${reply.status()}`);
    const bar = await reply.json();
    expect(bar.servername === "Lobby NVR" && bar.serverid === Number(lobby), JSON.stringify(bar));
  });

  await check("a saved configuration leads to its page and edit form", async () => {
    await Promise.all([
      page.waitForURL(`${base}/serverconfig/night-shift/`),
      page.click("#configs a:has-text('Night Shift')"),
    ]);
    await page.waitForSelector("#config-links #server-link");
    await shot("serverconfig-detail");
    await Promise.all([page.waitForURL(/\/serverconfigedit\/night-shift/), page.click("#edit-config")]);
    await page.waitForSelector("form");
    await shot("serverconfig-edit");
  });

  await check("the group's client server list downloads", async () => {
    const reply = await page.request.get(`${base}/serverini/1/`);
    expect(reply.status() === 200, `status ${reply.status()}`);
    expect(/attachment; filename=".*\.ini"/.test(reply.headers()["content-disposition"] || ""),
      `disposition ${reply.headers()["content-disposition"]}`);
    expect((await reply.body()).length > 16, "an empty download");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
} catch (e) {
  fail("server site", `${e.stack || e}\n${server.out()}`);
} finally {
  if (browser) await browser.close();
  await server.stop();
}
finish();
