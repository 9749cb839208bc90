// Browser test of the page shell: headless Chromium loads a form page, submits it with its CSRF
// token and sees the flash message on the page it is redirected to; a reveal link opens its modal.
// Usage: node browser_test.mjs <path of kn_web_testsite>

import { check, expect, fail, finish, launchBrowser, startSite } from "../../../tests/browser/harness.mjs";

const site = process.argv[2];
if (!site) {
  console.error("usage: node browser_test.mjs <kn_web_testsite>");
  process.exit(2);
}

const server = startSite(site);
let browser;
try {
  const port = await server.port;
  const base = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));

  await check("form page loads with its CSRF token and the shell's scripts", async () => {
    const resp = await page.goto(`${base}/feedback/`);
    expect(resp.status() === 200, `status ${resp.status()}`);
    const token = await page.inputValue('input[name="csrfmiddlewaretoken"]');
    expect(token.length === 64, `token "${token}"`);
    expect(await page.evaluate(() => typeof window.htmx === "object" && typeof window.tabler === "object"), "htmx or the shell's script missing");
    expect(errors.length === 0, `script errors: ${errors.join("; ")}`);
  });

  await check("an invalid submission shows the field's error", async () => {
    await page.fill('input[name="name"]', "Ann");
    await page.fill('input[name="rating"]', "9");
    await Promise.all([page.waitForLoadState("load"), page.click("#send")]);
    const text = await page.textContent("#feedback-form");
    expect(text.includes("Ensure this value is less than or equal to 5."), `form shows: ${text}`);
  });

  await check("a valid submission redirects and shows the flash message once", async () => {
    await page.fill('input[name="name"]', "Ann <b>");
    await page.fill('input[name="rating"]', "4");
    await Promise.all([page.waitForURL(`${base}/`), page.click("#send")]);
    const msg = await page.textContent("#messages .message.success");
    expect(msg === "Thank you, Ann <b>, for rating us 4.", `message "${msg}"`);
    expect((await page.locator("#messages b").count()) === 0, "message text was not escaped");
    await page.reload();
    expect((await page.locator("#messages .message").count()) === 0, "message shown twice");
  });

  await check("a form posted without the CSRF token is refused", async () => {
    await page.goto(`${base}/feedback/`);
    await page.evaluate(() => document.querySelector('input[name="csrfmiddlewaretoken"]').remove());
    await page.fill('input[name="name"]', "Bob");
    await page.fill('input[name="rating"]', "3");
    const [resp] = await Promise.all([page.waitForNavigation(), page.click("#send")]);
    expect(resp.status() === 403, `status ${resp.status()}`);
    expect((await page.textContent("body")).includes("CSRF verification failed"), "no CSRF explanation");
  });

  await check("a reveal link loads its content into the modal", async () => {
    await page.goto(`${base}/feedback/`);
    await page.click("#about-link");
    await page.waitForSelector("#reveal-modal.show #about-text", { timeout: 5000 });
  });

  await check("login with the test backend", async () => {
    await page.goto(`${base}/accounts/login/?next=/feedback/`);
    await page.fill('input[name="username"]', "admin");
    await page.fill('input[name="password"]', "secret");
    await Promise.all([page.waitForURL(`${base}/feedback/`), page.click('button[type="submit"]')]);
    expect((await page.textContent(".topbar .username")) === "admin", "not logged in");
  });
} catch (e) {
  fail("set-up", `${e.message}\n${server.log()}`);
} finally {
  if (browser) await browser.close();
  server.stop();
}
finish();
