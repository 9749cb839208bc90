// Browser test of the administrative event pages: headless Chromium logs in as the superuser,
// walks the main menu to the event list, filters it and saves the preferences, acknowledges an
// event from the list and lands back on the same page, opens the alert list, deletes an alert
// and undoes it, and opens an event's detail page, which draws the event through the REST API
// and acknowledges it. A user who is not a superuser is sent to the login page. Screenshots of
// each page go under the build folder; no page may log a console error.
// Usage: node browser_test.mjs <path of kn_admin_events_testsite> [screenshot folder]

import { check, expect, siteBrowserTest } from "../../../tests/browser/harness.mjs";

const PASSWORD = "Ledger#Lamp7";

await siteBrowserTest({ usage: "<kn_admin_events_testsite>", shots: "admin-events-screenshots", site: {
  dirPrefix: "kn-admin-events-browser-",
  env: { _KN_ADMIN_PASSWORD: PASSWORD },
} }, async ({ page, base, shot, consoleErrors }) => {
  async function login(name) {
    await page.goto(`${base}/accounts/login/?next=/`);
    await page.fill('input[name="username"]', name);
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
  }
  const messages = async () => (await page.locator("#messages").textContent()).trim();
  const rowCount = async () => page.locator("#list-table tbody tr[data-pk]").count();

  await check("the superuser reaches the event list from the main menu", async () => {
    await login("admin");
    await Promise.all([page.waitForURL(`${base}/adminevents/`), page.click("#menu-admin-events a")]);
    expect((await rowCount()) === 3, `rows: ${await rowCount()}`);
    const text = await page.textContent("#list-table");
    expect(text.includes("Server 'Dock NVR' modified by 'admin'"), `list: ${text}`);
    await shot("event-list");
  });

  await check("the list is filtered by target and the preferences are saved", async () => {
    await page.click("#list-preferences summary");
    await page.fill('input[name="entity_filter"]', "dock");
    await Promise.all([page.waitForLoadState("load"), page.click("#save-preferences")]);
    await page.goto(`${base}/adminevents/`);
    expect((await rowCount()) === 1, `rows after the saved filter: ${await rowCount()}`);
    await shot("event-list-filtered");
    await page.click("#list-preferences summary");
    await page.fill('input[name="entity_filter"]', "");
    await Promise.all([page.waitForLoadState("load"), page.click("#save-preferences")]);
    await page.goto(`${base}/adminevents/?page=1`);
    expect((await rowCount()) === 3, `rows after clearing: ${await rowCount()}`);
  });

  await check("acknowledging from the list returns to the same page", async () => {
    const link = page.locator('#list-table a[title="Acknowledge event"]').first();
    await Promise.all([page.waitForURL(/acknowledgeadminevent/), link.click()]);
    await shot("acknowledge-confirm");
    await Promise.all([page.waitForURL(`${base}/adminevents/?page=1`), page.click('main button[type="submit"]')]);
    expect((await page.locator('#list-table a[title="Unacknowledge event"]').count()) === 1, "one event acknowledged");
    await shot("event-list-acknowledged");
  });

  await check("an alert is deleted from the alert list and the deletion undone", async () => {
    await Promise.all([page.waitForURL(`${base}/listadminalerts/`), page.click("#menu-admin-alerts a")]);
    const before = await rowCount();
    expect(before === 2, `open alerts: ${before}`);
    await shot("alert-list");
    await Promise.all([page.waitForURL(/deleteadminalert/), page.locator('#list-table a[title="Delete alert"]').first().click()]);
    await Promise.all([page.waitForLoadState("load"), page.click('main button[type="submit"]')]);
    expect((await messages()).includes("Successfully deleted admin alert"), await messages());
    await shot("alert-deleted");
    await Promise.all([page.waitForURL(/undodeleteadminalert/), page.locator("#messages a", { hasText: "undo" }).click()]);
    await Promise.all([page.waitForLoadState("load"), page.click('main button[type="submit"]')]);
    await page.goto(`${base}/listadminalerts/`);
    expect((await rowCount()) === before, `alerts after the undo: ${await rowCount()}`);
    await shot("alert-restored");
  });

  await check("an event's detail page draws the event and acknowledges it", async () => {
    await page.goto(`${base}/adminevents/`);
    await Promise.all([page.waitForURL(/\/adminevent\/\d+$/), page.locator("#list-table tbody tr[data-pk] td a").first().click()]);
    await page.waitForSelector("#event-summary");
    const summary = await page.textContent("#event-summary");
    expect(summary.includes("Quay group"), `summary: ${summary}`);
    expect((await page.locator("#changes tbody tr").count()) === 1, "the change map");
    await page.click("#acknowledge");
    await page.waitForFunction(() => document.querySelector("#history li") !== null);
    const history = await page.textContent("#history");
    expect(history.includes("Acknowledged"), `history: ${history}`);
    await shot("event-detail");
  });

  await check("a user who is not a superuser is sent to the login page", async () => {
    await page.context().clearCookies();
    await login("plain");
    await page.goto(`${base}/adminevents/`);
    expect(page.url().includes("/accounts/login/"), `at ${page.url()}`);
    await page.goto(`${base}/listadminalerts/`);
    expect(page.url().includes("/accounts/login/"), `at ${page.url()}`);
    await shot("refused");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
});
