"""Memory over hours after an owner's session: does anything a step leaves
behind keep working, and growing, while the window sits on the dashboard?

Runs the test build of the application under the window rig (call it
through owner_session.sh, which lays out that session) against a service
holding a long-lived account's reward history, and goes through an owner's
session with a step of each kind:

- sign-in through the form, with the account's API key;
- the daemon started, stopped and started from the window, killed from
  outside (it ends by itself), started by hand beside the window and
  restarted between two polls;
- another user's program on the daemon's port;
- the service slow, then hanging, then answering again;
- every screen visited through each of these.

Then the window stays on the dashboard with its daemon scanning, and each
process's memory is sampled once a minute: its private dirty pages (heaps
and caches, which unlike PSS or all private pages do not move as other
programs map or let go of the same libraries; the private pages, clean too,
are printed beside them) of the UI process, WebKitWebProcess and
WebKitNetworkProcess. The target: each within +16 MiB of its own figure at
minute 10.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))

from idle_cost import KEY, ROLES, measure, processes, write_config  # noqa: E402
from rig import HoldingBackend, Page, dongle  # noqa: E402
from support import DAEMON, App, wait_until  # noqa: E402
from test_ports import Imposter  # noqa: E402

LIMIT_MIB = 16
FROM_MINUTE = 10
SCREENS = [("Signals", "/signals"), ("Rewards", "/rewards"), ("Settings", "/settings"), ("Dashboard", "/")]
# How long the service holds each answer while slow: past the window's
# polling periods, within its calls' limits.
SLOW_SECONDS = 8


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def go(page, label, path):
    """Opens a screen from the rail; clicked again when a navigation of the
    page's own (the end of the sign-in) came after the click."""
    def there():
        if page.path() == path:
            return True
        page.click(label, "nav a")
        time.sleep(1)
        return page.path() == path
    wait_until(there, what=f"the route {path}")


def visit_screens(page):
    for label, path in SCREENS:
        go(page, label, path)
        time.sleep(2)


def window_daemon(page):
    """The window's own side program, if it runs (other windows may run
    theirs on the same machine)."""
    return processes(page.app.proc.pid).get("daemon")


def start_from_window(page, button="Start Daemon"):
    page.click(button)
    wait_until(lambda: window_daemon(page), what="the daemon")
    page.wait_text("Stop Daemon", limit=120)


def sign_in(page, backend):
    backend.keys.add(KEY)
    page.wait_text("Continue with Google")
    page.click("API Key", "[role=tab]")
    page.fill("Email", "owner@example.com")
    page.fill("API Key", KEY)
    page.click("Sign In", "button:not([role=tab])")
    page.wait_path("/")


