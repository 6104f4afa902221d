// The built front end in Chromium, under the shell's content security
// policy, against a mock shell: every screen of the sign-in and setup paths
// is driven and photographed (kept in ZILVANE_ARTIFACT_DIR, by default
// build/frontend-screens), and the page must load no resource the policy
// refuses, log no error and render in its own fonts.
//
// Needs `npm run build` first. CHROMIUM names the browser (/usr/bin/chromium).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { installMockShell } from "./mockShell.js";

const here = dirname(fileURLToPath(import.meta.url));
const DIST = resolve(here, "../../dist");
const ARTIFACTS = process.env.ZILVANE_ARTIFACT_DIR || resolve(here, "../../../../build/frontend-screens");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

// The policy the shell sends with the page.
const CSP = [
  "default-src 'self'",
  "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:8420 http://127.0.0.1:4050 https://service.test",
  "img-src 'self' data:",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self' data:",
  "script-src 'self'",
].join("; ");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ico": "image/x-icon",
};

let server;
let base;
let browser;
let workDir;

function serve(req, res) {
  const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
  let file = normalize(join(DIST, path));
  if (!file.startsWith(DIST) || !existsSync(file) || path.endsWith("/")) file = join(DIST, "index.html");
  const type = TYPES[extname(file)] || "application/octet-stream";
  const headers = { "Content-Type": type };
  if (type.startsWith("text/html")) headers["Content-Security-Policy"] = CSP;
  res.writeHead(200, headers);
  res.end(readFileSync(file));
}

