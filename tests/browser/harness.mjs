// What every browser test shares: a site program started on a free loopback port, Debian's
// Chromium found on PATH and driven headless by playwright-core, named checks, and the closing
// "N passed, N failed" line with the exit status.

import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {
      // try the next name
    }
  }
  throw new Error("chromium not found on PATH (scripts/deps/webserver.txt installs it)");
}

// Starts `program -c --bind 127.0.0.1 --http-port 0` with its sessions in a SQLite file of a
// fresh temporary folder; `port` resolves once the program says where it listens. `env` adds
// environment variables, or is a function of the temporary folder that returns them.
export function startSite(program, { env = {}, dirPrefix = "kn-browser-" } = {}) {
  const dir = mkdtempSync(join(tmpdir(), dirPrefix));
  const child = spawn(
    program,
    ["-c", "--bind", "127.0.0.1", "--http-port", "0", "--database", `sqlite3://db=${join(dir, "web.db")}`],
    { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...(typeof env === "function" ? env(dir) : env) } },
  );
  let out = "";
  const port = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`site did not start:\n${out}`)), 20000);
    const onData = (d) => {
      out += d.toString();
      const m = out.match(/HTTP server listening on 127\.0\.0\.1:(\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => reject(new Error(`site exited with ${code}:\n${out}`)));
  });
  return {
    dir,
    child,
    port,
    log: () => out,
    stop: () => {
      child.kill("SIGTERM");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A port free on every address when asked, closed again for a site to bind.
// Drawn from 2000 to 9999: below the kernel's range of ephemeral ports, so that no port-0
// listener or outgoing connection of a program running at the same time (a site's own services)
// is handed it before the site binds it, and below the range the C++ tests draw their ports from
// (10000 up to the ephemeral range, tests/loopback_port.hpp), so that no test takes it either.
export async function freePort() {
  const bottom = 2000;
  const top = 10000;
  const bindable = (port) =>
    new Promise((resolve) => {
      const s = createServer();
      s.once("error", () => resolve(false));
      s.listen(port, "0.0.0.0", () => s.close(() => resolve(true)));
    });
  for (let i = 0; i < 200; i++) {
    const port = bottom + Math.floor(Math.random() * (top - bottom));
    if (await bindable(port)) return port;
  }
  throw new Error("no free port below the ephemeral range");
}

// Starts a whole site as scripts/run-site lays it out (installer, SQLite database, web service
// and the services beside it) in a fresh temporary folder, on a free loopback port, with the
// programs of `build` and an administrator `adminUser` / `adminPassword`; `zqsim` runs the
// recorder simulator beside it, and `env` adds environment variables. `ready` resolves once the
// site says it is listening and rejects with its output when it exits before. `postgres` (a
// libpq connection string, such as the test run's KN_TEST_PG) puts the site on a fresh database
// of that PostgreSQL server instead of SQLite, dropped again by `stop`. `sql` runs a statement on
// the site database, waiting for the services' locks on SQLite. `stop` ends the process group,
// waits up to 15 seconds for it to exit and removes the folder.
export async function startRunSite({ build, env = {}, zqsim = false, adminUser = "admin", adminPassword, dirPrefix = "kn-run-site-", postgres }) {
  const port = await freePort();
  const site = mkdtempSync(join(tmpdir(), dirPrefix));
  const psql = (conn, q) =>
    execFileSync("psql", ["-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", conn, "-c", q]).toString().trim();
  let pg;
  if (postgres) {
    const name = `kn_run_site_${process.pid}_${Math.random().toString(36).slice(2, 10)}`;
    psql(postgres, `CREATE DATABASE ${name}`);
    const conn = /\bdbname=\S*/.test(postgres)
      ? postgres.replace(/\bdbname=\S*/, `dbname=${name}`)
      : `${postgres} dbname=${name}`;
    pg = { name, conn };
    env = { KN_SITE_DB: conn, ...env };
  }
  const child = spawn("scripts/run-site", [], {
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      ...process.env,
      KN_SITE_DIR: site,
      KN_BUILD_DIR: build,
      KN_HTTP_PORT: String(port),
      KN_ZQSIM: zqsim ? "1" : "0",
      _KN_ADMIN_USER: adminUser,
      _KN_ADMIN_PASSWORD: adminPassword,
      ...env,
    },
  });
  let out = "";
  const exited = new Promise((resolve) => child.once("exit", resolve).once("error", resolve));
  const ready = new Promise((resolve, reject) => {
    const onData = (d) => {
      out += d.toString();
      if (/Kestrane is listening/.test(out)) resolve();
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => reject(new Error(`run-site exited with ${code}:\n${out}`)));
  });
  // Nobody may be waiting for `ready` when the site exits; the rejection reaches whoever is.
  ready.catch(() => {});
  const db = pg ? pg.conn : join(site, "kestrane.sqlite3");
  return {
    port,
    base: `http://127.0.0.1:${port}`,
    site,
    db,
    child,
    ready,
    out: () => out,
    sql: (q) => (pg ? psql(pg.conn, q) : execFileSync("sqlite3", ["-cmd", ".timeout 20000", db, q]).toString().trim()),
    stop: async () => {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {
        // already gone
      }
      let timer;
      await Promise.race([exited, new Promise((resolve) => { timer = setTimeout(resolve, 15000); })]);
      clearTimeout(timer);
      rmSync(site, { recursive: true, force: true });
      if (pg) {
        try {
          psql(postgres, `DROP DATABASE IF EXISTS ${pg.name} WITH (FORCE)`);
        } catch (e) {
          console.log(`# could not drop the site database ${pg.name}: ${e.message}`);
        }
      }
    },
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

const results = [];

export async function check(name, fn) {
  try {
    await fn();
    results.push([name, true]);
    console.log(`ok - ${name}`);
  } catch (e) {
    results.push([name, false]);
    console.log(`not ok - ${name}: ${e.message}`);
  }
}

export function fail(name, message) {
  results.push([name, false]);
  console.log(`not ok - ${name}: ${message}`);
}

export function expect(cond, message) {
  if (!cond) throw new Error(message);
}

// Prints the closing line and ends the process: 0 only when checks ran and all passed.
export function finish() {
  const passed = results.filter(([, ok]) => ok).length;
  const failed = results.length - passed;
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

// Runs a browser test of the site program named on the command line (screenshots go to the
// folder after it, else to `shots`): starts the program with `site` (startSite's options), opens
// a page whose console errors and uncaught exceptions are collected with the page's address, and
// calls `body` with { page, base, shot, consoleErrors, server, browser }. Closes everything and
// ends with the closing line. `pageOptions` adds browser-context options of playwright's
// newPage (for instance ignoreHTTPSErrors, for a peer under a test CA).
export async function siteBrowserTest({ usage, shots: defaultShots, site = {}, viewport = { width: 1280, height: 800 }, pageOptions = {} }, body) {
  const program = process.argv[2];
  if (!program) {
    console.error(`usage: node browser_test.mjs ${usage} [screenshot folder]`);
    process.exit(2);
  }
  const shots = process.argv[3] || defaultShots;
  mkdirSync(shots, { recursive: true });
  const server = startSite(program, site);
  let browser;
  try {
    const base = `http://127.0.0.1:${await server.port}`;
    browser = await launchBrowser();
    const page = await browser.newPage({ ...pageOptions, viewport });
    const consoleErrors = [];
    page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(`${page.url()}: ${m.text()}`); });
    page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
    const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
    await body({ page, base, shot, consoleErrors, server, browser });
  } catch (e) {
    fail("browser test", `${e.stack || e}\n${server.log()}`);
  } finally {
    if (browser) await browser.close();
    server.stop();
  }
  finish();
}
