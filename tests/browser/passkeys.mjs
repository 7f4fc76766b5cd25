// Passkeys in zel-gateway's pages, with Chromium's virtual authenticator
// (WebAuthn over CDP), while the real zel client enrolls and connects.
// Run by passkeys_test.cpp, which starts the Gateway (relying party
// "localhost", one rule that wants a passkey for every approval) and sshd
// and sets:
//   ZEL_URL      the pages, http://localhost:PORT
//   ZEL_RUN      a wrapper running zel in the test's HOME (stdin from $ZEL_STDIN_FILE)
//   ZEL_WORK     a private directory for this run
//   ZEL_TARGET   user@host to connect to
//   ZEL_CHROMIUM the browser
// Passwords are "<name>-browser-pass". Prints one line per step; exits
// non-zero at the first failed check.

import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";

const env = process.env;
const url = env.ZEL_URL;
let runs = 0;

function step(text) { console.log(`- ${text}`); }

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

async function logIn(page, name) {
  await page.goto(`${url}/ui/login`);
  await page.fill("input[name=name]", name);
  await page.fill("input[name=password]", `${name}-browser-pass`);
  await page.click("form[action='/ui/login'] button");
  await page.waitForURL(/\/ui\/$/);
}

const browser = await chromium.launch({
  executablePath: env.ZEL_CHROMIUM,
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
         "--host-resolver-rules=MAP localhost 127.0.0.1"],
});
try {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(m.text());
  });
  const cdp = await ctx.newCDPSession(page);
  await cdp.send("WebAuthn.enable");
  const { authenticatorId } = await cdp.send("WebAuthn.addVirtualAuthenticator", {
    options: { protocol: "ctap2", transport: "internal", hasResidentKey: true, hasUserVerification: true,
               isUserVerified: true },
  });

  step("alice registers a passkey from a fresh sign-in");
  await logIn(page, "alice");
  await page.click("nav a[href='/ui/passkeys']");
  await page.waitForURL(/\/ui\/passkeys$/);
  assert.equal(await page.locator("tr.passkey").count(), 0);
  await page.fill("#passkey-register input[name=name]", "work <laptop>");
  await page.click("#passkey-register button");
  await page.waitForURL(/done=passkey-added/);
  assert.equal(await page.locator("tr.passkey").count(), 1);
  assert.equal(await page.textContent("tr.passkey .name"), "work <laptop>");
  const { credentials } = await cdp.send("WebAuthn.getCredentials", { authenticatorId });
  assert.equal(credentials.length, 1);
  assert.equal(credentials[0].isResidentCredential, true);
  assert.equal(credentials[0].rpId, "localhost");

  step("alice signs out and back in with the passkey alone");
  await page.click("form.logout button");
  await page.waitForURL(/\/ui\/login$/);
  await page.click("#passkey-login button");
  await page.waitForURL(/\/ui\/$/);
  assert.match(await page.textContent("form.logout button"), /alice/);
  await page.goto(`${url}/ui/passkeys`);
  assert.notEqual(await page.textContent("tr.passkey .used"), "-");

  step("bob approves carol's device, whose requests alice will decide");
  const enrolled = await zel(["enroll"]);
  assert.equal(enrolled.code, 0, enrolled.out);
  const code = enrolled.out.match(/Verification code: (\d{4}-\d{4})/)[1];
  const bobs = await browser.newContext();
  const bob = await bobs.newPage();
  await logIn(bob, "bob");
  await bob.goto(`${url}/ui/devices`);
  await bob.fill("form.code input[name=owner]", "carol");
  await bob.fill("form.code input[name=code]", code);
  await bob.click("form.code button");
  await bob.waitForURL(/done=device-approved/);
  await bobs.close();

  step("a stolen session cookie alone cannot approve the request");
  await page.goto(`${url}/ui/`);
  const connect = zel(["connect", env.ZEL_TARGET], "echo remote-$((6*7))\nexit\n");
  const article = page.locator("article.request");
  await article.first().waitFor({ timeout: 20000 });
  const id = await article.first().getAttribute("data-id");
  const csrf = await page.getAttribute("#requests", "data-csrf");
  // What a thief holding the cookie (and the page's form token) can post.
  const stolen = await ctx.request.post(`${url}/ui/requests/approve`, { form: { csrf, id }, maxRedirects: 0 });
  assert.equal(stolen.status(), 303);
  assert.match(stolen.headers()["location"], /done=passkey$/);
  assert.equal(await article.count(), 1);

  step("an assertion without user verification is refused by the Gateway");
  // The browser is made to ask for no verification (as a tampered page
  // would) and the authenticator gives none: the server must refuse it.
  await cdp.send("WebAuthn.setUserVerified", { authenticatorId, isUserVerified: false });
  await page.route("**/passkey-options", async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    body.publicKey.userVerification = "discouraged";
    await route.fulfill({ response, json: body });
  });
  await article.locator("button.approve").click();
  await page.waitForURL(/done=passkey/);
  assert.match(await page.textContent(".notice"), /wants your passkey/);
  assert.equal(await page.locator("article.request").count(), 1);
  await page.unroute("**/passkey-options");

  step("alice approves with her verified passkey, and the client's session starts");
  await cdp.send("WebAuthn.setUserVerified", { authenticatorId, isUserVerified: true });
  await page.locator("article.request button.approve").click();
  await page.waitForURL(/done=approved/);
  const session = await connect;
  assert.equal(session.code, 0, session.out);
  assert.match(session.out, /\nremote-42\n/);

  step("alice removes her passkey; signing in with it is then refused");
  await page.goto(`${url}/ui/passkeys`);
  await page.click("tr.passkey button.remove");
  await page.waitForURL(/done=passkey-removed/);
  assert.equal(await page.locator("tr.passkey").count(), 0);
  await page.click("form.logout button");
  await page.waitForURL(/\/ui\/login$/);
  await page.click("#passkey-login button");
  await page.waitForFunction(() => /refused/.test(document.querySelector("#passkey-login .passkey-status").textContent));
  assert.match(page.url(), /\/ui\/login$/);

  assert.deepEqual(errors, [], "no script errors or policy violations in the pages");
  step("done");
} finally {
  await browser.close();
}
