// Browser test of the recorder pages on a whole site as scripts/run-site lays it out (installer,
// SQLite database, or with `postgresql` a fresh database on the test run's PostgreSQL server of
// KN_TEST_PG, web service and the services beside it): headless Chromium logs in, opens the
// recorder list from the main menu, filters it by stored preferences and address parameters,
// sorts it by version numbers, downloads both CSV files, follows a row to the recorder's page
// (its health, cameras and events, the title bar it polls), follows a saved configuration to its
// page, edit form and archive, asks for installers without logging in, downloads the group's
// client server list, removes a gateway's last recorder and undoes it, and has a removal fail
// from a page whose Referer is a whole address.
// Screenshots of each page go under the given folder; no page may log a console error.
// Usage: node site_browser_test.mjs <build folder> [screenshot folder] [postgresql]
// Without KN_TEST_PG the PostgreSQL walk is skipped (exit status 77).

import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import http from "node:http";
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
const addRecorder = (name, slug, address, { memory = 1073741824, webservice = "NULL" } = {}) => {
  const status = sql("SELECT id FROM server_serverstatus ORDER BY id LIMIT 1");
  sql(
    'INSERT INTO server_server (address, port, name, serial, "lastStatusUpdate", mac, slug, ' +
      '"connectionType_id", group_id, importer_id, "serverStatus_id", "ddnsStatus_id", ' +
      '"hasSecondReviewer", "liveStreaming", "connectionHeartbeat", "failbackSupported", ' +
      '"memoryTotal", processors, "lastSaveOrUpdate", use_oauth, webservice_id) VALUES ' +
      `('${address}', 80, '${name}', '', '2027-01-01 00:00:00', '', '${slug}', 1, 1, 1, ` +
      `${status}, 1, FALSE, FALSE, 30, FALSE, ${memory}, '["Xeon"]', '2027-01-01 00:00:00', ` +
      `FALSE, ${webservice})`,
  );
  return sql(`SELECT id FROM server_server WHERE slug = '${slug}'`);
};

