/*
 * Holds a whole web page as one string built into the program and copies it into a reply; the
 * page's script does the rest in the browser. Each refresh starts both fetches together and waits
 * for the pair. A failed GPS fetch becomes null, so that card keeps its last values, while a
 * failed status fetch leaves every card as it was and changes only the line beside the title.
 * Elements are found by id, and an id without an element throws inside refresh's try block, which
 * shows as an unreachable daemon, so ids must change in markup and script together.
 */
#include "local_interface/dashboard.hpp"

#include <string>

namespace zilvane {
namespace {

// Values from the daemon are written with textContent only, never as markup.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zilvane Node Dashboard</title>
<style>
:root{--bg:#0A0F1E;--card:#0D1428;--border:#1E293B;--text:#E2E8F0;--muted:#64748B;--amber:#F59E0B;--cyan:#06B6D4;--green:#34D399;--red:#F87171}
*{box-sizing:border-box;margin:0;padding:0}
body{background:var(--bg);color:var(--text);font-family:"JetBrains Mono",ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;min-height:100vh;padding:24px}
@media (max-width:480px){body{padding:12px}}
header{display:flex;flex-wrap:wrap;align-items:baseline;gap:12px;margin-bottom:20px}
h1{font-size:1.4rem;text-transform:uppercase;letter-spacing:0.08em;color:var(--amber)}
#conn{font-size:0.65rem;color:var(--muted)}
#conn.err{color:var(--red)}
.grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(280px,1fr));gap:14px}
.card{background:var(--card);border:1px solid var(--border);border-radius:10px;padding:16px}
.card h2{font-size:0.65rem;text-transform:uppercase;letter-spacing:0.12em;color:var(--cyan);margin-bottom:10px}
.row{display:flex;justify-content:space-between;gap:10px;padding:3px 0;font-size:0.85rem}
.k{color:var(--muted);flex-shrink:0}
.v{text-align:right;overflow-wrap:anywhere;word-break:break-all}
.ok{color:var(--green)}
.bad{color:var(--red)}
.warn{color:var(--amber)}
.signals{margin-top:8px;font-size:0.65rem;color:var(--muted);max-height:140px;overflow-y:auto}
.signals div{padding:2px 0;border-top:1px solid var(--border)}
footer{margin-top:18px;font-size:0.65rem;color:var(--muted)}
</style>
</head>
<body>
<header><h1>Zilvane Node Dashboard</h1><span id="conn">connecting…</span></header>
<main class="grid">
<section class="card"><h2>Node</h2>
<div class="row"><span class="k">Version</span><span class="v" id="version">–</span></div>
<div class="row"><span class="k">Node ID</span><span class="v" id="node_id">–</span></div>
<div class="row"><span class="k">Hardware</span><span class="v" id="hardware">–</span></div>
<div class="row"><span class="k">Uptime</span><span class="v" id="uptime">–</span></div>
</section>
<section class="card"><h2>GPS</h2>
<div class="row"><span class="k">Fix</span><span class="v" id="gps_fix">–</span></div>
<div class="row"><span class="k">Satellites</span><span class="v" id="gps_sats">–</span></div>
<div class="row"><span class="k">Position</span><span class="v" id="gps_pos">–</span></div>
<div class="row"><span class="k">HDOP</span><span class="v" id="gps_hdop">–</span></div>
<div class="row"><span class="k">Port</span><span class="v" id="gps_port">–</span></div>
</section>
<section class="card"><h2>SDR</h2>
<div class="row"><span class="k">Device</span><span class="v" id="sdr_name">–</span></div>
<div class="row"><span class="k">Connected</span><span class="v" id="sdr_conn">–</span></div>
<div class="row"><span class="k">Devices</span><span class="v" id="sdr_count">–</span></div>
<div class="row"><span class="k">Driver</span><span class="v" id="sdr_driver">–</span></div>
</section>
<section class="card"><h2>Observations</h2>
<div class="row"><span class="k">Submitted</span><span class="v" id="obs_total">–</span></div>
<div class="row"><span class="k">Rate</span><span class="v" id="obs_rate">–</span></div>
<div class="row"><span class="k">Signals found</span><span class="v" id="signals_found">–</span></div>
<div class="row"><span class="k">LTE / FM / DTV</span><span class="v" id="signal_breakdown">–</span></div>
</section>
<section class="card"><h2>API</h2>
<div class="row"><span class="k">Status</span><span class="v" id="api_status">–</span></div>
<div class="row"><span class="k">Last heartbeat</span><span class="v" id="api_hb">–</span></div>
</section>
<section class="card"><h2>RTK</h2>
<div class="row"><span class="k">Provider</span><span class="v" id="rtk_provider">–</span></div>
<div class="row"><span class="k">Connected</span><span class="v" id="rtk_conn">–</span></div>
<div class="row"><span class="k">RTCM frames</span><span class="v" id="rtk_frames">–</span></div>
<div class="row"><span class="k">Last correction</span><span class="v" id="rtk_last">–</span></div>
</section>
<section class="card"><h2>Scanning</h2>
<div class="row"><span class="k">Enabled</span><span class="v" id="scan_enabled">–</span></div>
<div class="row"><span class="k">Active</span><span class="v" id="scan_active">–</span></div>
<div class="signals" id="recent_signals"></div>
</section>
</main>
<footer>Refreshes every 5 seconds from 127.0.0.1 · no external resources</footer>
<script>
"use strict";
const DASH = "\u2013";
const FIX = {0: "No fix", 1: "GPS", 2: "DGPS", 4: "RTK fixed", 5: "RTK float"};
let prevCount = null;
let prevTime = null;

function el(id) { return document.getElementById(id); }
function absent(v) { return v === undefined || v === null; }
function txt(id, text, state) {
  const e = el(id);
  e.textContent = String(text);
  e.className = state ? "v " + state : "v";
}
function orDash(v) { return absent(v) || v === "" ? DASH : v; }
function yesNo(b) { return b === true ? "yes" : "no"; }

function fmtUptime(s) {
  if (absent(s)) return DASH;
  s = Math.floor(Number(s));
  const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
  let t = "";
  if (d !== 0) t += d + "d ";
  if (h !== 0) t += h + "h ";
  return t + m + "m " + (s % 60) + "s";
}

function fmtTime(v) {
  if (absent(v) || v === "") return "never";
  const d = new Date(v);
  if (isNaN(d.getTime())) return String(v);
  return d.toLocaleTimeString();
}

function fixText(q) {
  return Object.prototype.hasOwnProperty.call(FIX, q) ? FIX[q] : "quality " + q;
}

function signalText(sig) {
  let t = (sig.type ? sig.type : "?") + " ";
  const f = Number(sig.frequency_hz || 0);
  if (f !== 0) t += (f / 1000000).toFixed(1) + " MHz";
  if (!absent(sig.snr_db)) t += " \u00b7 " + Number(sig.snr_db).toFixed(1) + " dB";
  if (sig.status) t += " \u00b7 " + sig.status;
  return t;
}

function applyStatus(s) {
  txt("version", orDash(s.version));
  txt("node_id", orDash(s.node_id));
  txt("hardware", orDash(s.hardware_type));
  txt("uptime", fmtUptime(s.uptime_secs));
  txt("sdr_name", orDash(s.sdr_name));
  txt("sdr_conn", yesNo(s.sdr_connected), s.sdr_connected === true ? "ok" : "bad");
  txt("sdr_count", absent(s.device_count) ? DASH : s.device_count);
  txt("sdr_driver", orDash(s.driver_status));
  txt("obs_total", absent(s.observations_submitted) ? DASH : s.observations_submitted);

  const now = Date.now();
  const count = s.observations_submitted;
  if (prevCount !== null && !absent(count) && now > prevTime) {
    const rate = (count - prevCount) * 60000 / (now - prevTime);
    txt("obs_rate", rate >= 0 ? rate.toFixed(1) + "/min" : DASH);
  }
  if (!absent(count)) { prevCount = count; prevTime = now; }

  txt("signals_found", absent(s.signals_found) ? DASH : s.signals_found);
  const b = s.signal_breakdown || {};
  txt("signal_breakdown", [b.lte || 0, b.fm || 0, b.dtv || 0].join(" / "));

  if (s.auth_error) txt("api_status", "auth error", "bad");
  else if (s.config_error) txt("api_status", "config error", "bad");
  else if (s.last_heartbeat) txt("api_status", "connected", "ok");
  else txt("api_status", "waiting", "warn");
  txt("api_hb", fmtTime(s.last_heartbeat));

  if (s.rtk_enabled !== true) {
    txt("rtk_provider", "Not configured");
    txt("rtk_conn", DASH);
    txt("rtk_frames", DASH);
    txt("rtk_last", DASH);
  } else {
    txt("rtk_provider", orDash(s.rtk_provider));
    txt("rtk_conn", yesNo(s.rtk_connected), s.rtk_connected === true ? "ok" : "bad");
    txt("rtk_frames", absent(s.rtk_messages_received) ? DASH : s.rtk_messages_received);
    txt("rtk_last", fmtTime(s.rtk_last_correction));
  }

  txt("scan_enabled", yesNo(s.scanning_enabled), s.scanning_enabled === true ? "ok" : "warn");
  txt("scan_active", yesNo(s.scanner_active), s.scanner_active === true ? "ok" : "warn");

  const list = el("recent_signals");
  list.replaceChildren();
  for (const sig of (s.recent_signals || []).slice(0, 10)) {
    const row = document.createElement("div");
    row.textContent = signalText(sig);
    list.appendChild(row);
  }
}

function applyGps(g) {
  if (absent(g)) return;
  if (g.detected !== true) {
    txt("gps_fix", "not detected", "bad");
  } else {
    const q = absent(g.fix_quality) ? 0 : g.fix_quality;
    txt("gps_fix", fixText(q), q > 0 ? "ok" : "warn");
  }
  txt("gps_sats", absent(g.satellites) ? DASH : g.satellites);
  txt("gps_pos", absent(g.latitude) || absent(g.longitude)
      ? DASH : Number(g.latitude).toFixed(5) + ", " + Number(g.longitude).toFixed(5));
  txt("gps_hdop", absent(g.hdop) ? DASH : String(g.hdop));
  txt("gps_port", orDash(g.port));
}

function setConn(text, cls) {
  const c = el("conn");
  c.textContent = text;
  c.className = cls;
}

async function getJson(url) {
  const r = await fetch(url, {cache: "no-store"});
  return await r.json();
}

async function refresh() {
  const statusReply = getJson("/status");
  const gpsReply = getJson("/gps/status").catch(() => null);
  try {
    const [s, g] = await Promise.all([statusReply, gpsReply]);
    applyStatus(s);
    applyGps(g);
    setConn("live \u00b7 updated " + new Date().toLocaleTimeString(), "");
  } catch (e) {
    setConn("daemon unreachable, retrying", "err");
  }
}

refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)PAGE";

}  // namespace

