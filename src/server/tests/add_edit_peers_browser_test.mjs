// Browser test of the add and edit pages with their network peers, on a whole site as
// scripts/run-site lays it out:
// - the edit page's hosted dynamic-DNS steps, against the hosted-service stand-in
//   tests/ddns/ddns_stub.py over HTTPS (its CA the site's trust store). The site is visited as
//   "acme.localhost", so its customer id is "acme". Headless Chromium adds a recorder, gives it a
//   hosted name, then on its edit page: a new name the hosted service refuses is shown beside the
//   host-name field with nothing stored and no removal sent; switching dynamic DNS off sends one
//   removal with the name, MAC, address and port;
// - the discovery page, with the site's discovery service probing the WS-Discovery responder
//   kn_wsd_responder_run, which announces a simulated recorder (zqsim) not yet added: the page
//   offers it, adds it to the user's group and offers it no more.
// Screenshots of each page go under the given folder; no page may log a console error.
// Usage: node add_edit_peers_browser_test.mjs <build folder> [screenshot folder]

import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { check, expect, fail, finish, launchBrowser, startRunSite } from "../../../tests/browser/harness.mjs";

// Absolute: the site folder links the recorder library of the build.
const build = process.argv[2] && resolve(process.argv[2]);
if (!build) {
  console.error("usage: node add_edit_peers_browser_test.mjs <build folder> [screenshot folder]");
  process.exit(2);
}
const shots = process.argv[3] || "server-add-edit-peers-screenshots";
mkdirSync(shots, { recursive: true });
const PASSWORD = "Harbour#Lamp7";
const ZONE = "ddns.test";
const HOSTED = `rec1.acme.${ZONE}`;

// The stand-in's certificate for 127.0.0.1, signed by a throwaway CA.
const peer = mkdtempSync(join(tmpdir(), "kn-ddns-peer-"));
const sh = (cmd) => execFileSync("sh", ["-c", cmd], { cwd: peer, stdio: "ignore" });
sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=DDNS Test CA' -keyout ca.key -out ca.pem");
writeFileSync(join(peer, "ext.cnf"), "subjectAltName=IP:127.0.0.1\n");
sh("openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key -out server.csr && " +
  "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem");
const control = (value) => writeFileSync(join(peer, "control.json"), JSON.stringify(value));
control({});
const portFile = join(peer, "port");
const logFile = join(peer, "requests.log");
const ddns = spawn("python3", ["tests/ddns/ddns_stub.py", "--port-file", portFile, "--control", join(peer, "control.json"),
  "--log", logFile, "--cert", join(peer, "server.pem"), "--key", join(peer, "server.key")], { stdio: "ignore" });
const ddnsPort = await new Promise((resolve, reject) => {
  const poll = (left) => {
    if (existsSync(portFile) && /port=(\d+)/.test(readFileSync(portFile, "utf8")))
      return resolve(Number(/port=(\d+)/.exec(readFileSync(portFile, "utf8"))[1]));
    if (left === 0) return reject(new Error("the dynamic-DNS stand-in did not start"));
    setTimeout(() => poll(left - 1), 50);
  };
  poll(400);
});
// Every request the stand-in answered so far.
const requests = () => (existsSync(logFile) ? readFileSync(logFile, "utf8") : "")
  .split("\n").filter((l) => l.trim()).map((l) => JSON.parse(l));
const removals = () => requests().filter((r) => r.body && r.body.action === "DELETE");

// A port file's "<key>=<number>", polled until the program has written it.
const portIn = (file, key, what) => new Promise((resolve, reject) => {
  const re = new RegExp(`${key}=(\\d+)`);
  const poll = (left) => {
    const m = existsSync(file) && re.exec(readFileSync(file, "utf8"));
    if (m) return resolve(Number(m[1]));
    if (left === 0) return reject(new Error(`${what} did not start`));
    setTimeout(() => poll(left - 1), 50);
  };
  poll(400);
});

