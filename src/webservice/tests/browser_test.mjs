// Browser test of the gateway pages: headless Chromium goes from the main menu to the gateway
// list, filters it (a platform typed in any case), stores the filter as a preference and finds it
// again, downloads the CSV, opens a detail page and the edit page, sees the administration errors
// beside both fields, changes an address (the gateway is located again), saves the same address
// with a trailing "/" (nothing changes) and, as a user who is not a superuser, sends a valid form
// that is shown again with nothing changed. Screenshots of each page go under the build folder;
// no page may log a console error.
// Usage: node browser_test.mjs <path of kn_webservice_testsite> [screenshot folder]

import { check, expect, siteBrowserTest } from "../../../tests/browser/harness.mjs";

const PASSWORD = "Harbour#Lamp7";
const env = {
  _KN_ADMIN_PASSWORD: PASSWORD,
  _KN_SECRET_SERVER_PASSWORD_KEY: "Browser-Pass-K1",
  _KN_SECRET_ADMIN_PASSWORD_KEY: "Browser-Admin-1",
};

await siteBrowserTest({ usage: "<kn_webservice_testsite>", shots: "webservice-screenshots", site: { dirPrefix: "kn-webservice-browser-", env } }, async ({ page, base, shot, consoleErrors }) => {
  // The addresses of the list's rows (the second column; the first is the linked status icon).
  const rows = async () => (await page.locator("#list-table tbody tr[data-pk] td:nth-child(2)").allTextContents()).map((t) => t.trim());
  const login = async (user) => {
    await page.goto(`${base}/accounts/login/?next=/`);
    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
  };
  // The edit page of the gateway at `address`, through its detail page (whose Edit button only
  // superusers get; others type the edit page's address).
  const editOf = async (address, { superuser = true } = {}) => {
    await page.goto(`${base}/webservice/list/?address_filter=${encodeURIComponent(address)}`);
    await Promise.all([page.waitForURL(/\/webservice\/detail\//), page.click("#list-table tbody tr[data-pk] td:first-child a")]);
    expect((await page.locator("#edit").count()) === (superuser ? 1 : 0), "Edit button");
    if (superuser) await Promise.all([page.waitForURL(/\/webservice\/edit\//), page.click("#edit")]);
    else await page.goto(page.url().replace("/webservice/detail/", "/webservice/edit/"));
  };
  const save = () => Promise.all([page.waitForLoadState("load"), page.click("#save")]);

  await check("the main menu leads to the gateway list", async () => {
    await login("admin");
    await Promise.all([page.waitForURL(`${base}/webservice/list/`), page.click("#menu-webservices a")]);
    const listed = await rows();
    expect(JSON.stringify(listed) === JSON.stringify(["http://dock-gw.example", "https://harbour-gw.example", "https://quay-gw.example:8443"]), `rows: ${listed}`);
    const counts = await page.locator('#list-table tbody tr:has(td:text-is("https://harbour-gw.example")) td').allTextContents();
    expect(counts.includes("2"), `harbour's server count: ${counts}`);
    await shot("list");
  });

  await check("a platform filter in any case is stored and shown again", async () => {
    await page.click("#preferences summary, details summary");
    await page.fill('input[name="platform_filter"]', "wInDoWs");
    await Promise.all([page.waitForURL(`${base}/webservice/list/`), page.click("#apply-preferences")]);
    expect(JSON.stringify(await rows()) === JSON.stringify(["https://harbour-gw.example"]), `filtered: ${await rows()}`);
    await shot("list-filtered");
    await page.goto(`${base}/webservice/list/`);
    expect(JSON.stringify(await rows()) === JSON.stringify(["https://harbour-gw.example"]), `stored filter lost: ${await rows()}`);
    // A filter in the address takes the stored one's place.
    await page.goto(`${base}/webservice/list/?platform_filter=LINUX`);
    expect(JSON.stringify(await rows()) === JSON.stringify(["https://quay-gw.example:8443"]), `address filter: ${await rows()}`);
    await page.goto(`${base}/webservice/list/`);
    await page.click("details summary");
    await page.fill('input[name="platform_filter"]', "");
    await Promise.all([page.waitForURL(`${base}/webservice/list/`), page.click("#apply-preferences")]);
    expect((await rows()).length === 3, `filter not cleared: ${await rows()}`);
  });

  await check("the CSV holds the shown rows", async () => {
    const href = await page.getAttribute("#export", "href");
    const csv = await page.request.get(new URL(href, page.url()).toString());
    expect(csv.status() === 200 && csv.headers()["content-type"].includes("text/csv"), `CSV answer ${csv.status()}`);
    const text = await csv.text();
    expect(text.includes("Running,https://harbour-gw.example,22.3.0.1,Windows,viewer,chief,Running,2"), `CSV: ${text}`);
    expect(text.split("\r\n").filter((l) => l).length === 4, `CSV lines: ${text}`);
  });

  await check("the detail page shows the gateway, its version and its recorders", async () => {
    await page.goto(`${base}/webservice/list/`);
    await Promise.all([page.waitForURL(/\/webservice\/detail\//), page.click('#list-table tbody tr:has(td:text-is("https://harbour-gw.example")) td:first-child a')]);
    expect((await page.textContent("#webservice-version")).trim() === "22.3.0.1", "version");
    expect((await page.textContent("#webservice-status")).trim() === "Running", "status");
    const servers = await page.locator("#webservice-servers tbody td:first-child").allTextContents();
    expect(JSON.stringify(servers) === JSON.stringify(["Harbour NVR", "Pier NVR"]), `servers: ${servers}`);
    const slug = page.url().split("/").filter((p) => p).pop();
    const title = await (await page.request.get(`${base}/webservice/webservicecontenttitlerefresh/${slug}/`)).json();
    expect(title.show_edit === true && title.show_schedule === true, `title: ${JSON.stringify(title)}`);
    await shot("detail");
  });

  await check("the edit page marks both administration fields", async () => {
    await editOf("quay-gw");
    await shot("edit");
    expect(!(await page.isChecked('input[name="checkAdministration"]')), "administration ticked without credentials");
    await page.check('input[name="checkAdministration"]');
    await page.fill('input[name="adminUsername"]', "boss");
    await save();
    expect(/\/webservice\/edit\//.test(page.url()), `left the form: ${page.url()}`);
    for (const id of ["#id_adminUsername_error", "#id_new_adminPassword_error"]) {
      const text = await page.textContent(id);
      expect(text.includes("Please Enter both username and password."), `${id}: ${text}`);
    }
    await shot("edit-errors");
  });

  await check("a changed address locates the gateway again; a trailing slash changes nothing", async () => {
    await editOf("harbour-gw");
    await page.fill('input[name="address"]', "https://harbour-gw.example/");
    await save();
    expect(/\/webservice\/detail\//.test(page.url()), `not saved: ${page.url()}`);
    expect((await page.textContent("#messages")).includes("Webservice https://harbour-gw.example successfully updated"), "message");
    expect((await page.textContent("#webservice-status")).trim() === "Running", "a trailing slash changed the status");
    await Promise.all([page.waitForURL(/\/webservice\/edit\//), page.click("#edit")]);
    await page.fill('input[name="address"]', "harbour-new.example");
    await save();
    expect((await page.textContent("#webservice-address")).trim() === "https://harbour-new.example", "address");
    expect((await page.textContent("#webservice-status")).trim() === "Locating", "not locating");
    await shot("edit-saved");
  });

  await check("a valid form of a user who is not a superuser is shown again and changes nothing", async () => {
    await page.context().clearCookies();
    await login("viewer");
    await page.goto(`${base}/webservice/list/`);
    expect((await page.locator("a.edit-webservice").count()) === 0, "edit links for a plain user");
    await editOf("dock-gw", { superuser: false });
    await page.fill('textarea[name="additionalData"], input[name="additionalData"]', "changed by a viewer");
    await page.fill('input[name="address"]', "https://elsewhere.example");
    await save();
    expect(/\/webservice\/edit\//.test(page.url()), `left the form: ${page.url()}`);
    await shot("edit-refused");
    await page.goto(`${base}/webservice/list/?address_filter=dock`);
    expect(JSON.stringify(await rows()) === JSON.stringify(["http://dock-gw.example"]), `changed: ${await rows()}`);
    await Promise.all([page.waitForURL(/\/webservice\/detail\//), page.click("#list-table tbody tr[data-pk] td:first-child a")]);
    expect((await page.textContent("#webservice-notes")).trim() === "", "notes changed");
    expect((await page.textContent("#webservice-status")).trim() === "Locating", "status changed");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
});
