// The built front end in Chromium, under the shell's content security
// policy, against a mock shell: every screen of the sign-in and setup paths
// and of the running node (dashboard, signals, rewards) is driven and
// photographed (kept in ZILVANE_ARTIFACT_DIR, by default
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

async function openPage(path, scenario, locale = "en-US") {
  // A fixed locale and zone, so the screenshots and the grouped figures
  // read the same on every machine.
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 }, locale, timezoneId: "Europe/Berlin" });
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

const calls = (page, cmd) => page.evaluate((c) => window.__mockCalls.filter((m) => m.cmd === c).map((m) => m.args), cmd);

test("dashboard: stopped, started with placeholders, running with its figures, stopped again", async () => {
  const { page, context, problems } = await openPage("/", { signedIn: true, daemon: "manual" });
  try {
    // No reply was ever held, so the first failed status call shows it stopped.
    await page.getByRole("heading", { name: "Daemon Stopped" }).waitFor({ timeout: 20_000 });
    await shot(page, "20-dashboard-stopped");

    await page.getByRole("button", { name: "Start Daemon" }).click();
    await page.getByRole("button", { name: "Stop Daemon" }).waitFor();
    const [spawned] = await calls(page, "plugin:shell|spawn");
    assert.equal(spawned.program, "binaries/zilvane-daemon");
    assert.deepEqual(spawned.args, ["--config", "/home/owner/.config/net.zilvane.node/config.toml"]);
    // Running but not answering yet: every figure is a placeholder.
    const main = page.getByRole("main");
    await main.getByText("SDR disconnected — check hardware").waitFor();
    for (const text of ["↑ -- total", "-- LTE · -- FM", "PAUSED", "No device"]) await main.getByText(text, { exact: true }).first().waitFor();
    await shot(page, "21-dashboard-starting");

    await page.evaluate(() => {
      window.__mockDaemonUp = true;
    });
    await main.getByText("SCANNING").waitFor({ timeout: 20_000 });
    await main.getByText("pi_D3C2").waitFor();
    const cards = await main.locator("section[aria-label]").evaluateAll((els) =>
      els.slice(0, 4).map((e) => e.innerText.replace(/\s+/g, " ").trim()),
    );
    assert.deepEqual(cards, [
      "POINTS EARNED 1,235 +0 last hour",
      "OBS / MIN 143 ↑ 12,873 total",
      "SDR BONUS ×1.25 1 device active",
      "SIGNALS FOUND 14,562 9120 LTE · 5311 FM",
    ]);
    for (const text of ["98.100 MHz", "31.7 dB", "51.507400° N", "0.127800° W", "±0.012m / --", "RTK Fixed", "USB GNSS receiver"]) {
      await main.getByText(text, { exact: true }).waitFor();
    }
    const chart = main.getByTestId("accuracy-chart");
    await chart.locator("svg .recharts-line").first().waitFor();
    assert.equal(await chart.locator("svg .recharts-line").count(), 2, "HDOP and latitude error");
    await shot(page, "22-dashboard");

    const box = await chart.boundingBox();
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.5);
    await chart.getByText(/^HDOP : \d+\.\d$/).waitFor();
    await chart.getByText(/^Lat Error : \d+\.\d{3}m$/).waitFor();
    await shot(page, "23-dashboard-chart-tooltip");

    await main.getByRole("link", { name: "Configure" }).click();
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, "/settings?tab=sdr");
    await page.getByRole("link", { name: "Dashboard" }).click();
    await page.getByRole("button", { name: "Stop Daemon" }).click();
    await page.getByRole("button", { name: "Stop Daemon" }).waitFor({ state: "detached" });
    assert.deepEqual(await calls(page, "plugin:shell|kill"), [{ pid: 4242 }]);
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});

test("dashboard: a configuration problem leads to setup, a rejected key to settings", async () => {
  for (const [daemon, heading, button, path, name] of [
    ["config_error", "Setup needed", "Go to Setup", "/setup", "24-dashboard-setup-needed"],
    ["auth_error", "API key invalid", "Open Settings", "/settings", "25-dashboard-key-rejected"],
  ]) {
    const { page, context, problems } = await openPage("/", { signedIn: true, daemon });
    try {
      await page.getByRole("heading", { name: heading }).waitFor();
      await page.getByRole("alert").waitFor();
      await shot(page, name);
      await page.getByRole("button", { name: button }).click();
      await page.waitForURL((u) => u.pathname === path);
      await checkClean(page, problems);
    } finally {
      await context.close();
    }
  }
});

