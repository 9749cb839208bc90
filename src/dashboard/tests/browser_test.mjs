// Browser test of the dashboard's server alert table: headless Chromium logs in, sees the two
// alerts rendered through the alert tag library, deletes all of them, follows the undo link of
// the success message, confirms, and sees the alerts back. Screenshots of each step go under the
// build folder; no page may log a console error.
// Usage: node browser_test.mjs <path of kn_event_testsite> [screenshot folder]

import { join } from "node:path";
import { check, expect, siteBrowserTest } from "../../../tests/browser/harness.mjs";

const ADMIN_PASSWORD = "Harbour#Lamp7";
await siteBrowserTest({ usage: "<kn_event_testsite>", shots: "dashboard-screenshots", site: { dirPrefix: "kn-dashboard-browser-", env: { _KN_ADMIN_PASSWORD: ADMIN_PASSWORD } } }, async ({ page, base, shot, consoleErrors }) => {
  const rows = () => page.locator("#serverAlertRefresh-table tbody tr").count();

  await check("the dashboard shows the administrator's two server alerts", async () => {
    await page.goto(`${base}/accounts/login/?next=/test/dashboard/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', ADMIN_PASSWORD);
    await Promise.all([page.waitForURL(`${base}/test/dashboard/`), page.click('main button[type="submit"]')]);
    expect((await rows()) === 2, `expected 2 alert rows, saw ${await rows()}`);
    await shot("dashboard-alerts");
  });

  await check("delete all removes them and offers an undo link", async () => {
    await Promise.all([page.waitForURL(`${base}/test/dashboard/`), page.click("#deleteallserveralerts")]);
    const message = await page.textContent("#messages");
    expect(/Successfully deleted 2 alerts \(undo\)/.test(message), `message: ${message}`);
    expect((await page.locator("#serverAlertRefresh-empty").count()) === 1, "alerts still shown");
    await shot("dashboard-deleted");
  });

  await check("following the undo link and confirming brings the alerts back", async () => {
    const link = page.locator("#messages a", { hasText: "undo" });
    const href = await link.getAttribute("href");
    expect(/^\/test\/serveralerts\/undo\/\?removalDate=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(href), `undo link ${href}`);
    await Promise.all([page.waitForURL(/\/test\/serveralerts\/undo\//), link.click()]);
    await shot("undo-confirm");
    await Promise.all([page.waitForURL(`${base}/test/dashboard/`), page.click("#confirm-button")]);
    expect((await rows()) === 2, `expected the 2 alerts back, saw ${await rows()}`);
    await shot("dashboard-restored");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
});
