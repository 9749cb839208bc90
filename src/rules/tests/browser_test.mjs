// Browser test of the rules pages: headless Chromium logs in as a user who is no administrator,
// walks the main menu to the rule list, creates a rule on an event type and a recorder with an
// immediate e-mail to herself, changes it to last for at least 5 minutes, removes it through the
// confirmation page, follows the undo link and sees it back; a rule on an administrative event
// type shows the API's refusal; the recorder and user pickers page through their REST lists
// (more recorders and users than one page), their searches narrow them, and a recorder of the
// second page is saved with a rule and named again when the rule is edited. Screenshots of the
// list, the editor, an open picker and the confirmation go under the build folder; no page may
// log a console error.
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

  await check("the pickers page through their lists, search them and keep what is chosen", async () => {
    const options = (kind) => page.evaluate((k) =>
      Array.from(document.querySelectorAll(`.picker-${k} option`)).map((o) => o.textContent), kind);
    const shown = (kind, n) => page.waitForFunction(([k, m]) =>
      document.querySelectorAll(`.picker-${k} option`).length === m, [kind, n]);
    await page.goto(`${base}/rules/`);
    await page.waitForSelector("#rules-table");
    await page.click("#new-rule");
    await page.waitForSelector("#rule-form");
    await selectByLabel(".event-types", ["Video motion"]);
    // 57 recorders: the first page holds 50 of them, by name; "More" brings the rest.
    await shown("servers", 50);
    const first = await options("servers");
    expect(first[0] === "Dock NVR 01" && first[49] === "Dock NVR 50", `first page ${first[0]} … ${first[49]}`);
    expect((await page.textContent(".picker-servers .picker-status")) === "50 of 57", "no count of the list");
    await page.click(".picker-servers .picker-more");
    await shown("servers", 57);
    expect(await page.locator(".picker-servers .picker-more").isHidden(), "More stays after the last page");
    const groups = await page.locator(".picker-servers optgroup").evaluateAll((gs) => gs.map((g) => g.label));
    expect(groups.length === 2 && groups.some((g) => /(^|\/ )Dock$/.test(g)), `groups ${groups}`);
    // The search asks the list again; the group's label counts what the count service finds.
    const searched = page.waitForResponse((r) => r.url().includes("/api/servers/?") && r.url().includes("name__icontains=NVR%205"));
    await page.fill(".picker-servers .picker-search", "NVR 5");
    expect((await searched).status() === 200, "the recorder list refused the search");
    await shown("servers", 6);
    await page.waitForFunction(() => /Dock \(6\)$/.test(document.querySelector(".picker-servers optgroup").label));
    await selectByLabel(".servers", ["Dock NVR 53"]);
    // The users: 57 of them, searched the same way; "me" stays chosen.
    await shown("users", 50);
    await page.fill(".picker-users .picker-search", "crew5");
    await shown("users", 7);
    const users = await options("users");
    expect(users[0] === "me" && users.slice(1).join() === "crew50,crew51,crew52,crew53,crew54,crew55", `users ${users}`);
    expect((await page.locator(".target-users option:checked").allTextContents()).join() === "me", "the user picker lost its choice");
    await shot("editor-picker");
    // Another search: the chosen recorder stays, chosen.
    await page.fill(".picker-servers .picker-search", "quay");
    await page.waitForFunction(() => Array.from(document.querySelectorAll(".picker-servers option"))
      .map((o) => o.textContent).sort().join() === "Dock NVR 53,Quay NVR");
    expect((await page.locator(".servers option:checked").allTextContents()).join() === "Dock NVR 53", "the choice was lost by the search");
    await Promise.all([page.waitForURL(`${base}/listrules/`), page.click("#save-rule")]);
    const row = page.locator("#rules-table tr.rule-row", { hasText: "Dock NVR 53" });
    await row.waitFor();
    const id = await row.getAttribute("data-rule-id");
    await Promise.all([page.waitForURL(`${base}/editrule/${id}/`), row.locator(".edit-rule").click()]);
    await page.waitForSelector("#rule-form");
    // Not on the first page: its name is read by its slug.
    await page.waitForFunction(() => document.querySelectorAll(".picker-servers option").length === 51);
    expect((await page.locator(".servers option:checked").allTextContents()).join() === "Dock NVR 53", "the recorder was not named again");
    await shot("editor-chosen");
  });

  await check("no page logged a console error", async () => {
    const errors = unexpectedErrors();
    expect(errors.length === 0, errors.join("\n"));
  });
});
