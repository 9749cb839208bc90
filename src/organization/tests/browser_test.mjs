// Browser test of the organization pages: headless Chromium logs in as the first administrator,
// walks the main menu to every organization page (screenshots of each under the build folder),
// creates child groups and a user, sets a group's synchronisation switch on its edit page,
// grants the user a role, sees a validation error rendered by
// the form tag, logs in as that user and sees only the permitted part of the group tree. No page
// may log a console error.
// Usage: node browser_test.mjs <path of kn_org_site> [screenshot folder]

import { join } from "node:path";
import { check, expect, siteBrowserTest } from "../../../tests/browser/harness.mjs";

const ADMIN_PASSWORD = "Harbour#Lamp7";  // must pass the password policy

await siteBrowserTest({ usage: "<kn_org_site>", shots: "organization-screenshots", site: {
  dirPrefix: "kn-org-browser-",
  env: (dir) => ({ KN_ORG_DATABASE: `sqlite3://db=${join(dir, "org.db")}`, _KN_ADMIN_USER: "admin", _KN_ADMIN_PASSWORD: ADMIN_PASSWORD }),
} }, async ({ page, base, shot, consoleErrors }) => {
  async function login(user, password, next) {
    await page.goto(`${base}/accounts/login/?next=${next}`);
    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', password);
    await Promise.all([page.waitForURL(`${base}${next}`), page.click('main button[type="submit"]')]);
  }
  async function addGroup(name, parentId) {
    await page.goto(`${base}/organization/groups/add/?parent=${parentId}`);
    await page.fill("#id_name", name);
    await Promise.all([page.waitForURL(/\/organization\/groups\/\d+\/$/), page.click("#save")]);
    expect((await page.textContent("#title")) === name, `group page shows ${await page.textContent("#title")}`);
    return page.url().match(/groups\/(\d+)\//)[1];
  }

  let branchA;
  await check("the administrator logs in and creates child groups", async () => {
    await login("admin", ADMIN_PASSWORD, "/organization/groups/");
    expect((await page.textContent("#list-table")).includes("Enterprise"), "root group missing");
    branchA = await addGroup("Branch A", 1);
    await addGroup("Branch B", 1);
    await page.goto(`${base}/organization/groups/${branchA}/`);
    await addGroup("Branch A / Depot", branchA);
  });

  await check("the start page and the main menu lead to every organization page", async () => {
    await page.goto(`${base}/`);
    for (const id of ["#start-section-organization", "#menu-groups", "#menu-users"])
      expect((await page.locator(id).count()) === 1, `missing ${id}`);
    // The role records have one menu entry, the recorders' user roles: none here.
    expect((await page.locator("#menu-roles").count()) === 0, "a second menu entry of the role table");
    await shot("start");
    for (const [entry, list] of [["groups", "/organization/groups/"], ["users", "/organization/users/"], ["roles", "/organization/roles/"]]) {
      if (entry === "roles") {
        await page.goto(`${base}${list}`);
      } else {
        await Promise.all([page.waitForURL(`${base}${list}`), page.click(`#menu-${entry} a`)]);
        expect((await page.getAttribute(`#menu-${entry} a`, "aria-current")) === "page", `${entry} not highlighted`);
      }
      await shot(`${entry}-list`);
      // The first row's detail page, and its edit page when the administrator may change it.
      const link = page.locator("main a[href^='" + list + "']").filter({ hasNotText: /add|Add|Removed|Live/ }).first();
      await Promise.all([page.waitForURL(new RegExp(`${list}\\d+/$`)), link.click()]);
      await shot(`${entry}-detail`);
      if ((await page.locator("#edit").count()) === 1) {
        await Promise.all([page.waitForURL(/\/edit\/$/), page.click("#edit")]);
        await shot(`${entry}-edit`);
      }
      await page.goto(`${base}${list}add/`);
      await shot(`${entry}-add`);
    }
    await page.goto(`${base}/organization/groups/${branchA}/move/`);
    await shot("group-move");
  });

  await check("the group's edit page sets its synchronisation switches", async () => {
    await page.goto(`${base}/organization/groups/${branchA}/edit/`);
    for (const id of ["#id_autoSyncManaged", "#id_managedOnly"])
      expect((await page.$eval(id, (s) => s.value)) === "", `${id} starts empty (as the parent group)`);
    await page.selectOption("#id_autoSyncManaged", { label: "Yes" });
    await shot("group-edit-sync");
    await Promise.all([page.waitForURL(new RegExp(`/organization/groups/${branchA}/$`)), page.click("#save")]);
    const shown = await page.textContent("main");
    expect(shown.includes("Automatically synchronise managed users"), "switch not shown on the group page");
    await shot("group-detail-sync");
    await page.goto(`${base}/organization/groups/${branchA}/edit/`);
    const kept = await page.$eval("#id_autoSyncManaged", (s) => s.options[s.selectedIndex].text);
    expect(kept === "Yes", `switch read back as ${kept}`);
  });

  await check("a refused value is shown under its field by the form tag", async () => {
    await page.goto(`${base}/organization/roles/add/`);
    await page.fill("#id_name", "Night shift");
    await page.fill("#id_ptzPriority", "0");
    await Promise.all([page.waitForLoadState("load"), page.click("#save")]);
    const error = await page.textContent("#id_ptzPriority_error");
    expect(error === "Ensure this value is greater than or equal to 1.", `error: ${error}`);
    expect((await page.getAttribute("#id_ptzPriority", "class")).includes("is-invalid"), "field not marked");
    await shot("role-add-refused");
  });

  await check("the administrator adds a user to the child group and grants a role", async () => {
    await page.goto(`${base}/organization/groups/${branchA}/`);
    await Promise.all([page.waitForURL(/\/organization\/users\/add\//), page.click("#add-user")]);
    await page.fill("#id_username", "alice");
    await page.fill("#id_first_name", "Alice");
    await page.fill("#id_password", "Wonder#Land42");
    const selected = await page.$eval("#id_group", (s) => s.options[s.selectedIndex].text);
    expect(selected === "Enterprise / Branch A", `group preselected: ${selected}`);
    await Promise.all([page.waitForURL(/\/organization\/users\/\d+\/$/), page.click("#save")]);
    await page.selectOption("#id_userRole", { label: "Live Only" });
    await page.selectOption("#id_group", { label: "Enterprise / Branch A" });
    await Promise.all([page.waitForURL(/\/organization\/users\/\d+\/$/), page.click("#memberships-submit")]);
    const roles = await page.textContent("#memberships");
    expect(roles.includes("Live Only in Branch A"), `roles: ${roles}`);
    await shot("user-with-role");
    await page.goto(`${base}/api/docs/`);
    await page.waitForSelector("#swagger-ui .opblock", { timeout: 10000 });
    await shot("api-docs");
    await page.goto(`${base}/`);
    await Promise.all([page.waitForLoadState("load"), page.click('.topbar button[type="submit"]')]);
  });

  await check("the new user sees only the permitted part of the tree", async () => {
    await login("alice", "Wonder#Land42", "/organization/groups/");
    const tree = await page.textContent("#list-table");
    expect(tree.includes("Branch A") && tree.includes("Depot"), `tree: ${tree}`);
    expect(!tree.includes("Branch B") && !tree.includes("Enterprise"), `tree shows too much: ${tree}`);
    await shot("plain-user-groups");
    const resp = await page.goto(`${base}/organization/groups/1/`);
    expect(resp.status() === 404, `root group page status ${resp.status()}`);
    const add = await page.goto(`${base}/organization/groups/add/?parent=${branchA}`);
    expect(add.status() === 403, `group add status ${add.status()}`);
  });

  await check("no page logged a console error", async () => {
    // The two refused pages above answer 404 and 403 on purpose; nothing else may fail.
    const unexpected = consoleErrors.filter((e) => !/status of (403|404)/.test(e));
    expect(unexpected.length === 0, unexpected.join("\n"));
  });
});
