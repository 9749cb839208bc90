// Browser test of the camera pages and the camera and recorder event and alert pages: headless
// Chromium goes from the main menu to the camera list (the default columns, a stored filter and
// one in the address, the recording mode with a name filter, the CSV file), a camera's page (the
// 24-hour chart in the site's zone America/New_York: an event at 02:10 UTC counts at 21:00 in
// January and at 22:00 in July, twelve occurrences as 12), its edit page (a PDF is refused,
// three images are stored, then no blank form is offered and a fourth is refused), the camera
// alert list (acknowledging from a row and going back), the recorder event list by display
// type, and on the camera and the recorder alert lists: acknowledging all with nothing left, a
// GET of the delete addresses that removes nothing, a bulk delete narrowed by a filter and its
// undo through the site's question page. Screenshots of each page go under the build folder; no page may log a console error.
// Usage: node browser_test.mjs <path of kn_camera_testsite> [screenshot folder]

import { check, expect, siteBrowserTest } from "../../../tests/browser/harness.mjs";

const PASSWORD = "Harbour#Lamp7";
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);

await siteBrowserTest({ usage: "<kn_camera_testsite>", shots: "camera-screenshots", site: { dirPrefix: "kn-camera-browser-", env: { _KN_ADMIN_PASSWORD: PASSWORD } } }, async ({ page, base, shot, consoleErrors }) => {
  // The names of the list's rows (the second column; the first is the linked status icon).
  const names = async () => (await page.locator("#list-table tbody tr[data-pk] td:nth-child(2)").allTextContents()).map((t) => t.trim());
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  await check("the main menu leads to the camera list with the eight default columns", async () => {
    await page.goto(`${base}/accounts/login/?next=/cameras/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/cameras/`), page.click('main button[type="submit"]')]);
    await page.goto(`${base}/dashboard/`);
    await Promise.all([page.waitForURL(`${base}/cameras/`), page.click("#menu-cameras a")]);
    const columns = await page.locator("#list-table thead th").evaluateAll((ths) => ths.map((th) => th.dataset.column));
    expect(same(columns, ["status", "name", "ipaddr", "server_name", "mac", "status_name", "lastConnection", "lastRecordedVideo"]), `columns: ${columns}`);
    expect(same(await names(), ["Dock", "Gate", "Yard"]), `rows: ${await names()}`);
    await shot("camera-list");
  });

  await check("a stored filter applies until the address carries one; the recording mode with a name", async () => {
    await page.click("details summary");
    await page.fill('input[name="name_filter"]', "a");
    await Promise.all([page.waitForURL(/\/cameras\/\?/), page.click("#apply-preferences")]);
    await page.goto(`${base}/cameras/`);
    expect(same(await names(), ["Gate", "Yard"]), `stored filter: ${await names()}`);
    await page.goto(`${base}/cameras/?recordingMode_filter=Motion&name_filter=a`);
    expect(same(await names(), ["Gate"]), `mode and name: ${await names()}`);
    await shot("camera-list-motion");
    await page.goto(`${base}/cameras/?recordingMode_filter=Free`);
    expect(same(await names(), ["Yard"]), `free: ${await names()}`);
    await page.goto(`${base}/cameras/`);
    await page.click("details summary");
    await page.fill('input[name="name_filter"]', "");
    await Promise.all([page.waitForURL(/\/cameras\/\?/), page.click("#apply-preferences")]);
    await page.goto(`${base}/cameras/`);
    expect(same(await names(), ["Dock", "Gate", "Yard"]), `filter cleared: ${await names()}`);
  });

  await check("the CSV file has no status icon column", async () => {
    const href = await page.getAttribute("#export", "href");
    const csv = await page.request.get(`${base}/cameras/${href}`);
    expect(csv.ok(), `status ${csv.status()}`);
    const head = (await csv.text()).split("\r\n")[0];
    expect(head === "name,address,server name,MAC address,status,last connection,last recorded video", `header: ${head}`);
  });

  await check("the camera's page charts 24 hours in the site's zone", async () => {
    await Promise.all([page.waitForURL(`${base}/camera/gate/`), page.click('#list-table tbody tr:has(td:text-is("Gate")) td:first-child a')]);
    const data = await page.getAttribute("#camera-event-chart", "data-chart");
    const entries = JSON.parse(`[${data.replace(/'/g, '"')}]`);
    expect(entries.length === 24, `${entries.length} entries`);
    const at = Object.fromEntries(entries);
    expect(at["21:00"] === 1 && at["22:00"] === 12 && at["0:00"] === 0, `chart: ${data}`);
    await shot("camera-detail");
  });

  await check("the edit page refuses a PDF, stores three images and then offers no blank form", async () => {
    await Promise.all([page.waitForURL(`${base}/editcamera/gate/`), page.click("#edit")]);
    await page.setInputFiles('input[name="cameraimage_set-0-image_file"]', { name: "plan.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.7 not an image") });
    await Promise.all([page.waitForLoadState("load"), page.click("#save")]);
    expect((await page.content()).includes("Invalid image data."), "the PDF was not refused");
    await shot("camera-edit-pdf");
    for (let i = 0; i < 3; i += 1) {
      await page.goto(`${base}/editcamera/gate/`);
      await page.setInputFiles(`input[name="cameraimage_set-${i}-image_file"]`, { name: `view${i}.png`, mimeType: "image/png", buffer: PNG });
      await Promise.all([page.waitForURL(`${base}/camera/gate/`), page.click("#save")]);
    }
    expect((await page.locator("#default-image").count()) === 1, "no profile image on the camera's page");
    await page.goto(`${base}/editcamera/gate/`);
    expect((await page.locator('input[type="file"]').count()) === 3, "three forms");
    expect((await page.locator('input[name="cameraimage_set-3-image_file"]').count()) === 0, "a blank fourth form");
    await shot("camera-edit-three");
    const token = await page.getAttribute('#camera-form input[name="csrfmiddlewaretoken"]', "value");
    const ids = await page.locator('input[name$="-id"]').evaluateAll((inputs) => inputs.map((i) => i.value));
    const multipart = {
      csrfmiddlewaretoken: token,
      "cameraimage_set-TOTAL_FORMS": "4",
      "cameraimage_set-INITIAL_FORMS": "3",
      "camerasupplemental-TOTAL_FORMS": "1",
      "camerasupplemental-INITIAL_FORMS": "0",
      "cameraimage_set-3-image_file": { name: "fourth.png", mimeType: "image/png", buffer: PNG },
    };
    ids.forEach((id, i) => { multipart[`cameraimage_set-${i}-id`] = id; });
    const fourth = await page.request.post(`${base}/editcamera/gate/`, { multipart, headers: { Referer: `${base}/editcamera/gate/` } });
    expect((await fourth.text()).includes("Please submit at most 3 forms."), `fourth: ${fourth.status()}`);
  });

  await check("acknowledging from the alert list follows the site's return rule", async () => {
    await page.goto(`${base}/dashboard/`);
    await Promise.all([page.waitForURL(/\/listcameraalerts\//), page.click("#menu-camera-alerts a")]);
    await page.goto(`${base}/listcameraalerts/?display_type=2`);
    expect((await page.locator("#list-table tbody tr[data-pk]").count()) === 2, "two unacknowledged alerts");
    await shot("camera-alerts");
    // A browser sends its Referer as a whole address: the action goes to the dashboard.
    await Promise.all([page.waitForURL(`${base}/dashboard/`), page.click('#list-table tbody tr[data-pk] form[action^="/acknowledgecameraevent/"] button >> nth=0')]);
    await page.goto(`${base}/listcameraalerts/?display_type=2`);
    expect((await page.locator("#list-table tbody tr[data-pk]").count()) === 1, "one alert left unacknowledged");
    // A path of this site as the Referer is followed.
    const form = page.locator('#list-table tbody tr[data-pk] form[action^="/acknowledgecameraevent/"]').first();
    const action = await form.getAttribute("action");
    const token = await form.locator('input[name="csrfmiddlewaretoken"]').getAttribute("value");
    const back = await page.request.post(`${base}${action}`, { form: { csrfmiddlewaretoken: token }, headers: { Referer: "/listcameraalerts/?display_type=2" }, maxRedirects: 0 });
    expect(back.status() === 302 && back.headers().location === "/listcameraalerts/?display_type=2", `went to ${back.headers().location}`);
    await page.goto(`${base}/listcameraalerts/?display_type=2`);
    expect((await page.locator("#list-table tbody tr[data-pk]").count()) === 0, "alerts left");
    await shot("camera-alerts-acknowledged");
  });

  await check("the recorder event list by display type", async () => {
    await page.goto(`${base}/dashboard/`);
    await Promise.all([page.waitForURL(/\/serverevents\//), page.click("#menu-server-events a")]);
    await page.goto(`${base}/serverevents/?display_type=2`);
    expect((await page.locator("#list-table tbody tr[data-pk]").count()) === 2, "two unacknowledged events");
    await shot("server-events");
    await page.goto(`${base}/serverevents/?display_type=5`);
    expect((await page.locator("#list-table tbody tr[data-pk]").count()) === 0, "display type 5 shows none");
  });

  for (const kind of ["camera", "server"]) await check(`${kind} alerts: nothing left to acknowledge, a filtered delete and its undo, a GET changes nothing`, async () => {
    const rows = async (query) => {
      await page.goto(`${base}/list${kind}alerts/?${query}`);
      return page.locator("#list-table tbody tr[data-pk]").evaluateAll((trs) => trs.map((tr) => tr.dataset.pk));
    };
    // The camera alerts were acknowledged one by one above; the recorder's go with the first.
    for (let i = 0; i < (kind === "server" ? 2 : 1); i += 1) {
      await page.goto(`${base}/list${kind}alerts/?display_type=2`);
      await Promise.all([page.waitForLoadState("load"), page.click("#bulk-acknowledge button")]);
      await page.waitForLoadState("load");
    }
    expect((await page.content()).includes("No events to acknowledge"), "no warning of nothing to acknowledge");
    await shot(`${kind}-alerts-nothing-to-acknowledge`);
    const all = await rows("display_type=4");
    expect(all.length === 2, `alerts: ${all}`);
    // A GET of the delete addresses (the bulk one and a row's own) only asks; nothing goes.
    const single = await page.locator(`#list-table tbody tr[data-pk] form[action^="/delete${kind}alert/"]`).first().getAttribute("action");
    for (const address of [`/bulkremove${kind}alerts/?display_type=4`, single]) {
      const asked = await page.request.get(`${base}${address}`);
      expect(asked.status() === 200, `${address}: ${asked.status()}`);
    }
    expect((await rows("display_type=4")).length === 2, "a GET removed an alert");
    // The list's filter chooses what the bulk delete removes.
    await page.goto(`${base}/list${kind}alerts/?display_type=4&id_filter=${all[0]}`);
    await Promise.all([page.waitForLoadState("load"), page.click("#bulk-delete button")]);
    await page.waitForLoadState("load");
    const undo = page.locator(`a[href*="/undobulkremove${kind}alerts/"]`);
    expect((await undo.count()) === 1, "no undo link");
    const undoHref = await undo.getAttribute("href");
    await shot(`${kind}-alerts-deleted`);
    const left = await rows("display_type=4");
    expect(left.length === 1 && left[0] === all[1], `left: ${left}`);
    // The undo link asks first; its button restores.
    await page.goto(`${base}${undoHref}`);
    expect((await page.locator(".question").innerText()) === "Restore the 1 removed items?", "the undo's question");
    await shot(`${kind}-alerts-undo`);
    await Promise.all([page.waitForURL(new RegExp(`/list${kind}alerts/`)), page.click("#confirm-button")]);
    const back = await rows("display_type=4");
    expect(back.length === 2 && back.includes(all[0]), `restored: ${back}`);
  });

  await check("the header's search box: one hit opens its record, several the results", async () => {
    await page.goto(`${base}/dashboard/`);
    await Promise.all([page.waitForURL(`${base}/cameras/`), page.click("#menu-cameras a")]);
    await page.fill('#header-search input[name="q"]', "doc");
    await Promise.all([page.waitForURL(`${base}/camera/dock/`), page.press('#header-search input[name="q"]', "Enter")]);
    await shot("search-one-hit");
    await page.fill('#header-search input[name="q"]', "harbour");
    await Promise.all([page.waitForURL(/\/search\/\?q=harbour/), page.press('#header-search input[name="q"]', "Enter")]);
    const rows = await page.locator("#search-results tr.search-result").count();
    // The recorder and its three cameras (and its events, whose text names it).
    expect(rows >= 4, `results: ${rows}`);
    const links = await page.locator("#search-results a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
    expect(links.includes("/camera/gate/") && links.includes("/camera/dock/"), `links: ${links}`);
    await shot("search-results");
    await page.fill('#search-form input[name="q"]', "nowhere-to-be-found");
    await Promise.all([page.waitForURL(/q=nowhere/), page.press('#search-form input[name="q"]', "Enter")]);
    expect((await page.locator("#no-results").count()) === 1, "no results shown");
  });

  await check("no page logged a console error", async () => {
    expect(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
});
