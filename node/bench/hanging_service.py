"""Whether a service that never answers locks the owner out of the window.

Runs the test build of the application under the window rig (call it
through hanging_service.sh, which lays out that session), signed in, its
daemon started, against the stand-in service, which is then made to take
every request and never answer. Then:

1. the owner changes screen from the rail (40 times, 0.3 s apart), round
   the four screens, each of which calls the service;
2. stops the daemon and at once signs out from the rail, then quits from
   the tray;
3. in a new window, signed in, its daemon not started, a page script
   holds 16 calls of a long reward list (fetch_rewards) in flight while
   the service hangs, and the page is loaded anew; the service answers
   again some seconds later, within the window's limit of a call.

and prints:
- the page's calls the shell refused with "too many calls in flight"
  during the switches, by command (the bridge makes them again by itself,
  so the screens do not show them; they are counted where the page posts);
- the seconds from the Sign-out click until the sign-in screen shows,
  whether the keyring's key has gone, whether the daemon ended, and the
  seconds from Quit until the application has gone;
- after the reload, the seconds until the new page's first local call
  (get_api_key) is answered (never, when not while the service hangs),
  and, once the service answers again, until its first fetch_rewards is
  answered.
A step that does not come within --limit seconds is printed as never.
The targets: no refusal, the sign-in screen within a second or two with
the key gone, the daemon ended, Quit at once, the local call at once and
fetch_rewards as soon as the service answers.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))

from idle_cost import KEY, sign_in, sign_in_and_start, write_config  # noqa: E402
from rig import (SIDE_DAEMON, TOO_MANY_CALLS, HoldingBackend, count_refusals, hold_service_calls,  # noqa: E402
                 long_reward_list, refusals, reload, sign_out, switch_screens)
from support import App, processes_running, wait_until  # noqa: E402


def timed(step, limit):
    """Seconds until `step()` gives something other than a refusal for load
    (None when it does not within `limit`), and what it gave last."""
    start = time.monotonic()
    while True:
        got = step()
        if got.get("error") != TOO_MANY_CALLS:
            return time.monotonic() - start, got
        if time.monotonic() - start > limit:
            return None, got
        time.sleep(0.05)


def seconds(value):
    return "never" if value is None else f"after {value:.2f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--switches", type=int, default=40, help="screen changes (40)")
    parser.add_argument("--gap", type=float, default=0.3, help="seconds between two screen changes (0.3)")
    parser.add_argument("--held", type=int, default=16, help="long calls in flight at the reload (16)")
    # Under the window's 10-s limit of a call to the service, so that the
    # calls held are answered rather than given up.
    parser.add_argument("--hang", type=float, default=3, help="seconds the service hangs after the reload (3)")
    parser.add_argument("--limit", type=float, default=30, help="seconds a step may take before it counts as never")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    opts = parser.parse_args()

    work = tempfile.mkdtemp(prefix="zilvane-bench-")
    backend = HoldingBackend(work)
    backend.rewards = long_reward_list(256 << 10)
    write_config(backend, 1)
    env = {"ZILVANE_TEST_SERVICE_ORIGIN": backend.origin, "CURL_CA_BUNDLE": backend.ca, "LANG": "en_US.UTF-8"}
    row = {}
    try:
        row.update(switches_then_sign_out(App(work, env=env), backend, opts))
        backend.answering.set()
        row.update(reload_with_calls_held(App(work, env=env), backend, opts))
    finally:
        backend.answering.set()
        backend.close()
        shutil.rmtree(work, ignore_errors=True)
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(row, f, indent=2)


def switches_then_sign_out(app, backend, opts):
    row = {}
    try:
        page = sign_in_and_start(app, backend)
        count_refusals(app)
        backend.answering.clear()
        switch_screens(page, opts.switches, opts.gap)
        row["refused_during_switches"] = refusals(app)
        print(f"{opts.switches} screen changes {opts.gap:g} s apart, the service hanging: "
              f"{sum(row['refused_during_switches'].values())} calls refused for load "
              f"{row['refused_during_switches']}", flush=True)

        # Stop, and sign-out straight after, while the screens' calls may
        # still be in flight.
        page.click("Dashboard", "nav a")
        page.click("Stop Daemon")
        try:
            row["sign_out_s"] = sign_out(page)
        except AssertionError:
            row["sign_out_s"] = None
        row["key_left"] = app.call("get_api_key").get("ok") is not None
        try:
            wait_until(lambda: not processes_running(SIDE_DAEMON), limit=opts.limit)
            row["stopped"] = True
        except AssertionError:
            row["stopped"] = False
        print(f"sign-out reached the sign-in screen {seconds(row['sign_out_s'])}, key left in the keyring: "
              f"{row['key_left']}; daemon stopped: {row['stopped']}", flush=True)
        start = time.monotonic()
        app.hook({"op": "tray", "id": "quit"})
        try:
            app.proc.wait(opts.limit)
            row["quit_s"] = time.monotonic() - start
        except subprocess.TimeoutExpired:
            row["quit_s"] = None
        print(f"Quit: the application gone {seconds(row['quit_s'])}", flush=True)
    finally:
        app.close()
    return row


def reload_with_calls_held(app, backend, opts):
    row = {}
    try:
        # No daemon: the page's calls are all the service holds.
        sign_in(app, backend)
        backend.answering.clear()
        hold_service_calls(app, backend, KEY, opts.held)
        reload(app)
        reloaded = time.monotonic()
        count_refusals(app)
        row["local_after_reload_s"], got = timed(lambda: app.call("get_api_key"), opts.hang)
        print(f"after a reload with {opts.held} long calls in flight: get_api_key answered "
              f"{seconds(row['local_after_reload_s'])} ({got})", flush=True)
        time.sleep(max(0.0, reloaded + opts.hang - time.monotonic()))
        backend.answering.set()
        args = {"apiUrl": backend.origin, "apiKey": KEY}
        row["service_after_reload_s"], got = timed(lambda: app.call("fetch_rewards", args), opts.limit)
        print(f"the service answering again: fetch_rewards answered {seconds(row['service_after_reload_s'])} "
              f"({'the reward list' if 'ok' in got else got})", flush=True)
        row["refused_after_reload"] = refusals(app)
        print(f"calls of the new page refused for load: {row['refused_after_reload']}", flush=True)
    finally:
        app.close()
    return row


if __name__ == "__main__":
    main()