def restarts(page, work, config_path, backend):
    """Every way the daemon comes and goes that the window sees."""
    log("daemon: started from the window")
    start_from_window(page)
    page.wait_scanning()
    log("daemon: stopped and started from the window")
    page.click("Stop Daemon")
    page.wait_text("Start Daemon")
    wait_until(lambda: not window_daemon(page), what="the daemon to end")
    start_from_window(page)
    log("daemon: killed from outside")
    os.kill(window_daemon(page), signal.SIGKILL)
    page.wait_text("ended by SIGKILL")
    visit_screens(page)
    log("daemon: started by hand beside the window, then restarted between two polls")
    env = dict(os.environ, CURL_CA_BUNDLE=backend.ca, ProgramData=os.path.join(work, "programdata"))
    env.update(dongle(os.path.join(work, "by-hand")))
    by_hand = None
    for _ in range(2):
        if by_hand:
            by_hand.terminate()
            by_hand.wait(60)
        by_hand = subprocess.Popen([DAEMON, "--config", config_path], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        page.wait_scanning()
    visit_screens(page)
    by_hand.terminate()
    by_hand.wait(60)
    page.wait_text("Start Daemon")


def stranger(page):
    log("another user's program on the daemon's port")
    imposter = Imposter()
    try:
        page.wait_text("Daemon port taken")
        visit_screens(page)
        time.sleep(10)
    finally:
        imposter.stop()


def slow_then_hanging(page, backend):
    log(f"the service slow ({SLOW_SECONDS} s an answer)")
    backend.delay = SLOW_SECONDS
    visit_screens(page)
    time.sleep(40)
    log("the service hanging")
    backend.answering.clear()
    visit_screens(page)
    time.sleep(60)
    log("the service answering again")
    backend.delay = 0
    backend.answering.set()
    visit_screens(page)


STEPS = ("screens", "restarts", "stranger", "service")


def session(page, backend, work, config_path, steps=STEPS):
    """Signs in and goes through `steps`, then leaves the window on the
    dashboard with its own daemon scanning."""
    sign_in(page, backend)
    if "screens" in steps:
        visit_screens(page)
    if "restarts" in steps:
        restarts(page, work, config_path, backend)
    if "stranger" in steps:
        stranger(page)
    if not window_daemon(page):
        start_from_window(page)
    if "service" in steps:
        slow_then_hanging(page, backend)
    go(page, "Dashboard", "/")
    page.wait_scanning()


def private_line(label, figures):
    cells = [f"{r} {figures[r]['dirty_mib']:6.1f} (all {figures[r]['uss_mib']:6.1f})" for r in ROLES if r in figures]
    return f"{label:<8} private dirty MiB: " + " | ".join(cells)


def verdict(samples):
    """Per process, its private memory at minute 10, at the end, and the
    growth a minute over the run from minute 10 on (least squares)."""
    out = {}
    if len(samples) <= FROM_MINUTE:
        return out
    for role in ROLES:
        series = [(s["minute"], s["processes"][role]["dirty_mib"]) for s in samples[FROM_MINUTE - 1:]
                  if role in s["processes"]]
        if len(series) < 2:
            continue
        n = len(series)
        mx = sum(m for m, _ in series) / n
        my = sum(v for _, v in series) / n
        slope = sum((m - mx) * (v - my) for m, v in series) / sum((m - mx) ** 2 for m, _ in series)
        first, last = series[0][1], series[-1][1]
        peak = max(v for _, v in series)
        out[role] = {"minute_10_mib": first, "last_mib": last, "peak_growth_mib": peak - first,
                     "mib_per_minute": slope, "within_target": peak - first <= LIMIT_MIB}
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=120,
                        help="minutes on the dashboard after the session (120)")
    parser.add_argument("--rewards", type=int, default=40000, help="rewards the account holds (40000)")
    parser.add_argument("--scan-interval", type=int, default=30, metavar="SECONDS",
                        help="the daemon's time between scan cycles (30, its default)")
    parser.add_argument("--steps", default=",".join(STEPS),
                        help="the session's steps, comma-separated, from " + ",".join(STEPS) + " (all); "
                             "none: sign in and start the daemon only, as a fresh window")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    opts = parser.parse_args()

    work = tempfile.mkdtemp(prefix="zilvane-owner-")
    backend = HoldingBackend(work, observations=26, rewards=opts.rewards)
    config_path = write_config(backend, opts.scan_interval)
    env = {"ZILVANE_TEST_SERVICE_ORIGIN": backend.origin, "CURL_CA_BUNDLE": backend.ca, "LANG": "en_US.UTF-8"}
    env.update(dongle(work))
    app = App(work, env=env)
    report = {"minutes": [], "verdict": {}}
    failed = False
    try:
        app.call("clear_api_key")
        app.eval("window.__before_reload = true; location.reload()")
        wait_until(lambda: app.eval("return !window.__before_reload"), what="the reload")
        app.wait_loaded()
        page = Page(app)
        session(page, backend, work, config_path, [s for s in opts.steps.split(",") if s in STEPS])
        # What the hook has collected of the session's events is read and let go.
        app.events()
        log(f"the session is over; the dashboard for {opts.minutes:g} minutes")
        ui = app.proc.pid
        for minute in range(1, int(opts.minutes) + 1):
            figures = measure(ui, 60)
            if not figures.get("ui"):
                raise SystemExit(f"the application ended:\n{app.log_text()[-4000:]}")
            # What the dashboard shows: the figures count only while the daemon scans.
            shown = page.activity() or page.run("const h = document.querySelector('main h2, main p');"
                                                "return h ? h.textContent : ''")
            print(private_line(f"min {minute}", figures) + f" | {shown}", flush=True)
            report["minutes"].append({"minute": minute, "processes": figures, "shown": shown})
        report["verdict"] = verdict(report["minutes"])
        for role, v in report["verdict"].items():
            failed |= not v["within_target"]
            print(f"{role:<8} minute {FROM_MINUTE} {v['minute_10_mib']:6.1f} MiB -> end {v['last_mib']:6.1f} MiB, "
                  f"at most {v['peak_growth_mib']:+.1f} MiB, {v['mib_per_minute']:+.3f} MiB a minute "
                  f"({'within' if v['within_target'] else 'OVER'} +{LIMIT_MIB} MiB)", flush=True)
    finally:
        # What was measured is kept however the run ends.
        if opts.json:
            with open(opts.json, "w") as f:
                json.dump(report, f, indent=2)
        daemon = processes(app.proc.pid).get("daemon")
        app.close()
        backend.answering.set()
        backend.close()
        # The window's exit ends its daemon.
        wait_until(lambda: daemon is None or not os.path.exists(f"/proc/{daemon}"), what="the daemon to end")
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
