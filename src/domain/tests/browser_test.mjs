// Browser test of the directory pages: headless Chromium logs in as the root administrator,
// reaches the add page from the main menu (no live record yet), creates the record (it takes
// over the removed one's identifier), edits it with a new password, requests a synchronisation
// and the service principal name and cancels that request, sets the group list's preferences,
// opens a group with its users and notices, is refused the record's removal while an
// association exists, removes it once none does and undoes that. Screenshots of each page go
// under the build folder; no page may log a console error.
// Usage: node browser_test.mjs <path of kn_domain_testsite> [screenshot folder]

import { check, expect, siteBrowserTest } from "../../../tests/browser/harness.mjs";

const PASSWORD = "Harbour#Lamp7";

await siteBrowserTest({ usage: "<kn_domain_testsite>", shots: "domain-screenshots", site: {
  dirPrefix: "kn-domain-browser-",
  env: { _KN_ADMIN_PASSWORD: PASSWORD },
} }, async ({ page, base, shot, consoleErrors }) => {
  async function login(name) {
    await page.goto(`${base}/accounts/login/?next=/`);
    await page.fill('input[name="username"]', name);
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
  }
  const messages = async () => (await page.locator("#messages").textContent()).trim();
  const field = async (name) => (await page.locator(`#fields dt[data-field="${name}"] + dd`).textContent()).trim();

  await check("without a live record the main menu leads to the add page", async () => {
    await login("admin");
    await Promise.all([page.waitForURL(`${base}/adddomain/`), page.click("#menu-domain a")]);
    const type = await page.getAttribute('input[name="password"]', "type");
    expect(type === "password", `password input: ${type}`);
    await shot("add");
  });

  await check("the record is created over the removed one", async () => {
    await page.fill('input[name="hostname"]', "dc.example.test");
    await page.fill('input[name="username"]', "svc@example.test");
    await page.fill('input[name="password"]', "Bind-Secret-1");
    await page.fill('input[name="userSearchBase"]', "OU=Users,DC=example,DC=test");
    await Promise.all([page.waitForURL(`${base}/domain/`), page.click("#save")]);
    expect((await field("hostname")) === "dc.example.test", await field("hostname"));
    // The removed record's service principal name went with it.
    expect((await field("servicePrincipalName")) === "", await field("servicePrincipalName"));
    const body = await page.content();
    expect(!body.includes("Bind-Secret-1"), "the password is on the page");
    const rows = await page.locator("#association-table tbody tr.association-row").count();
    expect(rows === 1, `associations: ${rows}`);
    await shot("detail");
  });

  await check("the record is edited with a new password", async () => {
    await Promise.all([page.waitForURL(`${base}/editdomain/`), page.click("#edit")]);
    const placeholder = await page.getAttribute('input[name="new_password"]', "placeholder");
    expect(placeholder === "Leave blank to keep current password", placeholder);
    await page.fill('input[name="new_password"]', "Bind-Secret-2");
    await page.fill('input[name="minutesBetweenQueries"]', "15");
    await shot("edit");
    await Promise.all([page.waitForURL(`${base}/domain/`), page.click("#save")]);
    expect((await field("minutesBetweenQueries")) === "15", await field("minutesBetweenQueries"));
    expect(!(await page.content()).includes("Bind-Secret-2"), "the password is on the page");
  });

  await check("a synchronisation and the service principal name are requested, the latter cancelled", async () => {
    await Promise.all([page.waitForURL(`${base}/domain/`), page.click("#manual-sync")]);
    expect((await messages()).includes("A synchronisation with the directory was requested."), await messages());
    expect(!(await page.textContent("#manual-refresh")).includes("No"), await page.textContent("#manual-refresh"));
    await Promise.all([page.waitForURL(`${base}/domain/`), page.click("#set-spn")]);
    expect((await page.textContent("#spn")).includes("registration requested"), await page.textContent("#spn"));
    await shot("spn-requested");
    await Promise.all([page.waitForURL(`${base}/domain/`), page.click("#cancel-set-spn")]);
    expect(!(await page.textContent("#spn")).includes("registration requested"), await page.textContent("#spn"));
    expect(await page.locator("#set-spn").count() === 1, "no request button");
  });

  await check("the group list shows the associations and keeps the chosen columns", async () => {
    await Promise.all([page.waitForURL(`${base}/domaingroups/`), page.click("#menu-domain-groups a")]);
    const staff = await page.textContent("#list-table tbody tr:has-text('Staff')");
    expect(staff.includes("Viewer") && staff.includes("Yes / User"), `row: ${staff}`);
    const leavers = await page.textContent("#list-table tbody tr:has-text('Leavers')");
    expect(leavers.includes("(None)") && leavers.includes("(No Access)"), `row: ${leavers}`);
    expect(!(await page.textContent("#list-table")).includes("cn=Staff"), "the distinguished name is shown");
    await page.click("details summary");
    await page.check('input[name="show_distinguishedName"]');
    await Promise.all([page.waitForURL(/\/domaingroups\//), page.click("#preferences button[type=submit]")]);
    await page.goto(`${base}/domaingroups/`);
    expect((await page.textContent("#list-table")).includes("cn=Staff,ou=groups"), "the distinguished name is not shown");
    await shot("groups");
  });

  await check("the group page shows its users and 10 of its 19 notices", async () => {
    await page.locator("#list-table tbody tr a", { hasText: "Staff" }).first().click();
    await page.waitForSelector("#notice-count");
    const count = await page.textContent("#notice-count");
    expect(count.includes("10 of 19 notices shown"), count);
    expect(await page.locator(".notice-missing").count() === 7, "missing notices");
    expect(await page.locator(".notice-bad").count() === 3, "bad notices");
    const users = await page.textContent("#domain-group-users-page");
    expect(users.includes("1 to 10 of 30"), users);
    await shot("group");
  });

  await check("removal is refused while an association exists", async () => {
    await page.goto(`${base}/domain/`);
    await Promise.all([page.waitForURL(`${base}/removedomain/`), page.click("#delete")]);
    await Promise.all([page.waitForURL(`${base}/domain/`), page.click("#confirm-button")]);
    expect((await messages()).includes("Cannot delete domain"), await messages());
    await shot("remove-refused");
  });

  await check("without associations the record is removed and restored", async () => {
    const id = await page.getAttribute("#association-table tr.association-row", "data-association");
    const status = await page.evaluate(async (id) => {
      const token = document.querySelector('meta[name="csrf-token"]').content;
      const r = await fetch(`/api/domain/association/${id}/`, {
        method: "DELETE", headers: { "X-CSRFToken": token }, credentials: "same-origin" });
      return r.status;
    }, id);
    expect(status === 204, `association removal answered ${status}`);
    await page.goto(`${base}/domain/`);
    await Promise.all([page.waitForURL(`${base}/removedomain/`), page.click("#delete")]);
    await Promise.all([page.waitForURL(`${base}/adddomain/`), page.click("#confirm-button")]);
    expect((await messages()).includes("Successfully deleted domain dc.example.test (undo)"), await messages());
    await shot("removed");
    await Promise.all([page.waitForURL(/\/undodeletedomain\//), page.click("#undo-domain")]);
    await Promise.all([page.waitForURL(`${base}/domain/`), page.click("#confirm-button")]);
    expect((await field("hostname")) === "dc.example.test", await field("hostname"));
    await shot("restored");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
});
