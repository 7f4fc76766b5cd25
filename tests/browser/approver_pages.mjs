// Drives zel-gateway's approver pages in headless Chromium (the system's,
// never a downloaded one) while the real zel client enrolls and connects.
// Run by browser_test.cpp, which starts the Gateway and sshd and sets:
//   ZEL_URL      the Gateway's address
//   ZEL_RUN      a wrapper running zel in the test's HOME (stdin from $ZEL_STDIN_FILE)
//   ZEL_WORK     a private directory for this run
//   ZEL_STATE    the Gateway's state directory
//   ZEL_TARGET   user@host to connect to
//   ZEL_CHROMIUM the browser
// With ZEL_SCREENSHOTS=DIR it also saves the main pages there.
// Passwords are "<name>-browser-pass". Prints one line per step; exits
// non-zero at the first failed check.

import { chromium } from "playwright-core";
import { spawn, execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";

const env = process.env;
const url = env.ZEL_URL;
const shots = env.ZEL_SCREENSHOTS || "";
const phone = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
let runs = 0;

function step(text) { console.log(`- ${text}`); }

// Runs zel with `input` on its standard input; resolves with its outcome.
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

async function shot(page, name) {
  if (shots) await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
}

async function logIn(page, name, password) {
  await page.goto(`${url}/ui/login`);
  await page.fill("input[name=name]", name);
  await page.fill("input[name=password]", password);
  await page.click("form.login button");
}

const browser = await chromium.launch({
  executablePath: env.ZEL_CHROMIUM,
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
});
try {
  const ctx = await browser.newContext(phone);
  const page = await ctx.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // Answers with an error status are logged by the browser as such; what
  // counts here is script errors and anything the policy refused.
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(m.text());
  });

  step("a visitor is sent to the log-in page");
  await page.goto(`${url}/`);
  assert.match(page.url(), /\/ui\/login$/);
  await shot(page, "login");

  step("log in on a phone-sized screen");
  await logIn(page, "alice", "alice-browser-pass");
  await page.waitForURL(/\/ui\/$/);
  assert.equal(await page.textContent("h1"), "Pending requests");
  assert.equal(await page.locator("#none").isVisible(), true);
  // The page fits the phone: nothing wider than the screen.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));

  step("a device is approved by the code its user reads out, not by a wrong one");
  const enrolled = await zel(["enroll"]);
  assert.equal(enrolled.code, 0, enrolled.out);
  const code = enrolled.out.match(/Verification code: (\d{4}-\d{4})/)[1];
  await page.click("nav a[href='/ui/devices']");
  await page.waitForSelector("article.device");
  await shot(page, "devices");
  const wrong = code === "0000-0000" ? "1111-1111" : "0000-0000";
  await page.fill("form.code input[name=owner]", "carol");
  await page.fill("form.code input[name=code]", wrong);
  await page.click("form.code button");
  await page.waitForURL(/done=wrong-code/);
  assert.match(await page.textContent(".notice"), /Wrong code/);
  await page.fill("form.code input[name=code]", code);
  await page.fill("form.code input[name=owner]", "carol");
  await page.click("form.code button");
  await page.waitForURL(/done=device-approved/);
  assert.equal(await page.locator("article.device").count(), 0);

  step("a request the client makes appears without a reload; it wants two approvers");
  await page.click("nav a[href='/ui/']");
  await page.waitForURL(/\/ui\/$/);
  const first = zel(["connect", "--reason", "INC-7 <disk> full", env.ZEL_TARGET], "echo remote-$((6*7))\nexit\n");
  const article = page.locator("article.request");
  await article.first().waitFor({ timeout: 20000 });
  assert.equal(await page.locator("#none").isVisible(), false);
  assert.equal(await article.locator("h2").textContent(), env.ZEL_TARGET);
  assert.equal(await article.locator(".needed").textContent(), "2");
  assert.equal(await article.locator(".reason").textContent(), "INC-7 <disk> full");
  assert.equal(await page.textContent("#count-requests"), "1");
  await shot(page, "requests");
  // Alice approved the device: its requests are for others to approve.
  await article.locator("button.approve").click();
  await page.waitForURL(/done=self/);
  assert.match(await page.textContent(".notice"), /Nobody approves their own access/);
  assert.equal(await article.locator(".needed").textContent(), "2");

  step("neither the device's owner nor its approver approves it; two others start the session");
  const others = await browser.newContext(phone);
  const carol = await others.newPage();
  await logIn(carol, "carol", "carol-browser-pass");
  await carol.waitForURL(/\/ui\/$/);
  await carol.locator("article.request button.approve").click();
  await carol.waitForURL(/done=self/);
  assert.match(await carol.textContent(".notice"), /Nobody approves their own access/);
  await others.clearCookies();
  await logIn(carol, "bob", "bob-browser-pass");
  await carol.waitForURL(/\/ui\/$/);

  step("the request's own page says it all; the first of two approvals is a success that says what is left");
  await carol.locator("article.request h2 a").click();
  await carol.waitForURL(/\/ui\/requests\/req_[^/?]+$/);
  const check = (await carol.textContent(".check")).trim();
  assert.match(check, /^[0-9a-f]{6}$/);
  assert.ok(carol.url().endsWith(check));
  assert.equal(await carol.textContent(".reason"), "INC-7 <disk> full");
  assert.match(await carol.textContent(".needed"), /^2 more approvals needed/);
  const countdown = carol.locator("time.countdown");
  assert.match(await countdown.textContent(), /^in \d+ (min|s)/);
  const before = await countdown.textContent();
  await carol.waitForFunction((b) => document.querySelector("time.countdown").textContent !== b, before);
  assert.ok(await carol.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  await shot(carol, "request");
  await carol.locator("button.approve").click();
  await carol.waitForURL(/done=recorded/);
  assert.match(await carol.textContent(".notice"), /^Approval recorded\. 1 more approval needed, from /);
  assert.equal(await carol.locator(".notice.bad").count(), 0);
  assert.equal(await carol.locator("button.approve").count(), 0);
  assert.match(await carol.textContent(".mine"), /^You approved this at \d\d:\d\d UTC\.$/);
  await others.clearCookies();
  await logIn(carol, "dave", "dave-browser-pass");
  await carol.waitForURL(/\/ui\/$/);
  await carol.locator("article.request button.approve").click();
  await carol.waitForURL(/done=approved/);
  await others.close();
  const session = await first;
  assert.equal(session.code, 0, session.out);
  assert.match(session.out, /\nremote-42\n/);
  // The requester's terminal shows the ID the check value ends.
  assert.match(session.out, new RegExp(`Request ID: req_[0-9a-f]*${check}\n`));

  step("denying asks again with the message, Enter does not deny; the client prints the message");
  const second = zel(["connect", env.ZEL_TARGET], "exit\n");
  await article.first().waitFor({ timeout: 20000 });
  await article.locator("a.deny").click();
  await page.waitForURL(/deny=1/);
  assert.equal(await page.textContent("#sees"), "The requester sees no message.");
  const field = page.locator("#deny-message");
  await field.fill("not now <b>use staging</b>");
  await page.evaluate(() => {
    window.denySent = false;
    document.querySelector("form.deny-confirm").addEventListener("submit", () => { window.denySent = true; });
  });
  await field.press("Enter");
  assert.equal(await page.evaluate(() => window.denySent), false);
  assert.equal(await page.textContent("#sees"), "The requester sees: not now <b>use staging</b>");
  assert.match(page.url(), /deny=1/);
  assert.equal(await field.inputValue(), "not now <b>use staging</b>");
  await shot(page, "deny");
  await page.locator("form.deny-confirm button.deny").click();
  await page.waitForURL(/done=denied/);
  const denied = await second;
  assert.notEqual(denied.code, 0, denied.out);
  assert.match(denied.out, /Permission denied: not now <b>use staging<\/b>/);

  step("the history shows both decisions and filters them");
  await page.goto(`${url}/ui/history?decision=denied`);
  assert.equal(await page.locator("#history tbody tr").count(), 1);
  assert.match(await page.textContent("#history tbody"), /not now <b>use staging<\/b>/);
  await page.goto(`${url}/ui/history`);
  await shot(page, "history");

  step("a form posted without its CSRF token is refused");
  const forged = await ctx.request.post(`${url}/ui/requests/approve`, { form: { id: "req_x" }, maxRedirects: 0 });
  assert.equal(forged.status(), 403);

  step("failed log-ins are slowed down with a clear page");
  const other = await browser.newContext(phone);
  const mallory = await other.newPage();
  for (let i = 0; i < 5; i++) {
    await logIn(mallory, "bob", "not bob's password");
    await mallory.waitForSelector(".notice");
    assert.match(await mallory.textContent(".notice"), /Wrong name, password or code/);
  }
  // Past the free attempts each waits twice as long as the last: a few
  // more guesses meet the wait, however slow this machine is.
  let notice = "";
  for (let i = 0; i < 12 && !/Too many/.test(notice); i++) {
    await logIn(mallory, "bob", "not bob's password");
    await mallory.waitForSelector(".notice");
    notice = await mallory.textContent(".notice");
  }
  assert.match(notice, /Too many failed log-ins .* Try again in \d+ (second|minute)s?\./);
  await shot(mallory, "throttled");
  await other.close();

  step("an expired session is sent back to the log-in page by the open page itself");
  execFileSync("python3", ["-c",
    "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute('UPDATE web_sessions SET last_seen = 1'); c.commit()",
    join(env.ZEL_STATE, "gateway.db")]);
  await page.waitForURL(/\/ui\/login\?expired=1$/, { timeout: 10000 });
  assert.match(await page.textContent(".notice"), /Your session has ended/);

  step("log out ends the session");
  await logIn(page, "alice", "alice-browser-pass");
  await page.waitForURL(/\/ui\/$/);
  await page.click("form.logout button");
  await page.waitForURL(/\/ui\/login$/);
  await page.goto(`${url}/ui/`);
  assert.match(page.url(), /\/ui\/login$/);

  assert.deepEqual(errors, [], "no script errors or policy violations in the pages");
  step("done");
} finally {
  await browser.close();
}
