// The image page in headless Chromium: a JPEG passed as Base64 is shown; markup or script in
// the parameter is refused with 400 and never runs.
// Usage: node browser_test.mjs <kn_image_site program> <screenshot folder>

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { startSite, launchBrowser, check, expect, finish } from "../../../tests/browser/harness.mjs";

const [program, shots = "screenshots/image"] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const site = startSite(program, { dirPrefix: "kn-image-" });
let browser;
try {
  const port = await site.port;
  const base = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
  const page = await browser.newPage();
  const consoleErrors = [];
  page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
  let dialogs = 0;
  page.on("dialog", async (d) => {
    dialogs += 1;
    await d.dismiss();
  });

  // A real JPEG, drawn and encoded by the browser itself.
  await page.setContent("<canvas id=c width=64 height=48></canvas>");
  const dataUrl = await page.evaluate(() => {
    const c = document.getElementById("c");
    const g = c.getContext("2d");
    g.fillStyle = "#c0392b";
    g.fillRect(0, 0, 64, 48);
    g.fillStyle = "#f1c40f";
    g.fillRect(16, 12, 32, 24);
    return c.toDataURL("image/jpeg", 0.9);
  });
  const bare = dataUrl.replace("data:image/jpeg;base64,", "");

  await check("a valid JPEG is shown", async () => {
    for (const value of [bare, dataUrl]) {
      const resp = await page.goto(`${base}/display-image/?img_data=${encodeURIComponent(value)}`);
      expect(resp.status() === 200, `status ${resp.status()}`);
      const csp = resp.headers()["content-security-policy"] || "";
      expect(csp.includes("default-src 'none'"), `policy ${csp}`);
      const size = await page.$eval("#displayed-image", (img) => [img.complete, img.naturalWidth, img.naturalHeight]);
      expect(size[0] && size[1] === 64 && size[2] === 48, `image ${size}`);
    }
    await page.screenshot({ path: join(shots, "display-image.png") });
  });

  await check("a + sent unescaped still decodes", async () => {
    const resp = await page.goto(`${base}/display-image/?img_data=${bare.replace(/\//g, "%2F").replace(/=/g, "%3D")}`);
    expect(resp.status() === 200, `status ${resp.status()}`);
  });

  await check("missing or empty data gets 400 with its text", async () => {
    for (const q of ["", "?img_data="]) {
      const resp = await page.goto(`${base}/display-image/${q}`);
      expect(resp.status() === 400, `status ${resp.status()} for ${q}`);
      expect((await resp.text()) === "No image data provided.", "text");
    }
  });

  await check("markup and script in img_data get 400 and never run", async () => {
    const attacks = [
      `"><script>window.__pwned=1;alert(1)</script>`,
      `x" onerror="window.__pwned=1;alert(1)`,
      "javascript:alert(1)",
      "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
      `${bare}"><img src=x onerror=alert(1)>`,
      "not base64!",
    ];
    for (const a of attacks) {
      const resp = await page.goto(`${base}/display-image/?img_data=${encodeURIComponent(a)}`);
      expect(resp.status() === 400, `status ${resp.status()} for ${a}`);
      const body = await resp.text();
      expect(!body.includes("<script") && !body.includes("onerror"), `echoed ${body}`);
      expect((await page.evaluate(() => window.__pwned)) === undefined, `ran for ${a}`);
    }
    expect(dialogs === 0, `${dialogs} dialogs opened`);
  });

  await check("no console error on the page", async () => {
    await page.goto(`${base}/display-image/?img_data=${encodeURIComponent(bare)}`);
    expect(consoleErrors.length === 0, consoleErrors.join("; "));
  });
} catch (e) {
  console.log(`not ok - setup: ${e.message}\n${site.log()}`);
} finally {
  if (browser) await browser.close();
  site.stop();
}
finish();
