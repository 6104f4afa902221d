// What the browser tests that run the daemon share (the dashboard's here,
// the desktop front end's in node/frontend): loopback ports, condition
// waits, and a daemon started on a port of its own.
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import assert from "node:assert/strict";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Ports outside the kernel's range for outgoing connections (where a client
// connecting anywhere could take the port before the daemon binds it),
// claimed with the same per-port lock files the C++ tests use, so test
// processes running side by side never share one. `flock` holds the lock
// until its input closes, that is until this process ends.
const portHolders = [];

/** Gives back every port this process claimed. */
export function releasePorts() {
  for (const h of portHolders.splice(0)) h.kill();
}

function ephemeralRange() {
  try {
    const [low, high] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    if (low > 0 && high >= low) return [low, high];
  } catch {}
  return [32768, 60999];
}

function claim(port) {
  const dir = `/tmp/zilvane-test-ports-${process.getuid()}`;
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  return new Promise((resolve) => {
    const holder = spawn("flock", ["-n", join(dir, String(port)), "-c", "echo claimed; exec cat"], {
      stdio: ["pipe", "pipe", "ignore"],
    });
    let out = "";
    holder.stdout.on("data", (d) => {
      out += d;
      if (out.includes("claimed")) {
        portHolders.push(holder);
        resolve(true);
      }
    });
    holder.on("exit", () => resolve(false));
    holder.on("error", () => resolve(false));
  });
}

function bindable(port) {
  return new Promise((resolve) => {
    const s = createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}

export async function freePort() {
  const [low, high] = ephemeralRange();
  for (let k = 0; k < 1000; k++) {
    const port = 10000 + Math.floor(Math.random() * (65536 - 10000));
    if (port >= low && port <= high) continue;
    if (!(await claim(port))) continue;
    if (await bindable(port)) return port;
  }
  throw new Error("no free loopback port");
}

export async function waitFor(what, fn, limitMs = 30000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last === true) return;
    await sleep(100);
  }
  assert.fail(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
}

/**
 * Starts `bin` with a configuration of its own in `workDir` whose status
 * server binds `port`; its output collects in `.output`.
 */
export function startDaemon(bin, workDir, port) {
  const config = join(workDir, `config-${port}.toml`);
  writeFileSync(
    config,
    [
      "[api]",
      'url = "https://127.0.0.1:9"',
      'key = "YOUR_API_KEY_HERE"',
      "",
      "[node]",
      'id = "node-browser-test"',
      'hardware_type = "tier1_rtlsdr"',
      'label = "Roof"',
      "",
      "[node.location]",
      "latitude = 52.5",
      "longitude = 13.4",
      "altitude_m = 34.0",
      "",
      "[daemon]",
      "heartbeat_interval_secs = 15",
      "submit_interval_secs = 30",
      `status_bind = "127.0.0.1:${port}"`,
      "",
      "[sdr]",
      "sample_rate = 2048000",
      "center_frequency = 100000000",
      "gain = -1",
      "",
    ].join("\n"),
  );
  const daemon = spawn(bin, ["--config", config], {
    env: { ...process.env, NO_COLOR: "1", ProgramData: join(workDir, "programdata") },
    stdio: ["ignore", "pipe", "pipe"],
  });
  daemon.output = "";
  daemon.stdout.on("data", (d) => (daemon.output += d));
  daemon.stderr.on("data", (d) => (daemon.output += d));
  return daemon;
}

// The daemon's own word that it holds the port, so the test never talks to
// some other server on it.
export async function waitListening(daemon) {
  await waitFor("the daemon to listen", async () => daemon.output.includes("Status server listening") || daemon.output);
}
