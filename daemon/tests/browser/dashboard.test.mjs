// The dashboard page in headless Chromium: against the real daemon binary,
// and against a fixture server that serves the same page with crafted replies.
//
// Environment: ZILVANE_DAEMON_BIN (the daemon), ZILVANE_ARTIFACT_DIR (where
// the screenshot is kept), CHROMIUM (default /usr/bin/chromium).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { freePort, releasePorts, startDaemon, waitFor, waitListening } from "./support.mjs";

const DAEMON = process.env.ZILVANE_DAEMON_BIN;
const ARTIFACTS = process.env.ZILVANE_ARTIFACT_DIR || join(tmpdir(), "zilvane-dashboard-artifacts");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const DASH = "\u2013";

let context;
let workDir;

async function text(page, id) {
  return page.textContent(`#${id}`);
}

async function waitText(page, id, expected, limitMs) {
  await waitFor(`#${id} to read ${JSON.stringify(expected)}`, async () => {
    const t = await text(page, id);
    return (expected instanceof RegExp ? expected.test(t) : t === expected) || t;
  }, limitMs);
}

async function classOf(page, id) {
  return page.getAttribute(`#${id}`, "class");
}

before(async () => {
  assert.ok(DAEMON, "ZILVANE_DAEMON_BIN must name the daemon binary");
  workDir = mkdtempSync(join(tmpdir(), "zilvane-dashboard-"));
  mkdirSync(ARTIFACTS, { recursive: true });
  context = await chromium.launchPersistentContext(join(workDir, "profile"), {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
    viewport: { width: 1100, height: 800 },
  });
});

after(async () => {
  releasePorts();
  await context?.close();
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});


test("live daemon: texts, states, and the unreachable note once it is gone", async () => {
  const port = await freePort();
  const daemon = startDaemon(DAEMON, workDir, port);
  const exited = new Promise((r) => daemon.on("exit", r));
  try {
    await waitListening(daemon);
    const base = `http://127.0.0.1:${port}`;
    await waitFor("the daemon to answer", async () => {
      try {
        return (await fetch(`${base}/status`)).status === 200;
      } catch {
        return false;
      }
    });
    const page = await context.newPage();
    const external = [];
    page.on("request", (req) => {
      if (!req.url().startsWith(base)) external.push(req.url());
    });
    await page.goto(`${base}/`);
    assert.equal(await page.title(), "Zilvane Node Dashboard");
    await waitText(page, "conn", /^live · updated /);
    assert.equal(await classOf(page, "conn"), "");

    assert.equal(await text(page, "version"), "0.3.3");
    assert.equal(await text(page, "node_id"), "node-browser-test");
    assert.equal(await text(page, "hardware"), "tier1_rtlsdr");
    assert.match(await text(page, "uptime"), /^(\d+h )?\d+m \d+s$/);
    assert.equal(await text(page, "api_status"), "config error");
    assert.equal(await classOf(page, "api_status"), "v bad");
    assert.equal(await text(page, "api_hb"), "never");
    assert.equal(await text(page, "sdr_conn"), "no");
    assert.equal(await text(page, "rtk_provider"), "Not configured");
    assert.equal(await text(page, "rtk_conn"), DASH);
    assert.equal(await text(page, "scan_enabled"), "yes");
    assert.equal(await classOf(page, "scan_enabled"), "v ok");
    assert.equal(await text(page, "scan_active"), "no");
    assert.equal(await classOf(page, "scan_active"), "v warn");
    assert.equal(await text(page, "gps_fix"), "not detected");
    assert.equal(await classOf(page, "gps_fix"), "v bad");
    assert.equal(await text(page, "obs_rate"), DASH);
    assert.equal(await text(page, "signal_breakdown"), "0 / 0 / 0");
    await page.screenshot({ path: join(ARTIFACTS, "dashboard.png"), fullPage: true });

    daemon.kill("SIGTERM");
    await exited;
    await waitText(page, "conn", "daemon unreachable, retrying", 30000);
    assert.equal(await classOf(page, "conn"), "err");
    assert.equal(await text(page, "node_id"), "node-browser-test");
    assert.deepEqual(external, []);
    await page.close();
  } finally {
    daemon.kill("SIGKILL");
  }
});