before(async () => {
  assert.ok(existsSync(join(DIST, "index.html")), "build the front end first (npm run build)");
  mkdirSync(ARTIFACTS, { recursive: true });
  workDir = mkdtempSync(join(tmpdir(), "zilvane-frontend-"));
  server = createServer(serve);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((r) => (server ? server.close(r) : r()));
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

async function openPage(path, scenario) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
  await context.addInitScript(installMockShell, scenario);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
  await page.goto(base + path);
  return { page, context, problems };
}

async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

async function checkClean(page, problems) {
  const violations = await page.evaluate(() => window.__cspViolations);
  assert.deepEqual(violations, [], "the policy refused something");
  assert.deepEqual(problems, []);
  const loaded = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`);
  });
  assert.ok(loaded.some((f) => f.startsWith("Inter")), `Inter not in use: ${loaded}`);
}

test("the build is one script, one style sheet and the fonts, with nothing inline", () => {
  const assets = readdirSync(join(DIST, "assets"));
  assert.equal(assets.filter((f) => f.endsWith(".js")).length, 1);
  assert.equal(assets.filter((f) => f.endsWith(".css")).length, 1);
  assert.deepEqual(
    assets.filter((f) => !/\.(js|css|woff2?)$/.test(f)),
    [],
  );
  const html = readFileSync(join(DIST, "index.html"), "utf8");
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, "inline script");
  assert.doesNotMatch(html, /<style|style=/, "inline style");
  assert.doesNotMatch(readFileSync(join(DIST, "assets", assets.find((f) => f.endsWith(".css"))), "utf8"), /@import\s+url\(\s*["']?https?:/);
});

test("sign-in screen: three tabs, a refused password, registration and the key shown once", async () => {
  const { page, context, problems } = await openPage("/", { signedIn: false });
  try {
    await page.getByRole("tab", { name: "Login" }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/login");
    await shot(page, "01-login");

    await page.getByLabel("Email").fill("owner@example.com");
    await page.getByLabel("Password").fill("wrong");
    await page.getByRole("button", { name: "Sign In" }).click();
    await page.getByText("Session expired — please sign in again").waitFor();
    await shot(page, "02-login-refused");

    await page.getByRole("tab", { name: "Register" }).click();
    await page.getByLabel("Email").fill("owner@example");
    await page.getByLabel("Password").fill("short");
    await page.getByRole("button", { name: "Register" }).click();
    await page.getByText("Password must be at least 8 characters").waitFor();
    await shot(page, "03-register-invalid");

    await page.getByRole("tab", { name: "API Key" }).click();
    await shot(page, "04-api-key");

    await page.getByRole("tab", { name: "Register" }).click();
    await page.getByLabel("Email").fill("owner@example.com");
    await page.getByLabel("Password").fill("a-long-password");
    await page.getByRole("button", { name: "Register" }).click();
    await page.getByTestId("new-api-key").waitFor();
    assert.equal(await page.getByTestId("new-api-key").textContent(), "zk_live_7f3a9c2e51d84b6fa0e1c9d2b7e4f813");
    await shot(page, "05-key-shown-once");

    await page.getByRole("button", { name: "Continue to Dashboard" }).click();
    await page.getByRole("navigation", { name: "Main" }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/");
    const written = await page.evaluate(() => window.__mockCalls.filter((c) => c.cmd === "write_config"));
    assert.equal(written.length, 1);
    assert.equal(written[0].args.config.api.key, "zk_live_7f3a9c2e51d84b6fa0e1c9d2b7e4f813");
    await shot(page, "06-frame");

    await checkClean(page, problems.filter((p) => !p.startsWith("console:")));
  } finally {
    await context.close();
  }
});

test("frame: rail, header and the not-found screen", async () => {
  const { page, context, problems } = await openPage("/settings", { signedIn: true });
  try {
    await page.getByRole("banner").getByText("Settings").waitFor();
    await page.getByRole("link", { name: "Signals" }).click();
    await page.getByRole("banner").getByText("Signals").waitFor();
    await shot(page, "07-frame-signals");
    await page.goto(base + "/no/such/screen");
    await page.getByText("Page not found").waitFor();
    await shot(page, "08-not-found");
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("tab", { name: "Login" }).waitFor();
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});

test("setup wizard: five steps to a configuration handed to the daemon", async () => {
  const { page, context, problems } = await openPage("/setup", { signedIn: true });
  try {
    await page.getByText("Tier 1 node setup").waitFor();
    await shot(page, "10-setup-1-welcome");
    await page.getByRole("button", { name: "Get started →" }).click();

    await page.getByLabel("API Key").fill("good-key");
    await page.getByRole("button", { name: "Validate" }).click();
    await page.getByText("Account verified").waitFor();
    await shot(page, "11-setup-2-account");
    await page.getByRole("button", { name: "Next" }).click();

    await page.getByLabel("Node name").fill("ROOFTOP-01");
    await page.getByLabel("Latitude").fill("52.52");
    await page.getByLabel("Longitude").fill("13.405");
    await shot(page, "12-setup-3-coordinates");
    await page.getByRole("tab", { name: "Map" }).click();
    await page.getByText("Lat: 52.5200 | Lon: 13.4050").waitFor();
    await shot(page, "13-setup-3-map");
    await page.getByRole("button", { name: "Next" }).click();

    await page.getByText("RTL-SDR Blog V4").waitFor();
    await page.getByRole("button", { name: "Test", exact: true }).click();
    await page.getByText("Opened device #0").waitFor();
    await page.getByRole("button", { name: "MANUAL" }).click();
    await shot(page, "14-setup-4-device");
    await page.getByRole("button", { name: "Next" }).click();

    await page.getByText("Ready to launch").waitFor();
    await shot(page, "15-setup-5-launch");
    await page.getByRole("button", { name: "⬡ Start mining" }).click();
    await page.getByRole("navigation", { name: "Main" }).waitFor();

    const setup = await page.evaluate(() => window.__mockCalls.find((c) => c.cmd === "save_setup_config").args.setup);
    assert.deepEqual(setup, {
      api_key: "good-key",
      api_url: "https://service.test",
      node_name: "ROOFTOP-01",
      latitude: 52.52,
      longitude: 13.405,
      altitude_m: 0,
      sdr_device_index: 0,
      gain_mode: "manual",
      gain_value: 25,
    });
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});
