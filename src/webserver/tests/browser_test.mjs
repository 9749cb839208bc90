// Browser test of the page shell: headless Chromium loads a form page, submits it with its CSRF
// token and sees the flash message on the page it is redirected to; a reveal link opens its modal.
// Usage: node browser_test.mjs <path of kn_web_testsite>

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const site = process.argv[2];
if (!site) {
  console.error("usage: node browser_test.mjs <kn_web_testsite>");
  process.exit(2);
}

function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {
      // try the next name
    }
  }
  throw new Error("chromium not found on PATH (scripts/deps/webserver.txt installs it)");
}

function startSite(dir) {
  const child = spawn(site, ["-c", "--bind", "127.0.0.1", "--http-port", "0", "--database", `sqlite3://db=${join(dir, "web.db")}`], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  const port = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`test site did not start:\n${out}`)), 20000);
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
    child.on("exit", (code) => reject(new Error(`test site exited with ${code}:\n${out}`)));
  });
  return { child, port, log: () => out };
}

const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push([name, true]);
    console.log(`ok - ${name}`);
  } catch (e) {
    results.push([name, false]);
    console.log(`not ok - ${name}: ${e.message}`);
  }
}

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

const dir = mkdtempSync(join(tmpdir(), "kn-browser-"));
const server = startSite(dir);
let browser;
try {
  const port = await server.port;
  const base = `http://127.0.0.1:${port}`;
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));

  await check("form page loads with its CSRF token and the shell's scripts", async () => {
    const resp = await page.goto(`${base}/feedback/`);
    expect(resp.status() === 200, `status ${resp.status()}`);
    const token = await page.inputValue('input[name="csrfmiddlewaretoken"]');
    expect(token.length === 64, `token "${token}"`);
    expect(await page.evaluate(() => typeof window.htmx === "object" && typeof window.MicroModal === "object"), "htmx or MicroModal missing");
    expect(errors.length === 0, `script errors: ${errors.join("; ")}`);
  });

  await check("an invalid submission shows the field's error", async () => {
    await page.fill('input[name="name"]', "Ann");
    await page.fill('input[name="rating"]', "9");
    await Promise.all([page.waitForLoadState("load"), page.click("#send")]);
    const text = await page.textContent("#feedback-form");
    expect(text.includes("Ensure this value is less than or equal to 5."), `form shows: ${text}`);
  });

  await check("a valid submission redirects and shows the flash message once", async () => {
    await page.fill('input[name="name"]', "Ann <b>");
    await page.fill('input[name="rating"]', "4");
    await Promise.all([page.waitForURL(`${base}/`), page.click("#send")]);
    const msg = await page.textContent("#messages .message.success");
    expect(msg === "Thank you, Ann <b>, for rating us 4.", `message "${msg}"`);
    expect((await page.locator("#messages b").count()) === 0, "message text was not escaped");
    await page.reload();
    expect((await page.locator("#messages .message").count()) === 0, "message shown twice");
  });

  await check("a form posted without the CSRF token is refused", async () => {
    await page.goto(`${base}/feedback/`);
    await page.evaluate(() => document.querySelector('input[name="csrfmiddlewaretoken"]').remove());
    await page.fill('input[name="name"]', "Bob");
    await page.fill('input[name="rating"]', "3");
    const [resp] = await Promise.all([page.waitForNavigation(), page.click("#send")]);
    expect(resp.status() === 403, `status ${resp.status()}`);
    expect((await page.textContent("body")).includes("CSRF verification failed"), "no CSRF explanation");
  });

  await check("a reveal link loads its content into the modal", async () => {
    await page.goto(`${base}/feedback/`);
    await page.click("#about-link");
    await page.waitForSelector("#reveal-modal.is-open #about-text", { timeout: 5000 });
  });

  await check("login with the test backend", async () => {
    await page.goto(`${base}/accounts/login/?next=/feedback/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', "secret");
    await Promise.all([page.waitForURL(`${base}/feedback/`), page.click('button[type="submit"]')]);
    expect((await page.textContent(".topbar .username")) === "admin", "not logged in");
  });
} catch (e) {
  results.push(["set-up", false]);
  console.log(`not ok - set-up: ${e.message}`);
} finally {
  if (browser) await browser.close();
  server.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}

const passed = results.filter((r) => r[1]).length;
const failed = results.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
