// Browser test of adding and editing recorders on a whole site as scripts/run-site lays it out:
// headless Chromium logs in and goes from the main menu to the add page (the site's address it
// records, its refusals by connection type and web-service choice, then an add bound to a
// gateway stand-in that answers over plain HTTP only), the edit page, the bulk add from the
// group's own client server list (a removed recorder revived, the credentials the list lacks
// taken from the post) and the bulk edit of the listed recorders.
// Screenshots of each page go under the given folder; no page may log a console error.
// Usage: node add_edit_browser_test.mjs <build folder> [screenshot folder]

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { check, expect, fail, finish, launchBrowser, startRunSite } from "../../../tests/browser/harness.mjs";

const build = process.argv[2];
if (!build) {
  console.error("usage: node add_edit_browser_test.mjs <build folder> [screenshot folder]");
  process.exit(2);
}
const shots = process.argv[3] || "server-add-edit-screenshots";
mkdirSync(shots, { recursive: true });
const PASSWORD = "Harbour#Lamp7";

const server = await startRunSite({
  build,
  adminPassword: PASSWORD,
  dirPrefix: "kn-server-add-edit-",
});
const { port, base, site, sql } = server;

// The gateway stand-in, on plain HTTP only.
const portFile = join(site, "gateway.port");
const gateway = spawn("python3", ["tests/gateway/gateway_stub.py", "--port-file", portFile], {
  stdio: "ignore",
});
const gatewayPort = new Promise((resolve, reject) => {
  const poll = (left) => {
    if (existsSync(portFile)) return resolve(Number(/http=(\d+)/.exec(readFileSync(portFile, "utf8"))[1]));
    if (left === 0) return reject(new Error("the gateway stand-in did not start"));
    setTimeout(() => poll(left - 1), 50);
  };
  poll(400);
});

