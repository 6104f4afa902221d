// The built front end in Chromium, under the shell's content security
// policy, against a mock shell: every screen of the sign-in and setup paths,
// of the running node (dashboard, signals, rewards) and every section of the
// settings is driven and photographed, and the page must load no resource
// the policy refuses, log no error and render in its own fonts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { DIST, calls, checkClean, pageHarness, section, shot, shotSection } from "./harness.mjs";

const pages = pageHarness();
const openPage = (path, scenario, prepare, locale) => pages.openPage(path, scenario, prepare, locale);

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
    const written = await page.evaluate(() => window.__mockCalls.filter((c) => c.cmd === "update_config"));
    assert.equal(written.length, 1);
    assert.equal(written[0].args.changes.api.key, "zk_live_7f3a9c2e51d84b6fa0e1c9d2b7e4f813");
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
    await page.goto(pages.url("/no/such/screen"));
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
  // Signed in with the key the wizard is given: the wizard writes no other account's key.
  const { page, context, problems } = await openPage("/setup", { signedIn: true, key: "good-key" });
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
      // The configuration's fixed gain: the wizard starts from it.
      gain_value: 40,
    });
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});

// The daemon's local interface as the page reaches it: every request the
// page makes is kept, and the caster test answers as the daemon does.
async function mockDaemon(page) {
  const requests = [];
  await page.route("http://127.0.0.1:8420/**", async (route) => {
    const req = route.request();
    const path = new URL(req.url()).pathname;
    const headers = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "content-type" };
    if (req.method() === "OPTIONS") return route.fulfill({ status: 204, headers });
    requests.push({ path, body: JSON.parse(req.postData() || "null") });
    const reply = path === "/rtk/test" ? { ok: true, status_line: "ICY 200 OK" } : { message: "ok" };
    await route.fulfill({ status: 200, contentType: "application/json", headers, body: JSON.stringify(reply) });
  });
  return requests;
}

