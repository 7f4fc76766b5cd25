// Signs people in at the test OpenID provider (idp.mjs) in headless
// Chromium, for tests/browser/idp_test.cpp, which starts the provider and a
// loopback page that catches the redirects, and sets:
//   ZEL_CHROMIUM  the browser
//   ZEL_CALLBACK  the redirect URI every flow must end at
//   ZEL_FLOWS     a JSON array of steps, run in order:
//     { "browser": "a",            // steps with the same name share cookies
//       "url": "<authorization URL>",
//       "expect": "login"          // login form, then consent, then the callback
//               | "consent"        // signed in already: consent, then the callback
//               | "session"        // signed in and consented: straight to the callback
//               | "refused"        // the login form says no
//               | "cancel",        // signed in already: the consent is refused
//       "login": "...", "password": "...",
//       "wrong_password": "..." }  // first tried and refused (optional)
// Prints one line per step; exits non-zero at the first failed check.

import { chromium } from "playwright-core";
import assert from "node:assert/strict";

const env = process.env;
const callback = env.ZEL_CALLBACK;
const flows = JSON.parse(env.ZEL_FLOWS);

const t0 = Date.now();
function step(text) { console.log(`- ${text} (${Date.now() - t0} ms)`); }

async function submitLogin(page, login, password) {
  await page.fill("input[name=login]", login);
  await page.fill("input[name=password]", password);
  await page.click("button[type=submit]");
}

async function atCallback(page, error = null) {
  await page.waitForURL((u) => u.href.startsWith(callback), { timeout: 10000 });
  const u = new URL(page.url());
  if (error) assert.equal(u.searchParams.get("error"), error, page.url());
  else assert.ok(u.searchParams.get("code"), `no code in ${page.url()}`);
}

const browser = await chromium.launch({
  executablePath: env.ZEL_CHROMIUM,
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
});
try {
  // One page per browser, each with its own cookies.
  const pages = new Map();
  for (const [i, f] of flows.entries()) {
    if (!pages.has(f.browser)) pages.set(f.browser, await (await browser.newContext()).newPage());
    const page = pages.get(f.browser);
    await page.goto(f.url);
    if (f.expect === "login" || f.expect === "refused") {
      await page.waitForSelector("input[name=login]");
      if (f.wrong_password) {
        await submitLogin(page, f.login, f.wrong_password);
        await page.waitForSelector("#error");
        assert.ok(await page.isVisible("input[name=password]"), "a wrong password left the login form");
      }
      await submitLogin(page, f.login, f.password);
      if (f.expect === "refused") {
        await page.waitForSelector("#error");
        assert.ok(await page.isVisible("input[name=login]"), `${f.login} got past the login form`);
        step(`${i}: ${f.login} refused at the login form`);
        continue;
      }
    }
    if (f.expect === "cancel") {
      await page.click("button:has-text('Cancel')");
      await atCallback(page, "access_denied");
      step(`${i}: consent refused (browser ${f.browser})`);
      continue;
    }
    if (f.expect === "login" || f.expect === "consent") {
      await page.click("button:has-text('Continue')");
    }
    await atCallback(page);
    step(`${i}: ${f.expect} -> code (browser ${f.browser})`);
  }
} finally {
  await browser.close();
}