// One simulated recorder on a loopback address of its own, not yet known to the site.
const zqsim = spawn(join(build, "bin", "zqsim"), ["--recorders", "1", "--distinct-addresses", "--exit-with-parent"],
  { stdio: ["ignore", "pipe", "ignore"] });
const simulated = await new Promise((resolve, reject) => {
  let text = "";
  const timer = setTimeout(() => reject(new Error(`the recorder simulator did not start: ${text}`)), 20000);
  zqsim.stdout.on("data", (d) => {
    text += d.toString();
    const m = /^recorder \S+ \S+ listen ([\d.]+):(\d+)$/m.exec(text);
    if (m) {
      clearTimeout(timer);
      resolve({ address: m[1], port: Number(m[2]) });
    }
  });
});
// The responder announcing it; the site's discovery service probes it when it starts.
const wsdPortFile = join(peer, "wsd.port");
const wsd = spawn(join(build, "bin", "kn_wsd_responder_run"), ["--port-file", wsdPortFile,
  "--device", "urn:uuid:rec-new", "nvq:NetworkVideoRecorder", `http://${simulated.address}:${simulated.port}/dev`,
  "mac:00:1a:2b:3c:4d:60"], { stdio: "ignore" });
const wsdPort = await portIn(wsdPortFile, "port", "the WS-Discovery responder");

const server = await startRunSite({
  build,
  adminPassword: PASSWORD,
  dirPrefix: "kn-server-add-edit-peers-",
  // The recorder library reaches recorders over the network (the simulated one among them).
  zqsim: true,
  env: {
    KN_EXTERNAL_REQUEST_CA_FILE: join(peer, "ca.pem"),
    KN_WEB_ALLOWED_HOSTS: "localhost,127.0.0.1,acme.localhost",
    _KN_DDNS_ZONE: ZONE,
    _KN_DDNS_SERVICE_HOST: `127.0.0.1:${ddnsPort}`,
    _KN_DISCOVERY_GROUP: "127.0.0.1",
    _KN_DISCOVERY_PORT: String(wsdPort),
    _KN_DISCOVERY_LISTEN_PORT: "0",
  },
});
const { port, sql } = server;
const base = `http://acme.localhost:${port}`;

