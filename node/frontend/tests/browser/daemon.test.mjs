// The settings screen's own requests against the real daemon: what the page
// has the shell post to 127.0.0.1:8420 (the mock shell posts it from the
// page) is carried to a daemon on a claimed port, so the daemon's parser,
// its status record and its caster test (against RTKLIB's caster, str2str)
// answer the page.
//
// Needs `npm run build` and the daemon (ZILVANE_DAEMON_BIN, by default the
// default preset's build).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { freePort, releasePorts, startDaemon, waitFor, waitListening } from "../../../../daemon/tests/browser/support.mjs";
import { checkClean, pageHarness, section, shotSection } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const DAEMON = process.env.ZILVANE_DAEMON_BIN || resolve(here, "../../../../build/default/daemon/zilvane-daemon");
const pages = pageHarness();
const workDir = mkdtempSync(join(tmpdir(), "zilvane-frontend-daemon-"));
const children = [];

after(() => {
  for (const c of children) c.kill("SIGKILL");
  releasePorts();
  rmSync(workDir, { recursive: true, force: true });
});

function run(program, args) {
  const child = spawn(program, args, { stdio: "ignore" });
  children.push(child);
  return child;
}

async function daemonPort() {
  assert.ok(existsSync(DAEMON), `build the daemon first (${DAEMON})`);
  const port = await freePort();
  const daemon = startDaemon(DAEMON, workDir, port);
  children.push(daemon);
  await waitListening(daemon);
  return port;
}

async function status(port) {
  return (await fetch(`http://127.0.0.1:${port}/status`)).json();
}

// The page stands at a test origin here, which the daemon rightly refuses
// for state changes; the request is carried without it, and the answer is
// handed back with the page's cross-origin permission.
function forwardTo(port) {
  return async (page) => {
    await page.route("http://127.0.0.1:8420/**", async (route) => {
      const req = route.request();
      const cors = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "content-type" };
      if (req.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
      const headers = { ...req.headers() };
      delete headers.origin;
      delete headers.host;
      const reply = await route.fetch({ url: req.url().replace("127.0.0.1:8420", `127.0.0.1:${port}`), headers });
      await route.fulfill({ response: reply, headers: { ...reply.headers(), ...cors } });
    });
  };
}

function listening(port) {
  return new Promise((resolve) => {
    const s = connect(port, "127.0.0.1");
    s.once("connect", () => (s.destroy(), resolve(true)));
    s.once("error", () => resolve(false));
  });
}

test("network support switched on and off reaches the daemon's status", async () => {
  const port = await daemonPort();
  const { page, context, problems } = await pages.openPage("/settings", { signedIn: true, settings: {} }, forwardTo(port));
  try {
    const ns = section(page, "Network Support");
    await ns.getByRole("switch", { name: "Network Support" }).click();
    await ns.getByRole("button", { name: "Enable" }).click();
    await waitFor("the daemon to report network support", async () => (await status(port)).network_support_enabled === true);
    await ns.getByRole("switch", { name: "Network Support" }).click();
    await waitFor("the daemon to report it off", async () => (await status(port)).network_support_enabled === false);
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});

test("RTK: the caster test answers through the daemon, and the switch and settings reach it", async () => {
  const port = await daemonPort();
  const casterIn = await freePort();
  const caster = await freePort();
  run("str2str", ["-in", `tcpsvr://:${casterIn}`, "-out", `ntripc://zuser:zpass@:${caster}/ZMNT`]);
  await waitFor("str2str to listen", () => listening(caster));

  const { page, context, problems } = await pages.openPage("/settings", { signedIn: true, settings: {} }, forwardTo(port));
  try {
    const rtk = section(page, "RTK Provider");
    await rtk.getByRole("switch", { name: "RTK Corrections" }).click();
    await waitFor("the daemon to have RTK on", async () => {
      const s = await status(port);
      return (s.rtk_enabled === true && s.rtk_provider === "Custom") || s;
    });

    await rtk.getByLabel("Caster URL").fill("127.0.0.1");
    await rtk.getByLabel("Port").fill(String(caster));
    await rtk.getByLabel("Mountpoint").fill("ZMNT");
    await rtk.getByLabel("Username").fill("zuser");
    await rtk.getByLabel("Password", { exact: true }).fill("nope");
    await rtk.getByRole("button", { name: "Test Connection" }).click();
    await rtk.getByText("NTRIP caster returned status 401: HTTP/1.0 401 Unauthorized").waitFor({ timeout: 30_000 });

    await rtk.getByLabel("Password", { exact: true }).fill("zpass");
    await rtk.getByRole("button", { name: /Failed|Test Connection/ }).click();
    await rtk.getByRole("button", { name: "Connected" }).waitFor({ timeout: 30_000 });
    await shotSection(page, "RTK Provider", "40-settings-rtk-real-caster");

    // Saved while on, the caster reaches the daemon's NTRIP client, which connects to it.
    await rtk.getByRole("button", { name: "Save" }).click();
    await waitFor(
      "the daemon's NTRIP client to connect",
      async () => {
        const s = await status(port);
        return s.rtk_connected === true || s;
      },
      60_000,
    );
    await rtk.getByRole("switch", { name: "RTK Corrections" }).click();
    await waitFor("the daemon to have RTK off", async () => (await status(port)).rtk_enabled === false);
    await checkClean(page, problems);
  } finally {
    await context.close();
  }
});
