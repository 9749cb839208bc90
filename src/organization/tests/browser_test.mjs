// Browser test of the organization pages: headless Chromium logs in as the first administrator,
// creates a child group and a user in it, grants the user a role, logs in as that user and sees
// only the permitted part of the group tree.
// Usage: node browser_test.mjs <path of kn_org_site>

import { join } from "node:path";
import { check, expect, fail, finish, launchBrowser, startSite } from "../../../tests/browser/harness.mjs";

const site = process.argv[2];
if (!site) {
  console.error("usage: node browser_test.mjs <kn_org_site>");
  process.exit(2);
}

const ADMIN_PASSWORD = "Harbour#Lamp7";  // must pass the password policy

const server = startSite(site, {
  dirPrefix: "kn-org-browser-",
  env: (dir) => ({ KN_ORG_DATABASE: `sqlite3://db=${join(dir, "org.db")}`, _KN_ADMIN_USER: "admin", _KN_ADMIN_PASSWORD: ADMIN_PASSWORD }),
});
let browser;
try {
  const port = await server.port;
  const base = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
  const page = await browser.newPage();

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
    expect((await page.textContent("#group-name")) === name, `group page shows ${await page.textContent("#group-name")}`);
    return page.url().match(/groups\/(\d+)\//)[1];
  }

  let branchA;
  await check("the administrator logs in and creates child groups", async () => {
    await login("admin", ADMIN_PASSWORD, "/organization/groups/");
    expect((await page.textContent("#group-tree")).includes("Enterprise"), "root group missing");
    branchA = await addGroup("Branch A", 1);
    await addGroup("Branch B", 1);
    await page.goto(`${base}/organization/groups/${branchA}/`);
    await addGroup("Branch A / Depot", branchA);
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
    await page.selectOption("#id_role", { label: "Live Only" });
    await page.selectOption("#id_grant_group", { label: "Enterprise / Branch A" });
    await Promise.all([page.waitForLoadState("load"), page.click("#grant")]);
    const roles = await page.textContent("#memberships");
    expect(roles.includes("Live Only in Branch A"), `roles: ${roles}`);
    await Promise.all([page.waitForLoadState("load"), page.click('.topbar button[type="submit"]')]);
  });

  await check("the new user sees only the permitted part of the tree", async () => {
    await login("alice", "Wonder#Land42", "/organization/groups/");
    const tree = await page.textContent("#group-tree");
    expect(tree.includes("Branch A") && tree.includes("Depot"), `tree: ${tree}`);
    expect(!tree.includes("Branch B") && !tree.includes("Enterprise"), `tree shows too much: ${tree}`);
    const resp = await page.goto(`${base}/organization/groups/1/`);
    expect(resp.status() === 404, `root group page status ${resp.status()}`);
    const add = await page.goto(`${base}/organization/groups/add/?parent=${branchA}`);
    expect(add.status() === 403, `group add status ${add.status()}`);
  });
} catch (e) {
  fail("set-up", `${e.message}\n${server.log()}`);
} finally {
  if (browser) await browser.close();
  server.stop();
}
finish();
