// Browser test of the rules pages: headless Chromium logs in as a user who is no administrator,
// walks the main menu to the rule list, creates a rule on an event type and a recorder with an
// immediate e-mail to herself, changes it to last for at least 5 minutes, removes it through the
// confirmation page, follows the undo link and sees it back; a rule on an administrative event
// type shows the API's refusal. Screenshots of the list, the editor and the confirmation go under
// the build folder; no page may log a console error.
// Usage: node browser_test.mjs <path of kn_rules_testsite> [screenshot folder]

import { check, expect, siteBrowserTest } from "../../../tests/browser/harness.mjs";

const PASSWORD = "Harbour#Lamp7";

await siteBrowserTest({ usage: "<kn_rules_testsite>", shots: "rules-screenshots", site: {
  dirPrefix: "kn-rules-browser-",
  env: { _KN_ADMIN_PASSWORD: PASSWORD },
} }, async ({ page, base, shot, consoleErrors }) => {
  // The refusal of a write arrives as a 403 answer, which the browser logs as a failed load.
  const expectedRefusals = [];
  const unexpectedErrors = () => consoleErrors.filter((e) => !expectedRefusals.includes(e));

  async function selectByLabel(selector, labels) {
    await page.locator(selector).first().selectOption(labels.map((label) => ({ label })));
  }
  async function rows() {
    await page.waitForSelector("#rules-table, #no-rules");
    return page.locator("#rules-table tbody tr.rule-row");
  }

  await check("a user reaches the rule list from the main menu", async () => {
    await page.goto(`${base}/accounts/login/?next=/`);
    await page.fill('input[name="username"]', "alice");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    await Promise.all([page.waitForURL(`${base}/rules/`), page.click("#menu-rules a")]);
    await page.waitForSelector("#no-rules");
    expect((await page.textContent("#title")) === "Rules", "the list has no title");
    await shot("list-empty");
  });

  let ruleId;
  await check("she creates a rule on an event type and a recorder with an immediate e-mail to herself", async () => {
    await page.click("#new-rule");
    await page.waitForSelector("#rule-form");
    await selectByLabel(".condition-type", ["starts"]);
    await selectByLabel(".event-types", ["Video motion"]);
    // The search counts the recorders per group through the count service.
    const counted = page.waitForResponse((r) => r.url().includes("/groupIdServerCountMap/?search=harb"));
    await page.fill(".picker-search >> nth=0", "harb");
    expect((await counted).status() === 200, "the count service refused");
    await page.waitForFunction(() => /\(1\)$/.test(document.querySelector(".servers optgroup").label));
    await selectByLabel(".servers", ["Harbour NVR"]);
    const action = await page.locator(".action-type option:checked").textContent();
    const when = await page.locator(".frequency option:checked").textContent();
    const to = await page.locator(".target-users option:checked").allTextContents();
    expect(action === "SendEmail" && when === "Immediately" && to.join() === "me", `action ${action} ${when} ${to}`);
    await shot("editor-new");
    await Promise.all([page.waitForURL(`${base}/listrules/`), page.click("#save-rule")]);
    const listed = await rows();
    expect((await listed.count()) === 1, `${await listed.count()} rules listed`);
    const text = await listed.first().textContent();
    expect(text.includes("Video motion") && text.includes("starts") && text.includes("Harbour NVR"), `row: ${text}`);
    expect(text.includes("SendEmail (Immediately) to me"), `row: ${text}`);
    ruleId = await listed.first().getAttribute("data-rule-id");
    await shot("list");
  });

  await check("she changes it to last for at least 5 minutes", async () => {
    await Promise.all([page.waitForURL(`${base}/editrule/${ruleId}/`), page.click(".edit-rule")]);
    await page.waitForSelector("#rule-form");
    expect((await page.locator(".servers option:checked").textContent()) === "Harbour NVR", "the recorder was not read back");
    await selectByLabel(".condition-type", ["lasts for at least"]);
    await page.fill(".duration", "5");
    await shot("editor");
    await Promise.all([page.waitForURL(`${base}/listrules/`), page.click("#save-rule")]);
    const text = await (await rows()).first().textContent();
    expect(text.includes("lasts for at least 5 min"), `row: ${text}`);
  });

  await check("she removes it through the confirmation page and restores it with the undo link", async () => {
    await Promise.all([page.waitForURL(`${base}/removerule/${ruleId}/`), page.click(".remove-rule")]);
    await shot("remove-confirm");
    await Promise.all([page.waitForURL(`${base}/listrules/`), page.click("#confirm-button")]);
    const message = await page.textContent("#messages");
    expect(message.includes("Successfully deleted rule (undo)"), `message: ${message}`);
    await page.waitForSelector("#no-rules");
    await shot("removed");
    await Promise.all([page.waitForURL(`${base}/undodeleterule/${ruleId}/`), page.click("#messages a.undo")]);
    await shot("undo-confirm");
    await Promise.all([page.waitForURL(`${base}/listrules/`), page.click("#confirm-button")]);
    const back = await rows();
    expect((await back.count()) === 1, "the rule is not back");
    expect((await back.first().getAttribute("data-rule-id")) === ruleId, "another rule is listed");
  });

  await check("a rule on an administrative event type shows the API's refusal", async () => {
    await page.goto(`${base}/rules/`);
    await page.waitForSelector("#rules-table");
    await page.click("#new-rule");
    await page.waitForSelector("#rule-form");
    await selectByLabel(".event-types", ["User Created"]);
    const refused = page.waitForResponse((r) => r.url().endsWith("/api/rules/") && r.request().method() === "POST");
    await page.click("#save-rule");
    expect((await refused).status() === 403, "the write was not refused");
    await page.waitForSelector("#rule-errors");
    const text = await page.textContent("#rule-errors");
    expect(text === "You do not have permission to modify rules that include admin event types.", `shown: ${text}`);
    for (const e of consoleErrors) if (/status of 403/.test(e)) expectedRefusals.push(e);
    await shot("editor-refused");
  });

  await check("no page logged a console error", async () => {
    const errors = unexpectedErrors();
    expect(errors.length === 0, errors.join("\n"));
  });
});
