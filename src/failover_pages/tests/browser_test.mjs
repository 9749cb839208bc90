// Browser test of the failover pages: headless Chromium logs in as the root administrator,
// walks the main menu to the group list, is refused a group with one recorder in both lists,
// creates a group (its spare from the subgroup moves to the root group), follows the detail
// page's refreshed parts, fails a protected recorder over through the pop-up (which offers only
// Spare Standby spares of the group), schedules its failback, edits the group, is refused the
// removal of a group with members and removes an empty one. The subgroup's administrator then
// sees only the recorders he may see. Screenshots of each page go under the build folder; no page
// may log a console error.
// Usage: node browser_test.mjs <path of kn_failover_testsite> [screenshot folder]

import { check, expect, siteBrowserTest } from "../../../tests/browser/harness.mjs";

const PASSWORD = "Harbour#Lamp7";

await siteBrowserTest({ usage: "<kn_failover_testsite>", shots: "failover-screenshots", site: {
  dirPrefix: "kn-failover-browser-",
  env: { _KN_ADMIN_PASSWORD: PASSWORD },
} }, async ({ page, base, shot, consoleErrors }) => {
  async function login(name) {
    await page.goto(`${base}/accounts/login/?next=/`);
    await page.fill('input[name="username"]', name);
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
  }
  async function select(name, labels) {
    await page.locator(`select[name="${name}"]`).selectOption(labels.map((label) => ({ label })));
  }
  const messages = async () => (await page.locator("#messages").textContent()).trim();

  await check("the root administrator reaches the empty group list from the main menu", async () => {
    await login("admin");
    await Promise.all([page.waitForURL(`${base}/failovergroups/`), page.click("#menu-failover-groups a")]);
    const text = await page.textContent("#list-table");
    expect(text.includes("No failover groups match search criteria"), `list: ${text}`);
    await shot("list-empty");
  });

  await check("a recorder in both lists is refused with the form-wide error", async () => {
    await Promise.all([page.waitForURL(`${base}/addfailovergroup/`), page.click("#add-failover-group")]);
    const offered = await page.locator('select[name="spare_servers"] option').allTextContents();
    expect(!offered.includes("Old Recorder"), `a recorder without failover support is offered: ${offered}`);
    const groups = await page.locator('select[name="spare_servers"] optgroup').evaluateAll((els) => els.map((e) => e.label));
    expect(groups.join() === "Enterprise,Enterprise / Branch", `groups: ${groups}`);
    await page.fill('input[name="name"]', "Harbour group");
    await select("spare_servers", ["Pier Spare"]);
    await select("protected_servers", ["Pier Spare"]);
    await Promise.all([page.waitForURL(`${base}/addfailovergroup/`), page.click("#save")]);
    const error = await page.textContent("#form-errors");
    expect(error.includes("Server Pier Spare cannot be added to both spare and protected lists."), `error: ${error}`);
    await shot("add-refused");
  });

  await check("a group is created; its spare from the subgroup is moved into the root group", async () => {
    await page.fill('input[name="name"]', "Harbour group");
    await page.fill('input[name="timeoutInSeconds"]', "60");
    await select("spare_servers", ["Pier Spare", "Dock Spare"]);
    await select("protected_servers", ["Harbour NVR", "Quay NVR"]);
    await shot("add");
    await Promise.all([page.waitForURL(`${base}/failovergroups/`), page.click("#save")]);
    expect((await messages()).includes("Failover group successfully added"), await messages());
    const row = await page.textContent("#list-table tbody tr");
    expect(/Harbour group\s*2\s*2/.test(row), `row: ${row}`);
    await shot("list");
  });

  let detailUrl;
  await check("the detail page shows the members and refreshes its parts", async () => {
    await page.click("#list-table tbody tr a");
    await page.waitForSelector("#protected-table");
    detailUrl = page.url();
    const protectedText = await page.textContent("#protected-table");
    expect(protectedText.includes("Harbour NVR") && protectedText.includes("Quay NVR"), protectedText);
    const spares = await page.textContent("#spare-table");
    expect(spares.includes("Dock Spare") && spares.includes("Pier Spare"), spares);
    const refreshed = await page.waitForResponse((r) => r.url().includes("/failoverserverrefresh/?failovergroupid="), { timeout: 15000 });
    expect(refreshed.status() === 200, `refresh answered ${refreshed.status()}`);
    await page.waitForSelector("#protected-table");
    await shot("detail");
  });

  await check("the manual failover pop-up offers only the group's Spare Standby spares and schedules", async () => {
    await page.locator("#protected-table tr", { hasText: "Harbour NVR" }).locator(".manual-failover").click();
    await page.waitForSelector("#failover-popup select");
    const offered = (await page.locator("#failover-popup select option").allTextContents()).filter((t) => !t.startsWith("---"));
    expect(offered.sort().join() === "Dock Spare,Pier Spare", `offered: ${offered}`);
    await page.locator("#failover-popup select").selectOption({ label: "Pier Spare" });
    await shot("failover-popup");
    await page.click("#failover-submit");
    await page.waitForSelector("#failover-reply .reply-message");
    const reply = await page.textContent("#failover-reply");
    expect(reply.includes("Server failover successfully scheduled"), `reply: ${reply}`);
    await page.keyboard.press("Escape");
  });

  await check("failback scheduling answers in the page", async () => {
    await page.goto(detailUrl);
    await page.locator("#protected-table tr", { hasText: "Harbour NVR" }).locator(".server-failback").click();
    await page.waitForSelector("#failback-reply .reply-message");
    const reply = await page.textContent("#failback-reply");
    expect(reply.includes("Server Failback scheduled"), `reply: ${reply}`);
    await page.locator("#protected-table tr", { hasText: "Quay NVR" }).locator(".server-failback").click();
    await page.waitForFunction(() => document.querySelector("#failback-reply").textContent.includes("nothing was scheduled"));
  });

  await check("the group is edited", async () => {
    await Promise.all([page.waitForURL(/\/editfailovergroup\//), page.click("#edit")]);
    const chosen = await page.locator('select[name="protected_servers"] option:checked').allTextContents();
    expect(chosen.sort().join() === "Quay NVR", `preselected: ${chosen}`);
    await page.fill('input[name="timeoutInSeconds"]', "90");
    await shot("edit");
    await Promise.all([page.waitForURL(`${base}/failovergroups/`), page.click("#save")]);
    expect((await messages()).includes("Failover group successfully updated"), await messages());
  });

  await check("removing a group with members is refused, an empty one is removed", async () => {
    await page.goto(detailUrl);
    await Promise.all([page.waitForURL(/\/removefailovergroup\//), page.click("#delete")]);
    await shot("delete");
    await Promise.all([page.waitForURL(detailUrl), page.click("#confirm-button")]);
    expect((await messages()).includes("Cannot delete group"), await messages());
    await page.goto(`${base}/addfailovergroup/`);
    await page.fill('input[name="name"]', "Empty group");
    await Promise.all([page.waitForURL(`${base}/failovergroups/`), page.click("#save")]);
    await page.locator("#list-table tbody tr a", { hasText: "Empty group" }).click();
    await page.waitForSelector("#delete");
    await Promise.all([page.waitForURL(/\/removefailovergroup\//), page.click("#delete")]);
    await Promise.all([page.waitForURL(`${base}/failovergroups/`), page.click("#confirm-button")]);
    const text = await page.textContent("#list-table");
    expect(!text.includes("Empty group") && text.includes("Harbour group"), `list: ${text}`);
  });

  await check("the subgroup's administrator sees only the recorders he may see", async () => {
    await Promise.all([page.waitForNavigation(), page.click(".account form button")]);
    await login("branchadmin");
    await page.goto(detailUrl);
    await page.waitForSelector("#spare-table");
    // The spares became spares in the root group, out of his sight; his own recorder stays.
    const spares = await page.textContent("#spare-table");
    expect(!spares.includes("Dock Spare") && !spares.includes("Pier Spare"), `spares: ${spares}`);
    const protectedText = await page.textContent("#protected-table");
    expect(protectedText.includes("Quay NVR") && !protectedText.includes("Harbour NVR"), `protected: ${protectedText}`);
    await shot("detail-subgroup");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
});
