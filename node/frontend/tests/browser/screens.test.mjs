// The built front end in Chromium, under the shell's content security
// policy, against a mock shell: every screen is driven and photographed, and
// the page must load no resource the policy refuses, log no error and render
// in its own fonts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { DIST, calls, checkClean, pageHarness, section, shot, shotSection } from "./harness.mjs";

const pages = pageHarness();
const openPage = (path, scenario, prepare) => pages.openPage(path, scenario, prepare);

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
    await shot(page, "20-settings");
    await shotSection(page, "Node", "21-settings-node");
    await shotSection(page, "Application", "22-settings-application");
    await shotSection(page, "Network Support", "23-settings-network-off");
    await shotSection(page, "RTK Provider", "24-settings-rtk-off");
    await shotSection(page, "Reward Split", "25-settings-split");
    await shotSection(page, "SDR Hardware", "26-settings-sdr");
    await shotSection(page, "Scanning Region", "27-settings-region");
    await shotSection(page, "Account", "28-settings-account");

    const node = section(page, "Node");
    await node.getByRole("button", { name: "Edit Location" }).click();
    await node.getByLabel("Latitude").fill("90.0001");
    await node.getByRole("button", { name: "Save Location" }).click();
    await node.getByText("Latitude must be a number between -90 and 90.").waitFor();
    await shotSection(page, "Node", "29-settings-location-invalid");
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
    await shotSection(page, "Scanning Region", "30-settings-region-japan");
    await region.getByLabel("Region").selectOption("AUTO");
    await region.getByText("Bands 1, 3, 7, 38, 40, 41 exceed the 1766 MHz tuner range and are skipped.").waitFor();
    const writes = await calls(page, "write_config");
    assert.equal(writes.at(-2).config.region, "JP");
    assert.equal(writes.at(-1).config.region, null);
    // Each write carries what the others changed.
    assert.equal(writes.at(-1).config.node.location.latitude, 48.8566);

    const account = section(page, "Account");
    await account.getByRole("button", { name: "Show API key" }).click();
    await account.getByText("zk_live_stored").waitFor();
    await account.getByRole("button", { name: "Rotate" }).click();
    await account.getByText("API key rotated.").waitFor();
    await account.getByText("zk_live_rotated_4c1d9e7a2b").waitFor();
    await shotSection(page, "Account", "31-settings-account-rotated");
    assert.equal((await calls(page, "write_config")).at(-1).config.api.key, "zk_live_rotated_4c1d9e7a2b");
    assert.deepEqual(await calls(page, "store_api_key"), [{ key: "zk_live_rotated_4c1d9e7a2b", email: "owner@example.com" }]);

    const application = section(page, "Application");
    await application.getByRole("button", { name: "Check for updates" }).click();
    await application.getByRole("button", { name: "v0.4.0 available" }).click();
    await application.getByRole("button", { name: /^Downloading [1-9]\d*%$/ }).waitFor();
    await shotSection(page, "Application", "32-settings-update-downloading");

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
    await shotSection(page, "Network Support", "33-settings-network-disclosure");

    await ns.getByRole("button", { name: "Enable" }).click();
    await ns.getByText(/^Installing\.\.\. \([1-9]\d*%\)$/).waitFor();
    await ns.getByText("Running").waitFor();
    await shotSection(page, "Network Support", "34-settings-network-installing");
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
    await shotSection(page, "RTK Provider", "35-settings-rtk-on");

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
