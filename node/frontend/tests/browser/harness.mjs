// The built front end served as the shell serves it (its content security
// policy, its MIME types, index.html for every client route) to headless
// Chromium, with a mock shell injected before the page's own script.
//
// Needs `npm run build` first. CHROMIUM names the browser (/usr/bin/chromium);
// screenshots go to ZILVANE_ARTIFACT_DIR, by default build/frontend-screens.
import { before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { installMockShell } from "./mockShell.js";

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(here, "../../dist");
export const ARTIFACTS = process.env.ZILVANE_ARTIFACT_DIR || resolve(here, "../../../../build/frontend-screens");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

// The policy the shell sends with the page, but for the daemon's port: the
// mock shell runs inside the page and makes the shell's own calls to the
// daemon from there.
const CSP = [
  "default-src 'self'",
  "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:8420 https://service.test",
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

/** Serves the build and starts the browser for the test file that calls it. */
export function pageHarness() {
  let server;
  let base;
  let browser;

  before(async () => {
    assert.ok(existsSync(join(DIST, "index.html")), "build the front end first (npm run build)");
    mkdirSync(ARTIFACTS, { recursive: true });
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
  });

  return {
    url: (path) => base + path,
    /**
     * A fresh page at `path` whose shell answers as `scenario` says; `prepare` runs before it loads.
     * The locale and zone are fixed, so the screenshots and the grouped figures read the same on every machine.
     */
    async openPage(path, scenario, prepare, locale = "en-US") {
      const context = await browser.newContext({ viewport: { width: 1024, height: 768 }, locale, timezoneId: "Europe/Berlin" });
      await context.addInitScript(installMockShell, scenario);
      const page = await context.newPage();
      const problems = [];
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      page.on("console", (m) => {
        if (m.type() === "error") problems.push(`console: ${m.text()}`);
      });
      page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
      const prepared = prepare ? await prepare(page) : undefined;
      await page.goto(base + path);
      return { page, context, problems, prepared };
    },
  };
}

export async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

export const section = (page, title) => page.getByRole("region", { name: title });

export async function shotSection(page, title, name) {
  await page.evaluate(() => document.fonts.ready);
  await section(page, title).screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

/** The arguments of every call of `cmd` the page made to the mock shell. */
export const calls = (page, cmd) =>
  page.evaluate((c) => window.__mockCalls.filter((m) => m.cmd === c).map((m) => m.args), cmd);

/** No refused resource, no error, and the page's own fonts in use. */
export async function checkClean(page, problems) {
  const violations = await page.evaluate(() => window.__cspViolations);
  assert.deepEqual(violations, [], "the policy refused something");
  assert.deepEqual(problems, []);
  const loaded = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`);
  });
  assert.ok(loaded.some((f) => f.startsWith("Inter")), `Inter not in use: ${loaded}`);
}
