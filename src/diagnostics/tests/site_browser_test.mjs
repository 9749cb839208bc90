// Browser test of the support pages on a whole site as scripts/run-site lays it out: headless
// Chromium logs in as the root administrator, goes from the main menu to the diagnostics
// bundles, downloads one, asks to send one to support (asking sends nothing; the confirmed POST
// does, and as the upload endpoint drops the connection the browser lands on the bundle's
// download), sees a visitor who is not signed in sent to the login page from each page, and goes
// from the main menu to the API document, which lists the system's endpoints. Screenshots of
// each page go under the given folder; no page may log a console error.
// Usage: node site_browser_test.mjs <build folder> [screenshot folder]

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { check, expect, fail, finish, launchBrowser, startRunSite } from "../../../tests/browser/harness.mjs";

const build = process.argv[2];
if (!build) {
  console.error("usage: node site_browser_test.mjs <build folder> [screenshot folder]");
  process.exit(2);
}
const shots = process.argv[3] || "diagnostics-site-screenshots";
mkdirSync(shots, { recursive: true });
const PASSWORD = "Harbour#Lamp7";
const BUNDLE = "bundle_20270101.zip";

// The support upload endpoint: a loopback port that counts the connections made to it and
// closes each at once, so that every upload fails and ends on the fallback page.
let uploads = 0;
const uploadPeer = createServer((socket) => {
  uploads += 1;
  socket.destroy();
});
const uploadPort = await new Promise((resolve) => uploadPeer.listen(0, "127.0.0.1", () => resolve(uploadPeer.address().port)));
const server = await startRunSite({
  build,
  env: {
    _KN_SUPPORT_UPLOAD_URL: `https://127.0.0.1:${uploadPort}/upload`,
  },
  adminPassword: PASSWORD,
  dirPrefix: "kn-diagnostics-site-",
});
const { base, site } = server;

let browser;
try {
  await server.ready;
  // A bundle the diagnostics service closed, in the bundle folder of the site's media.
  mkdirSync(join(site, "media", "Diagnostics"), { recursive: true });
  writeFileSync(join(site, "media", "Diagnostics", BUNDLE), "bundle bytes");

  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(`${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  const row = page.locator(`#bundle-table tr[data-name="${BUNDLE}"]`);
  const downloaded = async (download) => {
    expect(download.suggestedFilename() === BUNDLE, `file name ${download.suggestedFilename()}`);
    const bytes = readFileSync(await download.path()).toString();
    expect(bytes === "bundle bytes", `content ${bytes}`);
  };

  await check("the main menu leads to the diagnostics bundles, which download", async () => {
    await page.goto(`${base}/accounts/login/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    await Promise.all([page.waitForURL(`${base}/supportbundles/`), page.click("#menu-diagnostics a")]);
    expect((await row.count()) === 1, `rows: ${await page.textContent("#bundle-table")}`);
    expect((await row.textContent()).includes("12 bytes"), `size: ${await row.textContent()}`);
    await shot("bundles");
    const [download] = await Promise.all([page.waitForEvent("download"), row.locator(".download-bundle").click()]);
    await downloaded(download);
  });

  await check("sending to support asks first, and a failed upload ends on the download", async () => {
    await Promise.all([page.waitForURL(`${base}/supportredirect/${BUNDLE}/`), row.locator(".send-bundle").click()]);
    await page.locator("#confirm").waitFor();
    expect((await page.textContent("#confirm .question")).includes(BUNDLE), "question");
    expect(uploads === 0, `asking uploaded: ${uploads} connections`);
    await shot("send-confirm");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#confirm-button")]);
    await downloaded(download);
    expect(uploads === 1, `the confirmed send made ${uploads} connections to the upload endpoint`);
  });

  await check("a bundle that does not exist answers not found", async () => {
    const reply = await page.request.get(`${base}/supportdiagnostics/missing.zip/`);
    expect(reply.status() === 404, `status ${reply.status()}`);
  });

  await check("a visitor who is not signed in is sent to the login page and sends nothing", async () => {
    const other = await browser.newContext();
    try {
      const visitor = await other.newPage();
      for (const path of ["/supportbundles/", `/supportredirect/${BUNDLE}/`, `/supportdiagnostics/${BUNDLE}/`]) {
        await visitor.goto(`${base}${path}`);
        const at = new URL(visitor.url());
        expect(at.pathname === "/accounts/login/", `${path} ended on ${visitor.url()}`);
        expect(at.searchParams.get("next") === path, `${path}: next is ${at.searchParams.get("next")}`);
      }
      await visitor.screenshot({ path: join(shots, "visitor-login.png"), fullPage: true });
      const posted = await other.request.post(`${base}/supportredirect/${BUNDLE}/`, { maxRedirects: 0 });
      expect(posted.status() === 302 || posted.status() === 403, `the visitor's send answered ${posted.status()}`);
      expect(uploads === 1, `the visitor's send made ${uploads - 1} connections to the upload endpoint`);
    } finally {
      await other.close();
    }
  });

  await check("the main menu leads to the API document, which lists the system's endpoints", async () => {
    await page.goto(`${base}/`);
    await Promise.all([page.waitForURL(`${base}/api/docs/`), page.click("#menu-api")]);
    await page.locator(".opblock-summary-path").first().waitFor();
    await shot("api-docs");
    const schema = await page.request.get(new URL(await page.getAttribute("#swagger-ui", "data-schema-url"), base).href);
    const paths = (await schema.json()).paths;
    const html = await page.content();
    for (const want of ["settings/", "settings/export_yaml/", "system/diagnostics/", "system/health/",
      "system/", "system/database/", "system/version/", "system/capacity/", "system/logs/bundle/",
      "system/logs/link/", "system/schedules/", "bannernotifications/"]) {
      const path = `/api/${want}`;
      expect(paths[path] && paths[path].get, `${path} not in the document`);
      // The page's own list of the operations (for browsers without scripts).
      expect(html.includes(`<b>get</b> ${path} `), `${path} not listed on the page`);
    }
    // The viewer draws only the operations in sight: scroll down until it drew each of these.
    for (const path of ["/api/system/diagnostics/"]) {
      await page.evaluate(() => window.scrollTo(0, 0));
      const op = page.locator(`.opblock-summary-path[data-path="${path}"]`);
      for (let i = 0; i < 200 && (await op.count()) === 0; i++) await page.mouse.wheel(0, 1500);
      expect((await op.count()) > 0, `${path} not shown by the viewer`);
    }
    await page.screenshot({ path: join(shots, "api-docs-banners.png") });
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
} catch (e) {
  fail("diagnostics site", `${e.stack || e}\n${server.out()}`);
} finally {
  if (browser) await browser.close();
  uploadPeer.close();
  await server.stop();
}
finish();