test("signals: 26 observations on two pages, band coverage of the page on display", async () => {
  const { page, context, problems } = await openPage("/signals", { signedIn: true, observations: 26 });
  try {
    const main = page.getByRole("main");
    await main.getByText("Page 1 / 2").waitFor();
    assert.equal(await main.locator("tbody tr").count(), 25);
    assert.equal(await main.getByText("26 TOTAL").count(), 1);
    await main.getByText("26 observations").waitFor();
    assert.equal(await main.getByRole("button", { name: "Prev" }).isDisabled(), true);
    // The first 25 of the mock's cycle of eight kinds: fm 10, lte 6, dtv 3;
    // the 5G NR and the unknown kinds take no row.
    const counts = await main.locator("[data-testid^=band-]").evaluateAll((rows) => rows.map((r) => r.innerText.replace(/\s+/g, " ").trim()));
    assert.deepEqual(counts, ["FM 87.5–108 MHz 10", "LTE 600–960 MHz 6", "DTV 470–608 MHz 3"]);
    for (const text of ["98.10 MHz", "1.84 GHz", "25 dB", "-3 dB", "wifi_beacon"]) await main.getByText(text, { exact: true }).first().waitFor();
    await shot(page, "30-signals");

    await main.getByRole("button", { name: "Next" }).click();
    await main.getByText("Page 2 / 2").waitFor();
    assert.equal(await main.locator("tbody tr").count(), 1);
    assert.equal(await main.getByRole("button", { name: "Next" }).isDisabled(), true);
    assert.deepEqual(
      (await calls(page, "fetch_observations")).map((a) => [a.nodeId, a.limit, a.offset]),
      [
        [null, 25, 0],
        [null, 25, 25],
      ],
    );
    await shot(page, "31-signals-page-2");
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});

test("signals: without an API key nothing is fetched", async () => {
  const { page, context, problems } = await openPage("/signals", { signedIn: true, apiKey: "", observations: 26 });
  try {
    await page.getByText("No API key configured").waitFor();
    assert.deepEqual(await calls(page, "fetch_observations"), []);
    await shot(page, "32-signals-no-key");
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});

test("rewards: balance, multiplier and the list; grouping follows the locale; a refused refresh and an empty list", async () => {
  for (const [scenario, locale, name, check] of [
    [
      { signedIn: true, rewards: "some" },
      "en-US",
      "40-rewards",
      async (main) => {
        await main.getByText("1,500.00 ZVP").waitFor();
        await main.getByTestId("points-balance").getByText("1,234.50", { exact: true }).waitFor();
        assert.equal(await main.getByTestId("sdr-multiplier").textContent(), "×1.3");
        for (const t of ["12.50 ZVP", "0.12345679 ZVP", "EP412", "beta_tester"]) await main.getByText(t, { exact: true }).first().waitFor();
      },
    ],
    [
      { signedIn: true, rewards: "some" },
      "de-DE",
      null,
      async (main) => {
        await main.getByText("1.500,00 ZVP").waitFor();
        await main.getByTestId("points-balance").getByText("1.234,50", { exact: true }).waitFor();
      },
    ],
    [
      { signedIn: true, rewards: "fail" },
      "en-US",
      "41-rewards-refused",
      async (main) => {
        await main.getByText("Rate limit reached — retrying shortly").waitFor();
        assert.equal(await main.getByTestId("points-balance").textContent(), "0.00");
        assert.equal(await main.getByTestId("sdr-multiplier").textContent(), "×1.0");
      },
    ],
    [
      { signedIn: true, rewards: "none" },
      "en-US",
      "42-rewards-empty",
      async (main) => {
        await main.getByText("No rewards yet").waitFor();
      },
    ],
  ]) {
    const { page, context, problems } = await openPage("/rewards", scenario, locale);
    try {
      await check(page.getByRole("main"));
      if (name) await shot(page, name);
      await checkClean(page, problems);
    } finally {
      await context.close();
    }
  }
});
