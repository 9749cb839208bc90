// Browser test of the role pages: headless Chromium logs in as the root administrator, walks the
// main menu to the role list and the unmanaged role list, reads the action icons each role's
// rules give, opens a role whose copy differs on 17 recorders, removes, unmanages and restores
// roles, asks for a resync and takes a role found on a recorder under management, which opens
// the editor, where it is refused a duplicate name and adds a role. Screenshots of each page go
// under the build folder; no page may log a console error but the refused write's.
// Usage: node browser_test.mjs <path of kn_userrole_testsite> [screenshot folder]

import { check, expect, siteBrowserTest } from "../browser/harness.mjs";

const PASSWORD = "Harbour#Lamp7";

await siteBrowserTest({ usage: "<kn_userrole_testsite>", shots: "userrole-screenshots", site: {
  dirPrefix: "kn-userrole-browser-",
  env: { _KN_ADMIN_PASSWORD: PASSWORD },
} }, async ({ page, base, shot, consoleErrors }) => {
  const messages = async () => (await page.locator("#messages").textContent()).trim();
  // A role's row; "Live Only" is the one of the group "Branch" (the predefined one is the root
  // group's).
  const row = (name) => {
    const rows = page.locator("#list-table tbody tr", { has: page.locator("a", { hasText: name }) });
    return name === "Live Only" ? rows.filter({ hasText: "Branch" }) : rows;
  };
  async function confirmAt(url, landing) {
    await page.goto(url);
    await Promise.all([page.waitForURL(landing), page.click("#confirm-button")]);
  }
  async function managedList() {
    await page.goto(`${base}/userrolelistrefresh/`);
    return page.textContent("#list-table");
  }
  // A role's slug, from its detail link in the list on the page.
  const slugs = {};
  async function slugOf(name) {
    const href = await row(name).locator("td a").first().getAttribute("href");
    slugs[name] = href.split("/")[2];
    return slugs[name];
  }

  await check("the main menu leads to the role list, with its CSV and filters", async () => {
    await page.goto(`${base}/accounts/login/?next=/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
    await Promise.all([page.waitForURL(`${base}/userroles/`), page.click("#menu-user-roles a")]);
    const text = await page.textContent("#list-table");
    expect(text.includes("Busy Role") && text.includes("Live Only"), `list: ${text}`);
    expect((await page.locator("#export").count()) === 1 && (await page.locator("#preferences").count()) === 1,
           "no CSV or filters");
    expect((await page.getAttribute("#menu-user-roles a", "aria-current")) === "page", "entry not marked");
    // The former address of the same list still answers, with the list.
    await Promise.all([page.waitForURL(`${base}/userroles/?page=1`), page.goto(`${base}/userrolelistrefresh/?page=1`)]);
    await shot("list");
  });

  await check("the managed list offers each icon only where the role's rules allow it", async () => {
    await managedList();
    const titles = async (name) => (await row(name).locator("td a[title]").evaluateAll((as) => as.map((a) => a.title))).join();
    const cases = [
      ["Live Only", "Edit user role,Delete User Role"],           // no users at all
      ["Dock Role", "Edit user role,Unmanage user role"],         // recorder users, no grants
      ["Busy Role", "Edit user role"],                            // a user holds it
    ];
    for (const [name] of cases.concat([["Night Shift"]])) await slugOf(name);
    for (const [name, expected] of cases) expect((await titles(name)) === expected, `${name}: ${await titles(name)}`);
    expect(!(await page.textContent("#list-table")).includes("Found Role"), "an unmanaged role is listed as managed");
    await shot("managed-list");
  });

  await check("the unmanaged list shows the role found on a recorder with its manage icon", async () => {
    await Promise.all([page.waitForURL(`${base}/unmanageduserroles/`), page.click("#menu-unmanaged-user-roles a")]);
    const text = await page.textContent("#list-table");
    expect(text.includes("Found Role") && text.includes("NVR 02"), `list: ${text}`);
    expect(await row("Found Role").locator('a[title="Manage User Role"]').count() === 1, "no manage icon");
    await slugOf("Found Role");
    await shot("unmanaged-list");
  });

  await check("12 missing and 5 bad-privilege notices show the first 10 missing and the total 17", async () => {
    await page.goto(`${base}/userrolelistrefresh/`);
    await Promise.all([page.waitForURL(`${base}/userrole/${slugs["Busy Role"]}/`), row("Busy Role").locator("td a").first().click()]);
    expect(await page.locator("#notices li.missing").count() === 10, "missing notices shown");
    expect(await page.locator("#notices li").count() === 10, "notices shown");
    expect((await page.textContent("#notice-total")).trim() === "17", await page.textContent("#notice-total"));
    await shot("detail");
  });

  await check("a resync from the detail page marks the differing copies and goes back to that page", async () => {
    await page.goto(`${base}/userrole/${slugs["Busy Role"]}/`);
    await Promise.all([page.waitForURL(/\/syncuserrolewithserver\//), page.click("#resync")]);
    // The browser's Referer is absolute and of this site: the action goes back to its path.
    await Promise.all([page.waitForURL(`${base}/userrole/${slugs["Busy Role"]}/`), page.click("#confirm-button")]);
    await page.goto(`${base}/userrole/${slugs["Busy Role"]}/`);
    expect((await page.textContent("#notice-total")).trim() === "12", `total after resync: ${await page.textContent("#notice-total")}`);
    expect(await page.locator("#notices li.missing").count() === 10, "the missing notices stay open");
  });

  await check('"Live Only" is removed as LiveOnly and its undo restores it', async () => {
    await managedList();
    const remove = await row("Live Only").locator('a[title="Delete User Role"]').getAttribute("href");
    expect(remove === `/removeuserrole/${slugs["Live Only"]}`, `remove link: ${remove}`);
    await row("Live Only").locator('a[title="Delete User Role"]').click();
    await page.waitForSelector("#confirm-button");
    await shot("remove-confirm");
    await Promise.all([page.waitForURL(`${base}/userroles/`), page.click("#confirm-button")]);
    expect((await messages()).includes("LiveOnly successfully removed (undo)"), await messages());
    // The message is on the list page itself, which the next visit replaces.
    const undo = await page.locator("#messages a.undo").getAttribute("href");
    await managedList();
    expect(await row("Live Only").count() === 0, "still listed");
    expect(undo === `/undodeleteuserrole/${slugs["Live Only"]}`, `undo: ${undo}`);
    await confirmAt(`${base}${undo}`, `${base}/userroles/`);
    await managedList();
    expect(await row("Live Only").count() === 1, "not restored");
  });

  await check("a role held only by a removed user loses that grant and is removed", async () => {
    await confirmAt(`${base}/removeuserrole/${slugs["Night Shift"]}`, `${base}/userroles/`);
    expect((await messages()).includes("NightShift successfully removed"), await messages());
  });

  await check("a role with recorder users is unmanaged; its undo needs the old group", async () => {
    await confirmAt(`${base}/removeuserrole/${slugs["Dock Role"]}`, `${base}/userroles/`);
    expect((await messages()).includes("DockRole is no longer managed (undo)"), await messages());
    const undo = await page.locator("#messages a.undo").getAttribute("href");
    expect(undo === `/undounmanageuserrole/${slugs["Dock Role"]}?groupid=1`, `undo: ${undo}`);
    await confirmAt(`${base}/undounmanageuserrole/${slugs["Dock Role"]}`, `${base}/userroles/`);
    expect((await messages()).includes("Cannot resurrect this user role. Please manually recreate it."), await messages());
    await confirmAt(`${base}${undo}`, `${base}/userroles/`);
    // Managed again, with its recorder user back: it may be unmanaged once more.
    await managedList();
    expect(await row("Dock Role").locator('a[title="Unmanage user role"]').count() === 1, "recorder user not reattached");
  });

  // Its recorder lies in the group "Branch", which the role joins.
  await check("managing the found role opens the role editor", async () => {
    await page.goto(`${base}/unmanageduserroles/`);
    await Promise.all([page.waitForURL(/\/promoteuserrole\//), row("Found Role").locator('a[title="Manage User Role"]').click()]);
    await page.waitForSelector("#confirm-button");
    await shot("promote-confirm");
    await Promise.all([page.waitForURL(`${base}/edituserrole/${slugs["Found Role"]}/`), page.click("#confirm-button")]);
    expect((await messages()).includes("User Role successfully added to Branch"), await messages());
    await page.waitForSelector("#role-form, #app-error");
    expect(await page.locator("#role-form").count() === 1, await page.textContent("#app"));
    await shot("editor");
  });

  await check("the editor shows the resource's refusal and stores a new role, which it then shows", async () => {
    await page.goto(`${base}/userroles/`);
    await Promise.all([page.waitForURL(`${base}/adduserrole/`), page.click("#add-user-role")]);
    await page.waitForSelector("#role-form");
    await page.fill("#id_name", "Busy Role");
    await page.click("#save");
    await page.waitForSelector("#form-errors .alert");
    const refusal = await page.textContent("#form-errors");
    expect(refusal.includes("Duplicate user role called Busy Role exists"), `refusal: ${refusal}`);
    await page.fill("#id_name", "Harbour Watch");
    await page.locator("#id_group").selectOption({ label: "Branch" });
    await page.check('input[name="Search"]');
    await page.selectOption('select[name="ptzPriority"]', "7");
    await shot("editor-add");
    await Promise.all([page.waitForURL(/\/userrole\/[^/]+\/$/), page.click("#save")]);
    expect((await page.textContent("#title")).trim() === "Harbour Watch", await page.textContent("#title"));
    const fields = await page.textContent("#fields");
    expect(fields.includes("Branch") && fields.includes("7"), `fields: ${fields}`);
  });

  await check("no page logged a console error", async () => {
    // Chromium reports every answer of 400 as a failed load: the duplicate name's refusal is one.
    const refused = (e) => e.includes(`${base}/adduserrole/: Failed to load resource: the server responded with a status of 400`);
    const errors = consoleErrors.filter((e) => !refused(e));
    expect(errors.length === 0 && consoleErrors.length === 1, consoleErrors.join("\n"));
  });
});
