// Browser test of the database backups on a whole site as scripts/run-site lays it out: headless
// Chromium logs in as the root administrator, goes from the main menu to the API document and
// finds the backup routes and their schemas there, uploads an archive in the session, sees it in
// the backup list and downloads it back unchanged. Screenshots of each page go under the given
// folder; no page may log a console error or answer an error status.
// Usage: node backup_browser_test.mjs <build folder> [screenshot folder]

import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, expect, fail, finish, launchBrowser, startRunSite } from "../../../tests/browser/harness.mjs";

const build = process.argv[2];
if (!build) {
  console.error("usage: node backup_browser_test.mjs <build folder> [screenshot folder]");
  process.exit(2);
}
const shots = process.argv[3] || "backup-site-screenshots";
mkdirSync(shots, { recursive: true });
const PASSWORD = "Harbour#Lamp7";

const server = await startRunSite({
  build,
  adminPassword: PASSWORD,
  dirPrefix: "kn-backup-site-",
});
const { base } = server;

// An archive as an upload brings it: its description and a stand-in for the dump, stored.
const work = mkdtempSync(join(tmpdir(), "kn-backup-archive-"));
writeFileSync(
  join(work, "backup_info.txt"),
  "Created=2026-05-01 10:00:00+00:00\nKN Version=0.1.0\nKN Revision=1\nSlug=walk-1\n",
);
writeFileSync(join(work, "kestrane.sql"), "-- dump\n".repeat(4096));
execFileSync("zip", ["-q", "-0", join(work, "walk.zip"), "backup_info.txt", "kestrane.sql"], { cwd: work });
const archive = readFileSync(join(work, "walk.zip"));

let browser;
try {
  await server.ready;
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(`${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  page.on("response", (r) => { if (r.status() >= 400) consoleErrors.push(`${r.url()} answered ${r.status()}`); });
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });

  await check("the main menu leads to the API document, which lists the backup routes", async () => {
    await page.goto(`${base}/accounts/login/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    await Promise.all([page.waitForURL(`${base}/api/docs/`), page.click("#menu-api a")]);
    // The viewer draws only the operations near the visible part of the page: scroll through
    // it and gather every path it draws on the way.
    await page.locator(".opblock").first().waitFor();
    const seen = new Set();
    for (let i = 0; i < 400; i++) {
      for (const p of await page.locator(".opblock-summary-path").evaluateAll((els) => els.map((e) => e.getAttribute("data-path"))))
        seen.add(p);
      if (seen.has("/api/system/backups/") && seen.has("/api/system/backups/{slug}/export/")) break;
      await page.mouse.wheel(0, 600);
      await page.waitForFunction(() => document.querySelectorAll(".opblock").length > 0);
    }
    for (const p of [
      "/api/system/backups/",
      "/api/system/backups/{slug}/",
      "/api/system/backups/{slug}/export/",
      "/api/system/backups/{slug}/schedule/",
      "/api/system/backups/upload/",
      "/api/system/backups/settings/",
      "/api/system/backups/schedules/",
      "/api/system/backups/schedules/types/",
      "/api/system/retention/",
    ])
      expect(seen.has(p), `${p} missing from ${[...seen].filter((s) => s.includes("system")).join(", ")}`);
    await page.locator('.opblock-summary-path[data-path="/api/system/backups/"]').first().scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, "api-docs.png") });
  });

  await check("the document's schemas include the backup bodies", async () => {
    const wanted = ["RetentionListSwagger", "BackupSlugsBulkSwagger", "ScheduledBackupSlugsBulkSwagger", "ScheduleTypeSwagger"];
    const names = new Set();
    for (let i = 0; i < 400 && !wanted.every((n) => names.has(n)); i++) {
      await page.mouse.wheel(0, 600);
      await page.locator("section.models").waitFor({ state: "attached" });
      for (const n of await page.locator("section.models .model-box .model-title").allTextContents()) names.add(n.trim());
    }
    for (const name of wanted) expect(names.has(name), `${name} missing`);
    const box = page.locator("section.models .model-container", { hasText: "BackupSlugsBulkSwagger" }).first();
    await box.scrollIntoViewIfNeeded();
    await box.locator(".model-box").first().click();
    await page.screenshot({ path: join(shots, "api-docs-schemas.png") });
  });

  await check("an archive uploaded in the session is listed and downloads unchanged", async () => {
    // The session's own token, as the site's scripts send it with a write.
    const token = (await page.context().cookies()).find((c) => c.name === "csrftoken");
    const upload = await page.request.post(`${base}/api/system/backups/upload/`, {
      headers: { "X-CSRFToken": token ? token.value : "", Referer: `${base}/api/docs/` },
      multipart: { file: { name: "walk.zip", mimeType: "application/zip", buffer: archive } },
    });
    const status = upload.status();
    expect(status === 201, `upload answered ${status}: ${await upload.text()}`);
    const list = await (await page.request.get(`${base}/api/system/backups/`)).json();
    expect(list.count === 1 && list.results[0].name === "walk" && list.results[0].slug === "walk-1", `list: ${JSON.stringify(list)}`);
    const file = await page.request.get(`${base}/api/system/backups/walk-1/export/`);
    expect(file.status() === 200, `export answered ${file.status()}`);
    expect(file.headers()["content-disposition"] === 'attachment; filename="walk.zip"', `disposition: ${file.headers()["content-disposition"]}`);
    expect(Buffer.compare(await file.body(), archive) === 0, "the download differs from the upload");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
} catch (e) {
  fail("backup site", `${e.stack || e}\n${server.out()}`);
} finally {
  if (browser) await browser.close();
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
finish();