let browser;
try {
  await server.ready;
  const gwPort = await gatewayPort;

  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(`${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  // The error text shown under the field with that id.
  const errorOf = (id) => page.locator(`[id="${id}_error"]`).allInnerTexts();
  const save = (url) => Promise.all([page.waitForURL(url), page.click("#save")]);

  await check("the main menu leads to the add page", async () => {
    await page.goto(`${base}/accounts/login/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    await Promise.all([page.waitForURL(`${base}/addserver/`), page.click("#menu-add-server")]);
    await page.waitForSelector("#server-form");
    await shot("server-add");
  });

  await check("a visit records the site's address, a forged Host does not", async () => {
    const stored = () => sql("SELECT group_concat(domain) FROM django_site");
    const recorded = stored();
    expect(recorded.includes(`127.0.0.1:${port}`), `recorded: ${recorded}`);
    const forged = await page.request.get(`${base}/addserver/`, { headers: { Host: "forged.example" } });
    expect(forged.status() === 400, `a forged Host answered ${forged.status()}`);
    const after = stored();
    expect(!after.includes("forged.example"), `recorded: ${after}`);
  });

  await check('"This field is required" goes where the connection type says', async () => {
    await page.fill("#id_username", "admin");
    await page.fill("#id_password", "pw");
    await save(`${base}/addserver/`);
    expect((await errorOf("id_address")).join().includes("This field is required"),
      `address: ${await errorOf("id_address")}`);
    await shot("server-add-address-required");
    await page.selectOption("#id_connection", "2");
    await page.fill("#id_password", "pw");
    await save(`${base}/addserver/`);
    expect((await errorOf("id_serial")).join().includes("This field is required"),
      `serial: ${await errorOf("id_serial")}`);
  });

  await check("the server's own address needs an address or host name", async () => {
    // A dialling-in recorder known by its serial only has no address for its gateway.
    await page.fill("#id_serial", "SN-1");
    await page.fill("#id_password", "pw");
    await page.selectOption("#id_webservice_selection", "server");
    await save(`${base}/addserver/`);
    await shot("server-add-no-address-for-gateway");
    expect((await errorOf("id_webservice_selection")).join()
      .includes("Server Hostname or Address not Provided."),
      `selection: ${await errorOf("id_webservice_selection")}`);
    expect(sql("SELECT count(*) FROM server_server") === "0", "a refused add stored a recorder");
  });

  await check("a gateway answering plain HTTP only is stored so, with a warning", async () => {
    await page.fill("#id_serial", "");
    await page.selectOption("#id_connection", "1");
    await page.fill("#id_address", "10.20.0.5");
    await page.fill("#id_password", "pw");
    await page.selectOption("#id_webservice_selection", "new");
    await page.fill("#id_webservice_address", `127.0.0.1:${gwPort}`);
    await page.fill("#id_webservice_username", "gw");
    await page.fill("#id_webservice_password", "gwpw");
    await save(`${base}/servers/`);
    const text = await page.locator("main").innerText();
    expect(text.includes("Server 10.20.0.5 successfully added to"), `list: ${text}`);
    expect(text.includes("plain HTTP only"), "no clear-text warning");
    const stored = sql("SELECT address FROM webservice_webservice");
    expect(stored === `http://127.0.0.1:${gwPort}`, `gateway stored as ${stored}`);
    await shot("server-list-after-add");
  });

  const slug = sql("SELECT slug FROM server_server WHERE address = '10.20.0.5'");
  await check("the list leads to the edit page, which stores the change", async () => {
    await Promise.all([
      page.waitForURL(`${base}/server/${slug}/`),
      page.click(`#list-table a[href="/server/${slug}/"]`),
    ]);
    await page.goto(`${base}/editserver/${slug}/`);
    await page.waitForSelector("#server-form");
    await shot("server-edit");
    await page.fill("#id_connectionHeartbeat", "45");
    await save(`${base}/server/${slug}/`);
    expect(sql(`SELECT connectionHeartbeat FROM server_server WHERE slug = '${slug}'`) === "45",
      "heartbeat not stored");
  });

  await check("bulk add from the group's client list revives a removed recorder", async () => {
    // A second recorder, listed in the group's file and then removed.
    await page.goto(`${base}/addserver/`);
    await page.fill("#id_address", "10.20.0.6");
    await page.fill("#id_username", "admin");
    await page.fill("#id_password", "pw");
    await save(`${base}/servers/`);
    const file = await (await page.request.get(`${base}/serverini/1/`)).body();
    const revived = sql("SELECT id FROM server_server WHERE address = '10.20.0.6'");
    sql(`UPDATE server_server SET removalDate = '2027-01-01 00:00:00' WHERE id = ${revived}`);
    const live = sql("SELECT id FROM server_server WHERE address = '10.20.0.5'");

    await Promise.all([page.waitForURL(`${base}/addbulkserver/`), page.click("#menu-add-bulk-servers")]);
    await page.waitForSelector("#bulk-add-form");
    await shot("server-bulk-add");
    await page.setInputFiles("#id_inifile", { name: "servers.ini", mimeType: "application/octet-stream", buffer: file });
    // The group's list carries no credentials: the posted ones fill them in.
    await page.fill("#id_username", "admin");
    await page.fill("#id_password", "pw");
    await save(`${base}/servers/`);
    expect((await page.locator("main").innerText()).includes("successfully added servers"), "no success message");
    expect(sql(`SELECT removalDate IS NULL FROM server_server WHERE id = ${revived}`) === "1",
      `the removed recorder was not revived: ${sql("SELECT id, address, username, port, group_id, removalDate FROM server_server")}`);
    expect(sql("SELECT count(*) FROM server_server") === "2", "a recorder was added twice");
    expect(sql("SELECT id FROM server_server WHERE address = '10.20.0.5'") === live,
      "the live recorder got a second row");
    await shot("server-list-after-bulk-add");
  });

  await check("a damaged client list is refused with its error", async () => {
    await page.goto(`${base}/addbulkserver/`);
    await page.setInputFiles("#id_inifile", { name: "servers.ini", mimeType: "application/octet-stream", buffer: Buffer.from("not a server list") });
    await page.fill("#id_username", "posted");
    await page.fill("#id_password", "postedpw");
    await save(`${base}/addbulkserver/`);
    expect((await page.locator(".alert").allInnerTexts()).length > 0, "no error shown");
    expect(sql("SELECT count(*) FROM server_server") === "2", "a damaged file added recorders");
    await shot("server-bulk-add-refused");
  });

  await check("bulk edit of the listed recorders answers in place", async () => {
    await page.goto(`${base}/servers/`);
    await Promise.all([page.waitForURL(/\/bulkeditservers\//), page.click("#bulk-edit")]);
    await page.waitForSelector("#bulk-edit-form");
    await page.fill("#id_password", "changed");
    await page.click("#save");
    await page.waitForSelector("#bulk-edit-reply.alert-success");
    const reply = await page.locator("#bulk-edit-reply").innerText();
    expect(reply === "Successfully updated servers", `reply: ${reply}`);
    await shot("server-bulk-edit");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
} catch (e) {
  fail("server add and edit", `${e.stack || e}\n${server.out()}`);
} finally {
  if (browser) await browser.close();
  const stopped = server.stop();
  gateway.kill("SIGTERM");
  await stopped;
}
finish();
