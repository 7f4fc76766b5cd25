// People sign in to zel-gateway's pages through the test OpenID provider
// (idp.mjs) in headless Chromium, while the real zel client asks for access.
// Run by provider_signin_test.cpp, which starts the provider, the Gateway
// (providers "corp" and "short", the second with 2-second sessions; local
// log-in for the "break-glass" group only) and sshd, and sets:
//   ZEL_URL        the pages' address
//   ZEL_RUN        a wrapper running zel in the test's HOME (stdin from $ZEL_STDIN_FILE)
//   ZEL_WORK       a private directory for this run
//   ZEL_TARGET     user@host to connect to (the rule wants the "ops" group)
//   ZEL_IDP        the provider's issuer, and ZEL_IDP_TOKEN its control API's token
//   ZEL_CHROMIUM   the browser
// The provider's people: u-ann and u-ben (mapped to "ops"), u-olga (whose
// name is a local account's). Enrolments show a sign-in link ([enrollment]
// sign_in = "wait"). Prints one line per step; exits non-zero at
// the first failed check.

import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";

const env = process.env;
const url = env.ZEL_URL;
let runs = 0;
const t0 = Date.now();
function step(text) { console.log(`- ${text} (${Date.now() - t0} ms)`); }

function zel(args, input = "") {
  const stdin = join(env.ZEL_WORK, `stdin-${runs++}`);
  writeFileSync(stdin, input);
  return new Promise((resolve) => {
    const p = spawn(env.ZEL_RUN, args, { env: { ...env, ZEL_STDIN_FILE: stdin } });
    let out = "";
    p.stdout.on("data", (d) => { out += d; });
    p.stderr.on("data", (d) => { out += d; });
    const timer = setTimeout(() => p.kill("SIGKILL"), 60000);
    p.on("close", (code) => { clearTimeout(timer); resolve({ code, out }); });
  });
}