test("settings: every section drawn, then location, region, key and update driven", async () => {
  const { page, context, problems } = await openPage("/settings", { signedIn: true, settings: { split: true, update: true } }, mockDaemon);
  try {
    // This node is the account's node with the configured id, not the first of the list.
    await section(page, "Node").getByText("c0ffee42-9d1...").waitFor();
    await section(page, "Reward Split").getByText("You: 70%").waitFor();
    await section(page, "Application").getByText("v0.3.3").waitFor();
    await shot(page, "50-settings");
    await shotSection(page, "Node", "51-settings-node");
    await shotSection(page, "Application", "52-settings-application");
    await shotSection(page, "Network Support", "53-settings-network-off");
    await shotSection(page, "RTK Provider", "54-settings-rtk-off");
    await shotSection(page, "Reward Split", "55-settings-split");
    await shotSection(page, "SDR Hardware", "56-settings-sdr");
    await shotSection(page, "Scanning Region", "57-settings-region");
    await shotSection(page, "Account", "58-settings-account");

    const node = section(page, "Node");
    await node.getByRole("button", { name: "Edit Location" }).click();
    await node.getByLabel("Latitude").fill("90.0001");
    await node.getByRole("button", { name: "Save Location" }).click();
    await node.getByText("Latitude must be a number between -90 and 90.").waitFor();
    await shotSection(page, "Node", "59-settings-location-invalid");
    await node.getByLabel("Latitude").fill("48.8566");
    await node.getByRole("button", { name: "Save Location" }).click();
    await node.getByText("Location saved. Restart the daemon to apply it locally.").waitFor();
    assert.deepEqual(await calls(page, "update_node"), [
      {
        apiUrl: "https://service.test",
        apiKey: "zk_live_stored",
        nodeId: "c0ffee42-9d1b-4f6e-a2c3-5b7e8d9f0a1b",
        updates: { latitude: 48.8566, longitude: 13.404954, altitude_m: 34 },
      },
    ]);

    const region = section(page, "Scanning Region");
    await region.getByLabel("Region").selectOption("JP");
    await region.getByText("Saved — the new region applies the next time the daemon restarts.").waitFor();
    await region.getByText("76–95 MHz").waitFor();
    await shotSection(page, "Scanning Region", "60-settings-region-japan");
    await region.getByLabel("Region").selectOption("AUTO");
    await region.getByText("Bands 1, 3, 7, 38, 40, 41 exceed the 1766 MHz tuner range and are skipped.").waitFor();
    const writes = await calls(page, "update_config");
    // Each write carries only what its section changed.
    assert.deepEqual(writes.at(-2).changes, { region: "JP" });
    assert.deepEqual(writes.at(-1).changes, { region: null });
    assert.equal(writes.find((w) => w.changes.node).changes.node.location.latitude, 48.8566);

    const account = section(page, "Account");
    await account.getByRole("button", { name: "Show API key" }).click();
    await account.getByText("zk_live_stored").waitFor();
    await account.getByRole("button", { name: "Rotate" }).click();
    await account.getByText("API key rotated.").waitFor();
    await account.getByText("zk_live_rotated_4c1d9e7a2b").waitFor();
    await shotSection(page, "Account", "61-settings-account-rotated");
    assert.deepEqual((await calls(page, "update_config")).at(-1).changes, { api: { key: "zk_live_rotated_4c1d9e7a2b" } });
    assert.deepEqual(await calls(page, "store_api_key"), [{ key: "zk_live_rotated_4c1d9e7a2b", email: "owner@example.com" }]);

    const application = section(page, "Application");
    await application.getByRole("button", { name: "Check for updates" }).click();
    await application.getByRole("button", { name: "v0.4.0 available" }).click();
    await application.getByRole("button", { name: /^Downloading [1-9]\d*%$/ }).waitFor();
    await shotSection(page, "Application", "62-settings-update-downloading");

    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});

test("settings: changes the service does not confirm in time may still arrive; an unread split offers no new one", async () => {
  const { page, context, problems } = await openPage(
    "/settings",
    { signedIn: true, settings: { updateTimesOut: true, split: true, splitReadsFail: 1 } },
    mockDaemon,
  );
  try {
    const split = section(page, "Reward Split");
    await split.getByText("Network unavailable — check your connection").waitFor();
    assert.equal(await split.getByRole("button", { name: "Configure" }).count(), 0);
    await shotSection(page, "Reward Split", "55b-settings-split-unread");
    await split.getByRole("button", { name: "Try again" }).click();
    await split.getByText("You: 70%").waitFor();
    await split.getByRole("button", { name: "Edit" }).click();
    await split.getByLabel("Recipient Email").fill("other@example.org");
    await split.getByRole("button", { name: "Save" }).click();
    await split.getByText("The service did not confirm the new split in time; it may still arrive there.").waitFor();
    // Read again: what the service holds.
    await split.getByText("other@example.org").waitFor();
    await shotSection(page, "Reward Split", "55c-settings-split-unconfirmed");

    const node = section(page, "Node");
    await node.getByText("c0ffee42-9d1...").waitFor();
    await node.getByRole("button", { name: "Edit Location" }).click();
    await node.getByLabel("Latitude").fill("48.8566");
    await node.getByRole("button", { name: "Save Location" }).click();
    await node.getByText("Saved in config.toml. The service did not confirm the change in time; it may still arrive there.").waitFor();
    assert.equal(await node.getByText("https://").count(), 0);
    await shotSection(page, "Node", "59b-settings-location-unconfirmed");
    assert.equal((await calls(page, "update_config")).at(-1).changes.node.location.latitude, 48.8566);
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});

test("settings: an installation the package manager updates is offered no install", async () => {
  const { page, context, problems } = await openPage("/settings", { signedIn: true, settings: { update: "managed" } }, mockDaemon);
  try {
    const application = section(page, "Application");
    await application.getByRole("button", { name: "Check for updates" }).click();
    await application.getByText("The system's package manager updates this installation.").waitFor();
    assert.equal(await application.getByRole("button", { name: "v0.4.0 available" }).isDisabled(), true);
    await shotSection(page, "Application", "66-settings-update-package-managed");
    assert.deepEqual(await calls(page, "plugin:updater|download_and_install"), []);
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});

test("settings: network support from the disclosure to both partners running, and off again", async () => {
  const { page, context, problems, prepared: daemon } = await openPage("/settings", { signedIn: true, settings: { holdInstall: true } }, mockDaemon);
  try {
    const ns = section(page, "Network Support");
    await ns.getByRole("switch", { name: "Network Support" }).click();
    await ns.getByText("1.5× reward multiplier").waitFor();
    assert.equal(await ns.getByRole("switch").getAttribute("aria-checked"), "false");
    await shotSection(page, "Network Support", "63-settings-network-disclosure");

    await ns.getByRole("button", { name: "Enable" }).click();
    await ns.getByText(/^Installing\.\.\. \([1-9]\d*%\)$/).waitFor();
    await ns.getByText("Running").waitFor();
    await shotSection(page, "Network Support", "64-settings-network-installing");
    assert.deepEqual(daemon, [{ path: "/network-support", body: { enabled: true } }]);

    await ns.getByRole("switch", { name: "Network Support" }).click();
    await ns.getByText("VPN Node").waitFor({ state: "detached" });
    assert.deepEqual(daemon.at(-1), { path: "/network-support", body: { enabled: false } });
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});

test("settings: RTK switched on, a caster tested and saved, the connection shown", async () => {
  const { page, context, problems, prepared: daemon } = await openPage("/settings", { signedIn: true, settings: {} }, mockDaemon);
  try {
    const rtk = section(page, "RTK Provider");
    await rtk.getByRole("switch", { name: "RTK Corrections" }).click();
    await rtk.getByText("NTRIP Configuration").waitFor();
    await rtk.getByRole("button", { name: "RTK2GO" }).click();
    await rtk.getByLabel("Mountpoint").fill("BERLIN_01");
    await rtk.getByLabel("Username").fill("owner@example.com");
    await rtk.getByLabel("Password", { exact: true }).fill("secret");
    await rtk.getByRole("button", { name: "Test Connection" }).click();
    await rtk.getByRole("button", { name: "Connected" }).waitFor();
    await rtk.getByRole("button", { name: "Save" }).click();
    await rtk.getByText("Messages:").waitFor();
    await rtk.getByText("u-blox ZED-F9P — RTK Fixed").waitFor();
    await shotSection(page, "RTK Provider", "65-settings-rtk-on");

    const caster = { caster_url: "rtk2go.com", port: 2101, mountpoint: "BERLIN_01" };
    assert.deepEqual(daemon, [
      { path: "/rtk-config", body: { enabled: true, provider: "Custom", caster_url: "", port: 2101, mountpoint: "", username: "", password: "" } },
      { path: "/rtk/test", body: { ...caster, username: "owner@example.com", password: "secret" } },
      { path: "/rtk-config", body: { enabled: true, provider: "RTK2GO", ...caster, username: "owner@example.com", password: "secret" } },
    ]);
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});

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

test("dashboard: a daemon that ended by itself says how, with its last lines", async () => {
  const { page, context, problems } = await openPage("/", { signedIn: true, daemon: "manual" });
  try {
    await page.getByRole("button", { name: "Start Daemon" }).click();
    await page.getByRole("button", { name: "Stop Daemon" }).waitFor();
    const [{ channel }] = await calls(page, "plugin:shell|spawn");
    // Its output, then a crash: the side program's events as the shell sends them.
    await page.evaluate((channel) => {
      const event = (kind, data) =>
        window.__zilvane__.emit("plugin:shell|child", JSON.stringify({ channel, pid: 4242, kind, data }));
      const lines = [
        "2026-12-14T10:00:01.204Z  INFO zilvane_daemon: Status server listening addr=127.0.0.1:8420",
        "2026-12-14T10:00:01.377Z  INFO zilvane_daemon::sdr: SDR opened device=0 name=\"Generic RTL2832U OEM\"",
        "2026-12-14T10:00:02.018Z  INFO zilvane_daemon::loops: Scan cycle started freq=796000000",
        "2026-12-14T10:00:02.441Z  WARN zilvane_daemon::sdr::recovery: USB pipe error — resetting device attempt=1 max=4",
      ];
      for (const line of lines) event("stdout", line + "\n");
      event("terminated", { code: null, signal: 11 });
    }, channel);
    await page.getByText("The daemon ended by SIGSEGV.").waitFor({ timeout: 20_000 });
    const output = page.getByRole("region", { name: "Last output" });
    assert.match(await output.innerText(), /USB pipe error — resetting device attempt=1 max=4$/);
    await shot(page, "26-dashboard-ended-by-itself");

    await page.getByRole("button", { name: "Start Daemon" }).click();
    await page.getByRole("button", { name: "Stop Daemon" }).waitFor();
    assert.equal((await calls(page, "plugin:shell|spawn")).length, 2);
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});

test("a failing service: the dashboard and rewards keep the figures last read, beside the failure", async () => {
  const { page, context, problems } = await openPage("/", { signedIn: true, daemon: "running" });
  try {
    const main = page.getByRole("main");
    const cards = () =>
      main.locator("section[aria-label]").evaluateAll((els) => els.slice(0, 4).map((e) => e.innerText.replace(/\s+/g, " ").trim()));
    await main.getByText("POINTS EARNED").waitFor({ timeout: 20_000 });
    await main.getByText("×1.25", { exact: true }).waitFor();
    await page.evaluate(() => {
      window.__mockRewardsFail = true;
    });
    // Past the seconds within which a screen opened takes the last answer, so it asks the service.
    await page.waitForTimeout(6000);
    await page.getByRole("link", { name: "Rewards" }).click();
    await main.getByText("Rate limit reached — retrying shortly").waitFor();
    assert.equal(await main.getByTestId("points-balance").textContent(), "1,234.50");
    assert.equal(await main.getByTestId("sdr-multiplier").textContent(), "×1.3");
    await shot(page, "43-rewards-service-failing");

    await page.getByRole("link", { name: "Dashboard" }).click();
    await main.getByText("Rate limit reached — retrying shortly").waitFor();
    const [points, , bonus] = await cards();
    assert.equal(points, "POINTS EARNED 1,235 +0 last hour");
    assert.equal(bonus, "SDR BONUS ×1.25 1 device active");
    await shot(page, "27-dashboard-service-failing");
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
        // Nothing came from the service: no zero, and no empty list, reads as its answer.
        assert.equal(await main.getByTestId("points-balance").textContent(), "--");
        assert.equal(await main.getByTestId("sdr-multiplier").textContent(), "--");
        assert.equal(await main.getByText("No rewards yet").count(), 0);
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
    const { page, context, problems } = await openPage("/rewards", scenario, undefined, locale);
    try {
      await check(page.getByRole("main"));
      if (name) await shot(page, name);
      await checkClean(page, problems);
    } finally {
      await context.close();
    }
  }
});