let browser;
try {
  await server.ready;
  const lobby = addRecorder("Lobby NVR", "lobby-nvr", "lobby.example");
  const dock = addRecorder("Dock NVR", "dock-nvr", "dock.example");
  // A gateway that only "Yard NVR" uses, and a memory size one byte short of a gibibyte.
  sql(
    "INSERT INTO webservice_webservice (slug, address, \"webserviceStatus_id\", \"additionalData\") " +
      "VALUES ('yard-gateway', 'yard-gateway.example', 1, '')",
  );
  const gateway = sql("SELECT id FROM webservice_webservice WHERE slug = 'yard-gateway'");
  addRecorder("Yard NVR", "yard-nvr", "yard.example", { memory: 1073741823, webservice: gateway });
  // Recorder software versions whose text order is the reverse of their numeric order.
  sql("INSERT INTO versioning_platform (name) VALUES ('Linux')");
  const version = (name) => {
    sql(
      'INSERT INTO versioning_productversion (name, platform_id, product_id, obsolete, "downloadLink", ' +
        `"md5Hash", recommended) VALUES ('${name}', (SELECT max(id) FROM versioning_platform), 1, 0, '', '', 0)`,
    );
    return sql(`SELECT id FROM versioning_productversion WHERE name = '${name}'`);
  };
  sql(`INSERT INTO server_serverproduct ("productVersion_id", server_id) VALUES (${version("10.2.0.1")}, ${lobby})`);
  sql(`INSERT INTO server_serverproduct ("productVersion_id", server_id) VALUES (${version("9.12.0.1")}, ${dock})`);
  // Two gateways of those versions, each used by a recorder.
  for (const [slug, name] of [["ten-gateway", "10.2.0.1"], ["nine-gateway", "9.12.0.1"]]) {
    sql(
      "INSERT INTO webservice_webservice (slug, address, \"webserviceStatus_id\", \"additionalData\") " +
        `VALUES ('${slug}', 'https://${slug}.example', 1, '')`,
    );
    const id = sql(`SELECT id FROM webservice_webservice WHERE slug = '${slug}'`);
    sql(`INSERT INTO webservice_webserviceproduct (webservice_id, "productVersion_id") VALUES (${id}, (SELECT id FROM versioning_productversion WHERE name = '${name}'))`);
    addRecorder(`${slug} NVR`, `${slug}-nvr`, `${slug}-nvr.example`, { webservice: id });
  }
  // Host names with and without a scheme, each row and its link in one transaction: the dynamic
  // DNS worker beside the test removes a host row no recorder links to.
  for (const [domain, recorder] of [["lobby.example.net", lobby], ["https://dock.example.net", dock]]) {
    sql(
      `BEGIN; INSERT INTO django_site (domain, name) VALUES ('${domain}', '${domain}'); ` +
        `UPDATE server_server SET hostname_id = (SELECT id FROM django_site WHERE domain = '${domain}') ` +
        `WHERE id = ${recorder}; COMMIT;`,
    );
  }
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

  await check("a stored filter applies until the address names one", async () => {
    await page.goto(`${base}/servers/`);
    await page.click("details summary");
    await page.fill('#preferences input[name="name_filter"]', "dock");
    await Promise.all([page.waitForURL(/\/servers\//), page.click("#apply-preferences")]);
    await page.goto(`${base}/servers/`);
    let text = await page.locator("#list-table").innerText();
    expect(text.includes("Dock NVR") && !text.includes("Lobby NVR"), `stored filter: ${text}`);
    await page.goto(`${base}/servers/?name_filter=lobby`);
    text = await page.locator("#list-table").innerText();
    expect(text.includes("Lobby NVR") && !text.includes("Dock NVR"), `address filter: ${text}`);
    await page.goto(`${base}/servers/`);
    await page.click("details summary");
    await page.fill('#preferences input[name="name_filter"]', "");
    await Promise.all([page.waitForURL(/\/servers\//), page.click("#apply-preferences")]);
    await page.goto(`${base}/servers/`);
    text = await page.locator("#list-table").innerText();
    expect(text.includes("Dock NVR") && text.includes("Lobby NVR") && text.includes("Yard NVR"), `cleared: ${text}`);
  });

  await check("versions sort by their numbers: 9.12.0.1 before 10.2.0.1", async () => {
    for (const [sort, first, second] of [["productVersions_name", "Dock NVR", "Lobby NVR"], ["-productVersions_name", "Lobby NVR", "Dock NVR"]]) {
      await page.goto(`${base}/servers/?sort=${sort}`);
      const text = await page.locator("#list-table tbody").innerText();
      expect(text.indexOf(first) >= 0 && text.indexOf(first) < text.indexOf(second), `${sort}: ${text}`);
    }
    await shot("server-list-by-version");
    // The gateway list by the same numbers.
    for (const [sort, first, second] of [["productVersions_name", "nine-gateway", "ten-gateway"], ["-productVersions_name", "ten-gateway", "nine-gateway"]]) {
      await page.goto(`${base}/webservice/list/?sort=${sort}&address_filter=gateway.example`);
      const text = await page.locator("#list-table tbody").innerText();
      expect(text.indexOf(first) >= 0 && text.indexOf(first) < text.indexOf(second), `gateways ${sort}: ${text}`);
    }
    await shot("gateway-list-by-version");
    // The version list, newest first by default.
    await page.goto(`${base}/availableupdateslist/`);
    const versions = await page.locator("#list-table tbody").innerText();
    expect(versions.indexOf("10.2.0.1") >= 0 && versions.indexOf("10.2.0.1") < versions.indexOf("9.12.0.1"), `versions: ${versions}`);
    await shot("version-list");
  });

  await check("the CSV files with and without the status column", async () => {
    await page.goto(`${base}/servers/`);
    const heads = {};
    for (const id of ["export", "export-no-status"]) {
      const href = await page.getAttribute(`#${id}`, "href");
      const csv = await page.request.get(`${base}/servers/${href}`);
      expect(csv.ok(), `${id}: status ${csv.status()}`);
      const lines = (await csv.text()).split("\r\n");
      heads[id] = lines[0].split(",");
      expect(lines.some((l) => l.includes("Lobby NVR")), `${id}: ${lines.slice(0, 3)}`);
    }
    expect(heads.export[0] === "health status" && heads.export.length === heads["export-no-status"].length + 1, `with: ${heads.export}`);
    expect(!heads["export-no-status"].includes("health status") && heads["export-no-status"][0] === "server name", `without: ${heads["export-no-status"]}`);
  });

  await check("a row leads to the recorder's page with its tables", async () => {
    await page.goto(`${base}/servers/`);
    await Promise.all([
      page.waitForURL(`${base}/server/lobby-nvr/`),
      page.click('#list-table a[href="/server/lobby-nvr/"]'),
    ]);
    await page.waitForSelector("#server-health");
    expect((await page.locator("#memory-total").innerText()) === "1.00GB", "memory text");
    expect((await page.getAttribute("#hostname-link", "href")) === "http://lobby.example.net", "a host name without a scheme");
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

  await check("a saved configuration downloads as an archive once its file is there", async () => {
    await page.goto(`${base}/serverconfig/night-shift/`);
    // The browser's Referer is a whole address: the failure goes to the recorder list.
    await Promise.all([page.waitForURL(`${base}/servers/`), page.click("#download-config")]);
    expect((await page.content()).includes("Could not find saved configuration file to download"), "no missing-file message");
    await shot("serverconfig-missing-file");
    await page.goto(`${base}/serverconfig/night-shift/`);
    mkdirSync(join(server.site, "media", "configs"), { recursive: true });
    writeFileSync(join(server.site, "media", "configs", "lobby.settings"), "[settings]\nnight=1\n");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download-config")]);
    expect(download.suggestedFilename() === "lobby_nvr_night_shift.config", `named ${download.suggestedFilename()}`);
    const saved = join(server.site, "download.zip");
    await download.saveAs(saved);
    const listing = execFileSync("unzip", ["-l", saved]).toString();
    expect(listing.includes("Lobby NVR_Night Shift.settings"), listing);
  });

  await check("installers: a folder name is not found, the client manifest needs no login", async () => {
    mkdirSync(join(server.site, "media", "installers"), { recursive: true });
    writeFileSync(join(server.site, "media", "installers", "zqFileInfo.txt"), "client 10.2.0.1\n");
    // Sent as written: a browser would fold the dots away before asking.
    const raw = (path) => new Promise((resolve, reject) => {
      http.get({ host: "127.0.0.1", port: server.port, path }, (res) => {
        let body = "";
        res.on("data", (d) => { body += d; });
        res.on("end", () => resolve({ status: res.statusCode, body }));
      }).on("error", reject);
    });
    const dots = await raw("/servers/installers/../");
    expect(dots.status === 200 && dots.body === "File .. not found", `..: ${dots.status} ${dots.body}`);
    const manifest = await raw("/servers/installers/zqFileInfo.txt");
    expect(manifest.status === 200 && manifest.body === "client 10.2.0.1\n", `manifest: ${manifest.status} ${manifest.body}`);
  });

  await check("the group's client server list downloads", async () => {
    const reply = await page.request.get(`${base}/serverini/1/`);
    expect(reply.status() === 200, `status ${reply.status()}`);
    expect(/attachment; filename=".*\.ini"/.test(reply.headers()["content-disposition"] || ""),
      `disposition ${reply.headers()["content-disposition"]}`);
    expect((await reply.body()).length > 16, "an empty download");
    expect((await page.request.get(`${base}/serverini/987654/`)).status() === 404, "an unknown group");
  });

  await check("a host name with a scheme links as it is", async () => {
    await page.goto(`${base}/server/dock-nvr/`);
    expect((await page.getAttribute("#hostname-link", "href")) === "https://dock.example.net", "a host name with a scheme");
  });

  await check("the recorder page's memory text and removing a gateway's last recorder with its undo", async () => {
    await page.goto(`${base}/server/yard-nvr/`);
    expect((await page.locator("#memory-total").innerText()) === "1024.00MB", `memory ${await page.locator("#memory-total").innerText()}`);
    await Promise.all([page.waitForURL(/\/remove-server\/yard-nvr\//), page.click("#remove-server")]);
    await shot("server-remove-confirm");
    await Promise.all([page.waitForURL(`${base}/servers/`), page.click("#confirm-button")]);
    expect(!(await page.locator("#list-table").innerText()).includes("Yard NVR"), "still listed");
    expect(sql("SELECT count(*) FROM webservice_webservice WHERE slug = 'yard-gateway' AND \"removalDate\" IS NOT NULL") === "1", "gateway kept");
    await shot("server-removed");
    await Promise.all([page.waitForURL(/\/undodeleteserver\//), page.click('a:text-is("undo")')]);
    await Promise.all([page.waitForURL(`${base}/server/yard-nvr/`), page.click("#confirm-button")]);
    expect(sql("SELECT count(*) FROM server_server WHERE slug = 'yard-nvr' AND \"removalDate\" IS NULL") === "1", "recorder not restored");
    expect(sql("SELECT count(*) FROM webservice_webservice WHERE slug = 'yard-gateway' AND \"removalDate\" IS NULL") === "1", "gateway not restored");
  });

  await check("a failed removal asked from an absolute address returns to the list", async () => {
    await page.goto(`${base}/remove-server/lobby-nvr/`);
    const token = await page.getAttribute('#confirm input[name="csrfmiddlewaretoken"]', "value");
    const reply = await page.request.post(`${base}/remove-server/no-such-recorder/`, {
      form: { csrfmiddlewaretoken: token },
      headers: { Referer: `${base}/server/lobby-nvr/` },
      maxRedirects: 0,
    });
    expect(reply.status() === 302 && reply.headers().location === "/servers/", `went to ${reply.status()} ${reply.headers().location}`);
    await page.goto(`${base}/servers/`);
    expect((await page.content()).includes("Failed to delete the server."), "no failure message");
    expect((await page.locator("#list-table").innerText()).includes("Lobby NVR"), "the recorder went");
  });

  await check("failover-group cells, and a bulk delete that keeps failover members, warns and is undone", async () => {
    const spare = addRecorder("North Spare", "north-spare", "north-spare.example");
    const guarded = addRecorder("North Guarded", "north-guarded", "north-guarded.example");
    sql(
      "INSERT INTO webservice_webservice (slug, address, \"webserviceStatus_id\", \"additionalData\") " +
        "VALUES ('north-gateway', 'north-gateway.example', 1, '')",
    );
    const northGateway = sql("SELECT id FROM webservice_webservice WHERE slug = 'north-gateway'");
    addRecorder("North Loose", "north-loose", "north-loose.example", { webservice: northGateway });
    sql(
      'INSERT INTO failover_failovergroup (slug, name, "timeoutInSeconds", "failbackOptions_id") ' +
        "VALUES ('north-pair', 'North Pair', 30, (SELECT min(id) FROM failover_failbackoptions))",
    );
    const group = sql("SELECT id FROM failover_failovergroup WHERE slug = 'north-pair'");
    sql(`INSERT INTO failover_failovergroupspare (server_id, "failoverGroup_id", priority) VALUES (${spare}, ${group}, 1)`);
    sql(
      'INSERT INTO failover_failovergroupserver ("failoverGroup_id", priority, "failedOver", server_id) ' +
        `VALUES (${group}, 1, FALSE, ${guarded})`,
    );
    await page.goto(`${base}/servers/?name_filter=north&show_name=on&show_failovergroupName=on`);
    const cells = Object.fromEntries(
      (await page.locator("#list-table tbody tr").allInnerTexts()).map((t) => {
        const [name, ...rest] = t.split("\t").map((c) => c.trim());
        return [name, rest.join(" ")];
      }),
    );
    expect(cells["North Spare"] === "North Pair" && cells["North Guarded"] === "North Pair" && cells["North Loose"] === "", `cells: ${JSON.stringify(cells)}`);
    await shot("server-list-failover-groups");
    await Promise.all([page.waitForURL(/\/bulkremoveservers\//), page.click("#bulk-remove")]);
    await Promise.all([page.waitForURL(`${base}/servers/`), page.click("#confirm-button")]);
    const content = await page.content();
    expect(content.includes("Successfully deleted 1 item") && content.includes("There was a conflict deleting some displayed items"), "no success with a warning");
    await shot("server-list-bulk-removed");
    const live = (slug) => sql(`SELECT count(*) FROM server_server WHERE slug = '${slug}' AND "removalDate" IS NULL`);
    expect(live("north-loose") === "0" && live("north-spare") === "1" && live("north-guarded") === "1", "the wrong recorders went");
    // The bulk delete leaves gateways alone; one removed since then comes back with the undo.
    sql("UPDATE webservice_webservice SET \"removalDate\" = '2027-01-01 00:00:00' WHERE slug = 'north-gateway'");
    await Promise.all([page.waitForURL(/\/undobulkremoveservers\//), page.click('a[href*="/undobulkremoveservers/"]')]);
    await Promise.all([page.waitForURL(`${base}/servers/`), page.click("#confirm-button")]);
    expect(live("north-loose") === "1", "the recorder was not restored");
    expect(sql("SELECT count(*) FROM webservice_webservice WHERE slug = 'north-gateway' AND \"removalDate\" IS NULL") === "1", "its gateway was not restored");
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
