// Browser test of the recurrence widget in a scheduling popup: headless Chromium opens the
// configuration-save popup of a recorder, enters a weekly rule on Monday and Friday in the widget,
// sends it, sees the rule stored as such, opens the edit popup and finds the rule shown again, then
// sends an invalid form and sees its errors in the popup; walks from the main menu to the list,
// a detail page and its confirmed removal and undo. Screenshots of each step go under the build
// folder; no page may log a console error.
// Usage: node browser_test.mjs <path of kn_scheduling_testsite> [screenshot folder]

import { join } from "node:path";
import { check, expect, siteBrowserTest } from "../../../tests/browser/harness.mjs";

const ADMIN_PASSWORD = "Harbour#Lamp7";
await siteBrowserTest({ usage: "<kn_scheduling_testsite>", shots: "scheduling-screenshots", site: { dirPrefix: "kn-scheduling-browser-", env: { _KN_ADMIN_PASSWORD: ADMIN_PASSWORD } }, viewport: { width: 1280, height: 900 } }, async ({ page, base, shot, consoleErrors }) => {
  const popup = page.locator("#reveal-modal .scheduling-popup");

  await check("the popup opens with the recurrence widget", async () => {
    await page.goto(`${base}/accounts/login/?next=/test/scheduling/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', ADMIN_PASSWORD);
    await Promise.all([page.waitForURL(`${base}/test/scheduling/`), page.click('main button[type="submit"]')]);
    await page.click("#schedule-config-save");
    await popup.locator("#recurrence-freq").waitFor();
    await shot("popup-opened");
  });

  await check("a weekly Monday and Friday rule entered in the widget is stored as such", async () => {
    await popup.locator('input[name="name"]').fill("Weekday backup");
    await popup.locator("#recurrence-start").fill("2030-01-07T09:30");
    await popup.locator("#recurrence-freq").selectOption("2");
    await popup.locator("#recurrence-day-0").check();
    await popup.locator("#recurrence-day-4").check();
    await shot("popup-weekly");
    await popup.locator("#schedule-submit").click();
    await page.locator("#reveal-modal .scheduling-done").waitFor();
    const done = await page.textContent("#reveal-modal .scheduling-done");
    expect(done.includes("Save of server configuration successfully scheduled."), `reply: ${done}`);
    await shot("popup-saved");
    await page.goto(`${base}/test/scheduling/`);
    const stored = await page.textContent("#scheduled-saves tbody tr .stored");
    expect(stored.includes("DTSTART:20300107T093000Z") && stored.includes("RRULE:FREQ=WEEKLY;BYDAY=MO,FR"), `stored: ${stored}`);
    const repeats = await page.textContent("#scheduled-saves tbody tr .repeats");
    expect(repeats.trim() === "weekly, each Monday, Friday starting on Jan 7, 2030", `repeats: ${repeats}`);
    await shot("host-stored");
  });

  await check("the edit popup shows the stored rule again", async () => {
    await page.click("#scheduled-saves tbody tr .edit");
    await popup.locator("#recurrence-freq").waitFor();
    expect((await popup.locator("#recurrence-freq").inputValue()) === "2", "frequency not weekly");
    expect(await popup.locator("#recurrence-day-0").isChecked(), "Monday not checked");
    expect(await popup.locator("#recurrence-day-4").isChecked(), "Friday not checked");
    for (const d of [1, 2, 3, 5, 6]) expect(!(await popup.locator(`#recurrence-day-${d}`).isChecked()), `day ${d} checked`);
    const start = await popup.locator("#recurrence-start").inputValue();
    expect(start === "2030-01-07T09:30", `start ${start}`);
    expect((await popup.locator('input[name="name"]').inputValue()) === "Weekday backup", "name lost");
    await shot("edit-popup");
  });

  await check("an invalid submission shows the form's errors in the popup", async () => {
    await popup.locator('input[name="name"]').fill("");
    await popup.locator("#recurrence-freq").selectOption("1");
    await popup.locator("#recurrence-monthdays").fill("1, 40");
    await popup.locator("#schedule-submit").click();
    await page.locator("#reveal-modal .scheduling-popup .invalid-feedback").first().waitFor();
    const text = await popup.textContent();
    expect(text.includes("This field is required."), `no name error: ${text}`);
    expect(text.includes("Enter whole numbers."), `no day error: ${text}`);
    // What was entered stays in the widget.
    expect((await popup.locator("#recurrence-freq").inputValue()) === "1", "frequency lost");
    await shot("popup-errors");
    await page.goto(`${base}/test/scheduling/`);
    const stored = await page.textContent("#scheduled-saves tbody tr .stored");
    expect(stored.includes("RRULE:FREQ=WEEKLY;BYDAY=MO,FR"), `changed by an invalid form: ${stored}`);
  });

  await check("the main menu leads to the scheduled saves, their detail page and a confirmed removal", async () => {
    await page.goto(`${base}/`);
    await Promise.all([page.waitForURL(`${base}/test/scheduling/`), page.click("#menu-config-saves a")]);
    await shot("menu-list");
    const slug = await page.getAttribute("#scheduled-saves tbody tr", "data-slug");
    await Promise.all([page.waitForURL(`${base}/scheduledconfigsave/${slug}/`), page.click("#scheduled-saves tbody tr .detail")]);
    const repeats = await page.textContent("#recurrence-rule");
    expect(repeats.includes("weekly"), `detail repeats: ${repeats}`);
    expect((await page.textContent("#scheduled-by")).trim() === "admin", "scheduled by");
    await shot("detail");
    await Promise.all([page.waitForURL(`${base}/removescheduledconfigsave/${slug}/`), page.click("#remove")]);
    await page.locator("#confirm").waitFor();
    await shot("remove-confirm");
    await page.click("#confirm-button");
    await page.waitForURL(`${base}/`);
    const text = await page.textContent("#messages");
    expect(text.includes("Successfully deleted scheduled action"), `message: ${text}`);
    await shot("removed");
    await Promise.all([page.waitForURL(`${base}/undodeletescheduledconfigsave/${slug}/`), page.click("#messages a")]);
    await page.locator("#confirm").waitFor();
    await page.click("#confirm-button");
    await page.waitForURL(`${base}/`);
    await page.goto(`${base}/test/scheduling/`);
    expect((await page.getAttribute("#scheduled-saves tbody tr", "data-slug")) === slug, "not restored");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
});
