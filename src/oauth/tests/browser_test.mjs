// Browser test of the OpenID Connect sign-in in headless Chromium: an administrator below the
// root group is offered no provider settings; the root administrator walks the main menu to the
// identity provider settings, sees refused saves with the error beside their field (a missing
// secret, an issuer whose discovery document does not answer), saves the test provider's
// settings, finds each save in the audit log without the secret, and signs out; the provider's user signs in through the provider
// onto the site root. The same callback again, a changed state and a provider error end on the
// login page with the failure message, and a "next" is followed only within the site.
// Screenshots go under the build folder; no page may log a console error.
// Usage: node browser_test.mjs <path of kn_oauth_testsite> [screenshot folder]

import { check, expect, siteBrowserTest } from "../../../tests/browser/harness.mjs";

const PASSWORD = "Harbour#Lamp7";
const FAILED = "Login failed. Please try again.";

await siteBrowserTest({
  usage: "<kn_oauth_testsite>",
  shots: "oauth-screenshots",
  site: { dirPrefix: "kn-oauth-browser-", env: { _KN_ADMIN_PASSWORD: PASSWORD } },
  // The test provider serves HTTPS under a CA of its own, made at its start.
  pageOptions: { ignoreHTTPSErrors: true },
}, async ({ page, base, shot, consoleErrors, server }) => {
  const issuer = server.log().match(/OIDC issuer (\S+)/)?.[1];
  expect(issuer, `the site named no provider:\n${server.log()}`);
  // A refused save arrives as a 400 answer, which the browser logs as a failed load.
  const expectedRefusals = [];
  const unexpectedErrors = () => consoleErrors.filter((e) => !expectedRefusals.includes(e));

  async function fill(values) {
    for (const [name, value] of Object.entries(values)) await page.fill(`#id_${name}`, value);
  }
  async function save() {
    const answer = page.waitForResponse((r) => r.url().includes("/api/oauth/providers/") && r.request().method() !== "GET");
    await page.click("#save-idp");
    return answer;
  }

  async function login(name) {
    await page.goto(`${base}/accounts/login/?next=/`);
    await page.fill('input[name="username"]', name);
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/`), page.click('main button[type="submit"]')]);
  }

  await check("an administrator below the root group is offered no provider settings", async () => {
    await login("regional");
    expect((await page.locator("#menu-users").count()) === 1, "no main menu");
    expect((await page.locator("#menu-idpsetup").count()) === 0, "the settings entry is offered");
    await page.goto(`${base}/idpsetup/`);
    expect(new URL(page.url()).pathname === "/accounts/login/", `at ${page.url()}`);
    await page.context().clearCookies();
  });

  await check("the root administrator reaches the provider settings from the main menu", async () => {
    await page.goto(`${base}/accounts/login/?next=/`);
    expect((await page.locator("#oauth-login").count()) === 0, "a provider login is offered before any provider is set");
    await login("admin");
    await Promise.all([page.waitForURL(`${base}/idpsetup/`), page.click("#menu-idpsetup a")]);
    await page.waitForSelector("#idp-form");
    expect((await page.textContent("#title")) === "Identity provider", "the screen has no title");
    expect((await page.inputValue("#id_groups_claim_name")) === "groups", "no default groups claim");
    expect(await page.isChecked("#id_ssl_verification"), "certificate checks are not on by default");
    await shot("settings-empty");
  });

  await check("a new provider without a client secret is refused beside that field", async () => {
    await fill({
      issuer_url: issuer,
      private_client_id: "confidential",
      public_client_id: "public",
    });
    const answer = await save();
    expect(answer.status() === 400, `status ${answer.status()}`);
    await page.waitForSelector("#error-private_client_secret.d-block");
    const text = await page.textContent("#error-private_client_secret");
    expect(text === "This field is required.", `shown: ${text}`);
    expect(await page.locator("#id_private_client_secret").evaluate((e) => e.classList.contains("is-invalid")), "the field is not marked");
    expect((await page.locator("#idp-errors").count()) === 0, "the refusal is shown apart from its field");
    for (const e of consoleErrors) if (/status of 400/.test(e)) expectedRefusals.push(e);
    await shot("settings-refused");
  });

  await check("an issuer whose discovery document does not answer is refused beside that field", async () => {
    await fill({ issuer_url: "https://127.0.0.1:1", private_client_secret: "s3cret-Of-the-client" });
    const answer = await save();
    expect(answer.status() === 400, `status ${answer.status()}`);
    await page.waitForSelector("#error-issuer_url.d-block");
    const text = await page.textContent("#error-issuer_url");
    expect(text.startsWith("The provider's discovery document https://127.0.0.1:1/.well-known/openid-configuration could not be read: "), `shown: ${text}`);
    expect(await page.locator("#id_issuer_url").evaluate((e) => e.classList.contains("is-invalid")), "the field is not marked");
    expect((await page.locator("#error-private_client_secret.d-block").count()) === 0, "the secret is refused too");
    expect((await page.locator("#idp-errors").count()) === 0, "the refusal is shown apart from its field");
    for (const e of consoleErrors) if (/status of 400/.test(e)) expectedRefusals.push(e);
    await fill({ issuer_url: issuer });
  });

  await check("the settings are saved and read back without the secret", async () => {
    await fill({ private_client_secret: "s3cret-Of-the-client" });
    const answer = await save();
    expect(answer.status() === 201, `status ${answer.status()}`);
    await page.waitForSelector("#idp-saved");
    expect((await page.locator("#error-private_client_secret.d-block").count()) === 0, "the old refusal stays");
    await page.reload();
    await page.waitForSelector("#idp-form");
    const stored = await page.inputValue("#id_issuer_url");
    expect(stored === issuer, `issuer ${stored}`);
    expect((await page.inputValue("#id_private_client_id")) === "confidential", "client id not kept");
    expect((await page.inputValue("#id_private_client_secret")) === "", "the secret is shown");
    expect((await page.getAttribute("#id_private_client_secret", "placeholder")).includes("keep"), "no hint that the secret is kept");
    await shot("settings-saved");
  });

  await check("a change without a secret keeps the stored one", async () => {
    await fill({ authorization_code_scope: "openid profile email groups" });
    const answer = await save();
    expect(answer.status() === 200, `status ${answer.status()}`);
    expect(!("private_client_secret" in (await answer.json())), "the answer shows the secret");
    await page.waitForSelector("#idp-saved");
  });

  await check("both saves are in the audit log by the administrator, without the secret", async () => {
    const answer = await page.request.get(`${base}/api/auditlogs/?model=OAuthProvider&ordering=datetime`);
    expect(answer.status() === 200, `status ${answer.status()}`);
    const text = await answer.text();
    expect(!text.includes("s3cret-Of-the-client"), "the secret is in the audit log");
    const rows = JSON.parse(text).results;
    const seen = rows.map((r) => `${r.operationType.name} by ${r.user && r.user.username}`);
    expect(JSON.stringify(seen) === JSON.stringify(["Created by admin", "Updated by admin"]), `rows: ${seen}`);
    const change = rows[1].action.authorization_code_scope;
    expect(change && change.new === "openid profile email groups", `change: ${JSON.stringify(rows[1].action)}`);
  });

  let callback;
  await check("after signing out she signs in through the provider onto the site root", async () => {
    await Promise.all([page.waitForNavigation(), page.click(".topbar button[type=submit]")]);
    await page.goto(`${base}/accounts/login/`);
    await page.waitForSelector("#oauth-login");
    await shot("login");
    page.on("request", (r) => { if (r.url().includes("/oauth/callback/?")) callback = r.url(); });
    await Promise.all([page.waitForURL(`${base}/`), page.click("#oauth-login")]);
    expect(callback && callback.includes("state="), `callback ${callback}`);
    const who = await page.textContent(".topbar .username");
    expect(who === "alice", `signed in as ${who}`);
    expect((await page.locator("#menu-idpsetup").count()) === 0, "a provider user without administration sees the settings entry");
    await shot("signed-in");
    // The settings are for root administrators: she is sent to the login page.
    await page.goto(`${base}/idpsetup/`);
    expect(new URL(page.url()).pathname === "/accounts/login/", `at ${page.url()}`);
  });

  await check("the same callback again ends on the login page with the failure message", async () => {
    await Promise.all([page.waitForNavigation(), page.click(".topbar button[type=submit]")]);
    await page.goto(callback);
    await page.waitForURL(/\/accounts\/login\/$/);
    const message = await page.textContent("#messages");
    expect(message.includes(FAILED), `message: ${message}`);
    await shot("replayed-callback");
  });

  // A sign-in whose way back from the provider is changed: each case says what the provider is
  // told first, how the callback address is altered and where the browser ends.
  async function script(body) {
    const r = await page.request.post(`${issuer}/control/script`, { form: { json: JSON.stringify(body) } });
    expect(r.status() === 200, `the provider refused the script: ${r.status()}`);
  }
  const callbackCases = [
    { name: "a changed state", alter: (u) => u.searchParams.set("state", "changed"), failed: true },
    { name: "a provider error", provider: { failures: { authorize: {} } }, failed: true },
    { name: "a \"next\" of /servers/", alter: (u) => u.searchParams.set("next", "/servers/"), path: "/servers/" },
    { name: "a \"next\" of //host", alter: (u) => u.searchParams.set("next", "//evil.example/"), path: "/" },
  ];
  for (const c of callbackCases) {
    await check(`a sign-in with ${c.name} ends ${c.failed ? "on the login page with the message" : `at ${c.path}`}`, async () => {
      await page.context().clearCookies();
      await script({ failures: {}, ...(c.provider || {}) });
      // Playwright routes no redirect, so the first two steps go one by one with the
      // browser's cookies; the browser then follows the provider's way back, altered.
      try {
        const start = await page.request.get(`${base}/oauthlogin/`, { maxRedirects: 0 });
        const back = await page.request.get(start.headers().location, { maxRedirects: 0 });
        const u = new URL(back.headers().location);
        if (c.alter) c.alter(u);
        await page.goto(u.toString());
      } finally {
        await script({ failures: {} });
      }
      const at = new URL(page.url()).pathname;
      if (c.failed) {
        expect(at === "/accounts/login/", `at ${page.url()}`);
        const message = await page.textContent("#messages");
        expect(message.includes(FAILED), `message: ${message}`);
      } else {
        expect(at === c.path, `at ${page.url()}`);
        // This site has no recorder pages: "/servers/" answers 404 (the browser logs it), but
        // it answers as a page of the signed-in user.
        if (c.path === "/servers/") for (const e of consoleErrors) if (e.startsWith(`${base}/servers/:`)) expectedRefusals.push(e);
        const who = await page.textContent(".topbar .username");
        expect(who === "alice", `signed in as ${who}`);
      }
    });
  }

  await check("no page logged a console error", async () => {
    const errors = unexpectedErrors();
    expect(errors.length === 0, errors.join("\n"));
  });
});