let browser;
try {
  await server.ready;

  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(`${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  const errorOf = (id) => page.locator(`[id="${id}_error"]`).allInnerTexts();
  const save = (url) => Promise.all([page.waitForURL(url), page.click("#save")]);

  let slug;
  await check("a recorder added through the page under the customer's host name", async () => {
    await page.goto(`${base}/accounts/login/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    await Promise.all([page.waitForURL(`${base}/addserver/`), page.click("#menu-add-server")]);
    await page.fill("#id_address", "10.0.0.5");
    await page.fill("#id_username", "admin");
    await page.fill("#id_password", "pw");
    await save(`${base}/servers/`);
    const recorded = sql("SELECT group_concat(domain) FROM django_site");
    expect(recorded.includes(`acme.localhost:${port}`), `recorded: ${recorded}`);
    slug = sql("SELECT slug FROM server_server WHERE address = '10.0.0.5'");
    expect(slug !== "", "no recorder stored");
    // The recorder holds a hosted name, verified: the row and its link in one transaction, as
    // the dynamic DNS worker beside the test removes a host row no recorder links to.
    sql(`BEGIN; INSERT INTO django_site (domain, name) VALUES ('${HOSTED}', '001a2b3c4d5e'); ` +
      `UPDATE server_server SET mac = '00-1A-2B-3C-4D-5E', ddnsStatus_id = 4, ` +
      `hostname_id = (SELECT id FROM django_site WHERE domain = '${HOSTED}') WHERE slug = '${slug}'; COMMIT;`);
  });

  await check("a name the hosted service refuses is shown beside the field, nothing stored or removed", async () => {
    control({ action: { RESULT: 1, ERRORCODE: "7", ERRORSTRING: "NAME TAKEN" } });
    await page.goto(`${base}/editserver/${slug}/`);
    await page.waitForSelector("#server-form");
    await shot("server-edit-ddns");
    await page.check("#id_ddns_enabled");
    await page.fill("#id_newhostname", "other");
    await save(`${base}/editserver/${slug}/`);
    await shot("server-edit-ddns-refused");
    const shown = (await errorOf("id_newhostname")).join();
    expect(shown.includes("Dynamic DNS Request Error 7: NAME TAKEN"), `beside the name: ${shown}`);
    expect(sql(`SELECT ddnsStatus_id FROM server_server WHERE slug = '${slug}'`) === "4", "the status changed");
    expect(sql(`SELECT d.domain FROM server_server s JOIN django_site d ON d.id = s.hostname_id WHERE s.slug = '${slug}'`) === HOSTED,
      "the hosted name changed");
    expect(removals().length === 0, `a removal was sent: ${JSON.stringify(removals())}`);
    expect(requests().length > 0, "the hosted service was not asked");
  });

  await check("switching dynamic DNS off sends one removal", async () => {
    control({});
    await page.goto(`${base}/editserver/${slug}/`);
    await page.waitForSelector("#server-form");
    await page.uncheck("#id_ddns_enabled");
    await save(`${base}/server/${slug}/`);
    await shot("server-after-ddns-off");
    // The web worker sends it after the edit: bounded polling of the stand-in's log.
    for (let i = 0; i < 200 && removals().length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    const sent = removals();
    expect(sent.length === 1, `removals: ${JSON.stringify(sent)}`);
    const body = sent[0] || {};
    const b = body.body || {};
    expect(b.customDomainName === HOSTED && b.mac === "001a2b3c4d5e" && b.ipAddress === "10.0.0.5" &&
      Number(b.port) === 22609, `removal: ${JSON.stringify(b)}`);
    expect(sql(`SELECT ddnsStatus_id FROM server_server WHERE slug = '${slug}'`) === "1", "the status was not cleared");
  });

  await check("the discovery page offers the announced recorder and adds it", async () => {
    const offered = `#id_servers option[value="${simulated.address}"]`;
    await page.goto(`${base}/servers/`);
    await Promise.all([page.waitForURL(`${base}/discoverservers/`), page.click("#add-discovered-servers")]);
    // The discovery service checks the announced recorder first: bounded polling of the page.
    for (let i = 0; i < 100 && (await page.locator(offered).count()) === 0; i++) {
      await new Promise((r) => setTimeout(r, 200));
      await page.goto(`${base}/discoverservers/`);
    }
    await shot("server-discover");
    expect((await page.locator(offered).count()) === 1, `not offered: ${await page.locator("main").innerText()}`);
    const count = await page.locator("#disc-count").innerText();
    expect(count.startsWith("1 "), `count: ${count}`);
    expect((await page.locator("main").innerText()).includes("00-1A-2B-3C-4D-60"), "no MAC shown");
    await page.selectOption("#id_servers", simulated.address);
    await page.fill("#id_username", "admin");
    await page.fill("#id_password", "pw");
    await save(`${base}/servers/`);
    await shot("server-list-after-discovery");
    const row = sql(`SELECT group_id || ' ' || port FROM server_server WHERE address = '${simulated.address}' AND removalDate IS NULL`);
    const group = sql("SELECT group_id FROM server_server WHERE address = '10.0.0.5'");
    expect(row === `${group} 22609`, `added as ${row} (the user's group is ${group})`);
    await page.goto(`${base}/discoverservers/`);
    const after = await page.locator("#disc-count").innerText();
    expect(after.startsWith("0 "), `count after the add: ${after}`);
    expect((await page.locator(offered).count()) === 0, "an added recorder is still offered");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
} catch (e) {
  fail("server add and edit with network peers", `${e.stack || e}\n${server.out()}`);
} finally {
  if (browser) await browser.close();
  const stopped = server.stop();
  ddns.kill("SIGTERM");
  wsd.kill("SIGTERM");
  zqsim.kill("SIGTERM");
  await stopped;
  rmSync(peer, { recursive: true, force: true });
}
finish();