test("fixture replies: formats, labels, rate and values shown as text", async () => {
  // The page as the daemon serves it.
  const port = await freePort();
  const daemon = startDaemon(DAEMON, workDir, port);
  let html;
  try {
    await waitListening(daemon);
    await waitFor("the daemon to serve the page", async () => {
      try {
        const r = await fetch(`http://127.0.0.1:${port}/`);
        html = await r.text();
        return r.status === 200;
      } catch {
        return false;
      }
    });
  } finally {
    daemon.kill("SIGKILL");
  }

  const status = {
    version: "0.3.3",
    node_id: "<img src=x onerror=window.__pwned=1>",
    hardware_type: "tier1_rtlsdr",
    uptime_secs: 59,
    observations_submitted: 10,
    last_heartbeat: "2025-03-01T12:00:05+00:00",
    sdr_connected: true,
    sdr_name: "SDR-<b>bold</b>",
    device_count: 1,
    driver_status: "",
    scanning_enabled: true,
    scanner_active: true,
    rtk_enabled: false,
    rtk_provider: "should not show",
    rtk_connected: true,
    rtk_messages_received: 5,
    signals_found: 12,
    signal_breakdown: { lte: 3, fm: 9 },
    recent_signals: [
      { type: "fm_rds", frequency_hz: 98100000, snr_db: 24.3, status: "Detected" },
      { type: "lte_pss", frequency_hz: 0, snr_db: null, status: "Detected" },
      ...Array.from({ length: 10 }, (_, i) => ({ type: `extra${i}`, frequency_hz: 1, status: "" })),
    ],
    config_error: "bad config",
    auth_error: "API key rejected",
  };
  let gps = {
    detected: true, port: "/dev/ttyACM0", fix_quality: 3, satellites: 9, hdop: 0.9,
    latitude: 52.123456, longitude: 13.5, accuracy_history: [],
  };
  let gpsFails = false;
  const fixture = createServer((req, res) => {
    if (req.url === "/") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(html);
    } else if (req.url === "/status") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(status));
    } else if (req.url === "/gps/status") {
      if (gpsFails) {
        res.writeHead(500);
        res.end("not json");
      } else {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(gps));
      }
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => fixture.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${fixture.address().port}`;
  const page = await context.newPage();
  try {
    await page.clock.install({ time: new Date("2025-03-01T12:00:00Z") });
    await page.goto(`${base}/`);
    // From here on the page's timers move only when the test says so.
    await page.clock.pauseAt(new Date("2025-03-01T12:00:02Z"));
    await waitText(page, "conn", /^live · updated /);

    assert.equal(await text(page, "node_id"), "<img src=x onerror=window.__pwned=1>");
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await text(page, "sdr_name"), "SDR-<b>bold</b>");
    assert.equal(await text(page, "sdr_driver"), DASH);
    assert.equal(await text(page, "uptime"), "0m 59s");
    assert.equal(await text(page, "api_status"), "auth error");
    assert.equal(await classOf(page, "api_status"), "v bad");
    assert.equal(await text(page, "rtk_provider"), "Not configured");
    assert.deepEqual(
      [await text(page, "rtk_conn"), await text(page, "rtk_frames"), await text(page, "rtk_last")],
      [DASH, DASH, DASH],
    );
    assert.equal(await text(page, "signal_breakdown"), "3 / 9 / 0");
    const entries = await page.locator("#recent_signals div").allTextContents();
    assert.equal(entries.length, 10);
    assert.equal(entries[0], "fm_rds 98.1 MHz · 24.3 dB · Detected");
    assert.equal(entries[1], "lte_pss  · Detected");
    assert.equal(entries[2], "extra0 0.0 MHz");
    assert.equal(await text(page, "gps_fix"), "quality 3");
    assert.equal(await classOf(page, "gps_fix"), "v ok");
    assert.equal(await text(page, "gps_pos"), "52.12346, 13.50000");
    assert.equal(await text(page, "gps_hdop"), "0.9");
    assert.equal(await text(page, "obs_rate"), DASH);

    // A positive rate with one decimal (the exact figure depends on when the
    // replies arrive).
    const RATE = /^[1-9]\d*\.\d\/min$/;
    // Each step is one poll, 5 s apart on the page's clock.
    const steps = [
      { change: () => { status.observations_submitted = 11; status.uptime_secs = 3725; delete status.auth_error; },
        expect: { obs_rate: RATE, uptime: "1h 2m 5s", api_status: "config error" } },
      { change: () => { status.observations_submitted = 5; status.uptime_secs = 86405; status.config_error = null; },
        expect: { obs_rate: DASH, uptime: "1d 0m 5s", api_status: "connected" } },
      { change: () => { status.observations_submitted = 6; status.rtk_enabled = true; status.rtk_connected = false;
                        gps = { ...gps, fix_quality: 4 }; },
        expect: { obs_rate: RATE, rtk_provider: "should not show", rtk_conn: "no", gps_fix: "RTK fixed" } },
      { change: () => { gpsFails = true; gps = { ...gps, fix_quality: 0 }; status.last_heartbeat = null; },
        expect: { gps_fix: "RTK fixed", api_status: "waiting" } },
      { change: () => { gpsFails = false; gps = { detected: true, fix_quality: 0 }; },
        expect: { gps_fix: "No fix", gps_sats: DASH, gps_pos: DASH, gps_hdop: DASH, gps_port: DASH } },
    ];
    for (const step of steps) {
      step.change();
      await page.clock.runFor(5000);
      for (const [id, value] of Object.entries(step.expect)) await waitText(page, id, value);
    }
    assert.equal(await classOf(page, "rtk_conn"), "v bad");
    assert.equal(await classOf(page, "api_status"), "v warn");
    assert.equal(await classOf(page, "gps_fix"), "v warn");

    // The server goes away: the note turns red and the values stay.
    await new Promise((r) => { fixture.closeAllConnections(); fixture.close(r); });
    await page.clock.runFor(5000);
    await waitText(page, "conn", "daemon unreachable, retrying");
    assert.equal(await classOf(page, "conn"), "err");
    assert.equal(await text(page, "uptime"), "1d 0m 5s");
  } finally {
    await page.close();
    fixture.close();
  }
});
