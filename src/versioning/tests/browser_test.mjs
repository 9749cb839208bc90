// Browser test of the version pages: headless Chromium logs in as the root administrator, goes
// from the main menu to the available-updates list (by default the versions in use, with their
// use count), shows all versions and then the recommended ones through the stored display type,
// opens a version's page and the manifest page (a refresh from the published manifest, an upload
// the reader refuses), removes an unused version after confirming and restores it through the
// message's undo link. A user who is not a root administrator is sent to the login page and has
// no menu entry. Screenshots of each page go under the build folder; no page may log a console
// error.
// Usage: node browser_test.mjs <path of kn_versioning_testsite> [screenshot folder]

import { check, expect, siteBrowserTest } from "../../../tests/browser/harness.mjs";

const PASSWORD = "Harbour#Lamp7";

await siteBrowserTest({ usage: "<kn_versioning_testsite>", shots: "versioning-screenshots", site: { dirPrefix: "kn-versioning-browser-", env: { _KN_ADMIN_PASSWORD: PASSWORD } } }, async ({ page, base, shot, consoleErrors }) => {
  const login = async (user) => {
    await page.goto(`${base}/accounts/login/?next=/`);
    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
  };
  // The version cells of the list's rows (the first column).
  const versions = async () => (await page.locator("#list-table tbody tr[data-pk] td:first-child").allTextContents()).map((t) => t.trim());
  const rowOf = (name) => page.locator("#list-table tbody tr[data-pk]").filter({ has: page.locator("td:first-child", { hasText: new RegExp(`^\\s*${name.replaceAll(".", "\\.")}(\\s|$)`) }) });
  const messages = async () => (await page.locator("#messages").textContent()).trim();
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const chooseDisplayType = async (label) => {
    await page.goto(`${base}/availableupdateslist/`);
    await page.click("details summary");
    await page.locator('select[name="display_type"]').selectOption({ label });
    await Promise.all([page.waitForURL(/\/availableupdateslist\//), page.click("#apply-preferences")]);
  };

  await check("the main menu leads to the versions in use with their use count", async () => {
    await login("admin");
    await Promise.all([page.waitForURL(`${base}/availableupdateslist/`), page.click("#menu-versions a")]);
    expect(same(await versions(), ["26.1.7.0"]), `running: ${await versions()}`);
    expect((await page.locator("#alert-server-versions").count()) === 1, "no alert: the recorders run a version other than the recommended one");
    const cells = (await rowOf("26.1.7.0").locator("td").allTextContents()).map((t) => t.trim());
    // Two live recorders and one scheduled update.
    expect(cells.includes("3"), `use count: ${cells}`);
    expect((await rowOf("26.1.7.0").locator("a.remove-version").count()) === 0, "a version in use offers removal");
    expect((await rowOf("26.1.7.0").locator('a.download-installer[href="https://dl.example/server-26.1.7.0.exe"]').count()) === 1, "download link");
    await shot("list-running");
  });

  await check("all versions, stored as the display type, leave out firmware", async () => {
    await chooseDisplayType("All Versions");
    const all = await versions();
    expect(same([...all].sort(), ["25.9.0.0", "26.1.0.0 (Recommended)", "26.1.7.0", "26.2.0.0 (Recommended)", "3.4.0.0"]), `all: ${all}`);
    // A link that is no web address is not offered; an unused version may be removed.
    expect((await rowOf("25.9.0.0").locator("a.download-installer").count()) === 0, "javascript link offered");
    expect((await rowOf("25.9.0.0").locator("a.remove-version").count()) === 1, "no removal link");
    expect((await rowOf("26.2.0.0").locator("a.remove-version").count()) === 0, "a recommended version offers removal");
    await shot("list-all");
    await page.goto(`${base}/availableupdateslist/`);
    expect((await versions()).length === 5, `stored display type lost: ${await versions()}`);
  });

  await check("the recommended versions, and none for an unknown display type", async () => {
    await chooseDisplayType("Recommended Versions");
    expect(same([...(await versions())].sort(), ["26.1.0.0 (Recommended)", "26.2.0.0 (Recommended)"]), `recommended: ${await versions()}`);
    await shot("list-recommended");
    await page.goto(`${base}/availableupdateslist/?display_type=7`);
    expect((await page.textContent("#list-table")).includes("No versions found"), await page.textContent("#list-table"));
    await chooseDisplayType("All Versions");
  });

  await check("a version's page shows its product, platform and use", async () => {
    await Promise.all([page.waitForURL(/\/availableupdate\/\d+\//), rowOf("26.1.7.0").locator("td:first-child a").click()]);
    expect((await page.textContent("#product")).trim() === "Quorlen Server", "product");
    expect((await page.textContent("#platform")).trim() === "Windows 64-bit", "platform");
    expect((await page.textContent("#use-count")).trim() === "3", "use count");
    expect((await page.textContent("#server-count")).trim() === "2", "servers");
    await shot("detail");
  });

  await check("the manifest page asks first, then refreshes or reports the reader's error", async () => {
    await page.goto(`${base}/availableupdateslist/`);
    await Promise.all([page.waitForURL(`${base}/updatemanifest/`), page.click("#update-manifest")]);
    await shot("manifest");
    await Promise.all([page.waitForURL(`${base}/availableupdateslist/`), page.click("#submit-manifest")]);
    expect((await messages()).includes("New installers are available"), await messages());
    await page.goto(`${base}/updatemanifest/`);
    await page.setInputFiles("#id_ini", { name: "zqFileInfo.txt", mimeType: "text/plain", buffer: Buffer.from("broken") });
    await Promise.all([page.waitForURL(`${base}/availableupdateslist/`), page.click("#submit-manifest")]);
    expect((await messages()).includes("Error processing manifest"), await messages());
  });

  await check("removing an unused version asks first; its undo link restores it", async () => {
    await page.goto(`${base}/availableupdateslist/`);
    await Promise.all([page.waitForURL(/\/removeversion\/\d+\//), rowOf("25.9.0.0").locator("a.remove-version").click()]);
    expect((await versions()).length === 0 && (await page.locator("#confirm").count()) === 1, "no confirmation page");
    await shot("remove-confirm");
    await Promise.all([page.waitForURL(`${base}/availableupdateslist/`), page.click("#confirm-button")]);
    expect((await messages()).includes("Successfully deleted version 25.9.0.0 (undo)"), await messages());
    expect(!(await versions()).includes("25.9.0.0"), `still listed: ${await versions()}`);
    await shot("removed");
    await Promise.all([page.waitForURL(/\/undoremoveversion\/\d+\//), page.click("#messages a.undo")]);
    await Promise.all([page.waitForURL(`${base}/availableupdateslist/`), page.click("#confirm-button")]);
    expect((await versions()).includes("25.9.0.0"), `not restored: ${await versions()}`);
    await shot("restored");
  });

  await check("a user who is not a root administrator has no entry and goes to the login page", async () => {
    await page.context().clearCookies();
    await login("viewer");
    expect((await page.locator("#menu-versions").count()) === 0, "menu entry for a plain user");
    await page.goto(`${base}/availableupdateslist/`);
    expect(page.url().startsWith(`${base}/accounts/login/`), `not sent to login: ${page.url()}`);
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
});