async function control(method, path, body) {
  const r = await fetch(`${env.ZEL_IDP}/control/${path}`, {
    method,
    headers: { Authorization: `Bearer ${env.ZEL_IDP_TOKEN}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(r.status, 200, `${method} ${path}: ${await r.text()}`);
}

// Signs `who` in through provider `name` from the log-in page, through the
// provider's log-in form and consent as far as it asks; resolves once the
// browser is back at the Gateway's pages (a page of theirs, or a refusal).
async function signIn(page, name, who, start = `${url}/ui/login`) {
  await page.goto(start);
  await Promise.all([page.waitForNavigation({ timeout: 10000 }),
                     page.click(`a.provider[href^='/ui/login/oidc/${name}']`)]);
  for (let i = 0; i < 4; i++) {
    if (page.url().startsWith(url)) {
      // Our callback moves on to the page by itself, unless it refused.
      const refused = page.locator("h1:has-text('Sign-in refused')");
      await Promise.race([page.waitForURL((u) => !u.href.includes("/ui/oidc/callback"), { timeout: 10000 }),
                          refused.waitFor({ timeout: 10000 })]);
      await page.waitForLoadState("load");
      return;
    }
    const login = page.locator("input[name=login]");
    const proceed = page.locator("button:has-text('Continue')");
    await login.or(proceed).first().waitFor({ timeout: 10000 });
    const moved = page.waitForNavigation({ timeout: 10000 });
    if (await login.isVisible()) {
      await login.fill(who);
      await page.fill("input[name=password]", `${who.slice(2)}-idp-pass`);
      await page.click("button[type=submit]");
    } else {
      await proceed.click();
    }
    await moved;
  }
  throw new Error(`${who} did not come back from ${name}: ${page.url()}`);
}

async function fresh(browser) {
  const ctx = await browser.newContext();
  return { ctx, page: await ctx.newPage() };
}

const browser = await chromium.launch({
  executablePath: env.ZEL_CHROMIUM,
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
});
try {
  const ann = await fresh(browser);
  const errors = [];
  ann.page.on("pageerror", (e) => errors.push(String(e)));

  step("the log-in page offers the providers first, the password form for break-glass only");
  await ann.page.goto(`${url}/ui/`);
  assert.match(ann.page.url(), /\/ui\/login/);
  assert.equal(await ann.page.locator("a.provider").count(), 2);
  assert.equal(await ann.page.locator("a.provider").first().textContent(), "Sign in with Corp");
  assert.equal(await ann.page.locator("input[name=password]").isVisible(), false);
  assert.equal(await ann.page.textContent("details.local summary"), "Local account (break-glass)");

  step("ann signs in through the provider; her group makes her an approver");
  await signIn(ann.page, "corp", "u-ann");
  assert.match(ann.page.url(), /\/ui\/$/);
  assert.equal(await ann.page.textContent("h1"), "Pending requests");
  assert.match(await ann.page.textContent("header .logout button"), /ann/);

  step("ann approves a real request, which names its requester; the session starts");
  const first = zel(["connect", "--reason", "INC-9", env.ZEL_TARGET], "echo remote-$((6*7))\nexit\n");
  const article = ann.page.locator("article.request");
  await article.first().waitFor({ timeout: 20000 });
  assert.equal(await article.locator(".requester").textContent(), "deploy");
  await article.locator("button.approve").click();
  await ann.page.waitForURL(/done=approved/);
  const session = await first;
  assert.equal(session.code, 0, session.out);
  assert.match(session.out, /\nremote-42\n/);

  step("out of the group at the provider, ann's next sign-in approves nothing");
  await control("PUT", "users/u-ann", { groups: ["staff"] });
  await ann.ctx.clearCookies();
  await signIn(ann.page, "corp", "u-ann");
  assert.match(ann.page.url(), /\/ui\/$/);
  await ann.page.waitForSelector("#not-approver");
  const second = zel(["connect", env.ZEL_TARGET], "exit\n");
  const ben = await fresh(browser);
  await signIn(ben.page, "corp", "u-ben");
  await ben.page.locator("article.request").first().waitFor({ timeout: 20000 });
  await ann.page.reload();
  assert.equal(await ann.page.locator("article.request").count(), 0);
  await ben.page.locator("article.request a.deny").click();
  await ben.page.locator("#deny-message").fill("not today");
  await ben.page.locator("form.deny-confirm button.deny").click();
  await ben.page.waitForURL(/done=denied/);
  const denied = await second;
  assert.notEqual(denied.code, 0, denied.out);
  assert.match(denied.out, /not today/);

  step("tampered ID tokens are refused, whatever was spoilt");
  for (const mode of ["signature", "audience", "expired", "nonce"]) {
    await control("POST", "tamper", { mode });
    const t = await fresh(browser);
    await signIn(t.page, "corp", "u-ben");
    assert.equal(await t.page.textContent("h1"), "Sign-in refused", `${mode}: ${t.page.url()}`);
    assert.equal((await t.ctx.cookies()).some((c) => c.name === "zel-session"), false, mode);
    await t.ctx.close();
    step(`  ${mode}: refused`);
  }
  await control("POST", "tamper", { mode: "none" });

  step("a name that is a local account's is refused, never merged");
  const olga = await fresh(browser);
  await signIn(olga.page, "corp", "u-olga");
  assert.equal(await olga.page.textContent("h1"), "Sign-in refused");
  assert.match(await olga.page.textContent("main"), /administrator must resolve it/);
  await olga.ctx.close();

  step("a session signed in through the provider ends at its session_seconds");
  const brief = await fresh(browser);
  await signIn(brief.page, "short", "u-ben");
  assert.match(brief.page.url(), /\/ui\/$/);
  await brief.page.waitForTimeout(2500);
  await brief.page.goto(`${url}/ui/history`);
  // Signed out (the sweep may have ended the session before this visit).
  assert.match(brief.page.url(), /\/ui\/login\?(expired=1&)?next=\/ui\/history$/);
  await brief.ctx.close();

  step("after the provider's keys rotate, people still sign in");
  await control("POST", "rotate-keys", { drop_old: true });
  const rotated = await fresh(browser);
  await signIn(rotated.page, "corp", "u-ben");
  assert.match(rotated.page.url(), /\/ui\/$/);
  assert.equal(await rotated.page.textContent("h1"), "Pending requests");
  await rotated.ctx.close();

  step("break-glass: the password works for the local log-in group only");
  const local = await fresh(browser);
  for (const [name, ok] of [["olga", false], ["root1", true]]) {
    await local.page.goto(`${url}/ui/login`);
    await local.page.click("details.local summary");
    await local.page.fill("input[name=name]", name);
    await local.page.fill("input[name=password]", `${name}-local-pass`);
    await local.page.click("form.login button");
    await local.page.waitForLoadState("load");
    if (ok) {
      assert.match(local.page.url(), /\/ui\/$/);
    } else {
      assert.match(await local.page.textContent(".notice"), /Wrong name, password or code/);
    }
  }
  step("ben confirms a device of his through the link zel enroll printed, signed in at the provider");
  const enrolled = await zel(["enroll", "--force"]);
  assert.equal(enrolled.code, 0, enrolled.out);
  const code = enrolled.out.match(/Verification code: (\d{4}-\d{4})\n/)[1];
  const link = enrolled.out.match(/\n  → Or sign in and confirm it yourself: (http:\S+)\n/)[1];
  const owner = await fresh(browser);
  await signIn(owner.page, "corp", "u-ben", link);
  assert.equal(owner.page.url(), link);
  assert.equal(await owner.page.textContent("strong.code"), code);
  assert.match(await owner.page.textContent("main"), /SHA256:[A-Za-z0-9+\/]{43}/);
  await owner.page.click("form.confirm button");
  await owner.page.waitForLoadState("load");
  assert.equal(await owner.page.textContent("h1"), "Device confirmed");
  await owner.page.goto(link);
  assert.equal(await owner.page.textContent("h1"), "This link is no longer valid");
  await owner.ctx.close();
  assert.deepEqual(errors, []);
} finally {
  await browser.close();
}