// The view points at the literal itself, which lives as long as the program, so a caller may keep
// it. Its length runs to the first NUL, so the page text must hold none. The page works out the
// submission rate from two polls: going from 120 to 125 in 5000 ms gives 5 * 60000 / 5000, shown
// as 60.0/min. The first poll has nothing to compare with and leaves the dash, a count that fell
// gives a negative rate and so a dash too, and a poll without a count keeps the earlier pair for
// the next one.
std::string_view dashboard_html() { return kPage; }

// Nothing here reads the daemon's state, so the reply is the same each time and live values come
// only with the page's own polls. The order of tests in the script decides what the API card
// shows: auth_error wins over config_error, and both win over a heartbeat. The yes/no rows need
// exactly true, so a missing field reads as no. An uptime of 93784 s splits into 1 day, 2 hours, 3
// minutes and 4 seconds and shows as 1d 2h 3m 4s; zero days and hours are left out, so 59 s shows
// as 0m 59s.
void serve_dashboard(HttpResponse& res) {
  // Overwrites whatever status the reply carried before. It speaks for the page alone: with no GPS
  // or a config error the page still goes out with 200, and the trouble shows in the cards after
  // the first poll. There a fix quality of 0 is coloured as a warning, and one outside the
  // script's table, such as 3, is shown as quality 3.
  res.status = 200;
  res.set_content(std::string(kPage), "text/html; charset=utf-8");
}

}  // namespace zilvane
