"""How soon the application is gone once it is asked to end while it is
busy: two calls of the page wait on a server that never answers (a key
check, and the partner browser's installer download), and the daemon it
started runs; with --deaf, a partner program beside it also ignores
SIGTERM, so the exit's clean-up has to kill it after its grace.

Runs the test build of the application under the window rig (private X
server, session bus and keyring); call it through quit.sh. The ways to end
it take turns, N runs each: SIGTERM, the tray's Quit, the window closed,
and the restart after an update. For each it prints the time from the
request until the program is gone (for the restart: until the program that
ran has left and nothing answers on its test hook), then the median and the
worst of each way. The target: gone within a second, the side programs
with it.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))

from support import App, processes_running, wait_until  # noqa: E402
from test_lifecycle import SIDE_DAEMON, SilentServer, Tray, calls_waiting_on, hook_left, partners_from  # noqa: E402

STAND_IN = os.environ["ZILVANE_STAND_IN_PROGRAM"]


def deaf_partner(folder):
    """A partner program (the VPN node) in the partner programs' `folder`
    that ignores SIGTERM; its process."""
    program = os.path.join(folder, "binaries", "myst")
    os.makedirs(os.path.dirname(program), exist_ok=True)
    shutil.copy2(STAND_IN, program)
    with open(program + ".conf", "w") as f:
        f.write("ignore-term\n")
    calls = program + ".calls"
    if os.path.exists(calls):
        os.remove(calls)
    proc = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: os.path.exists(calls) and os.path.getsize(calls) > 0, what="the deaf partner program")
    return proc


def busy_app(work, silent, deaf):
    """The application with its two calls waiting on `silent` and its daemon
    running, and the deaf partner program when asked for."""
    partners = os.path.join(work, "partners")
    settings = partners_from(silent, os.path.join(work, "partners.json"), application_folder=partners)
    app = App(work, env={"ZILVANE_TEST_PARTNER_SETTINGS": settings})
    config = app.call("plugin:path|resolve_directory", {"directory": "AppConfig"})["ok"] + "/config.toml"
    reply = app.call("plugin:shell|spawn",
                     {"program": "binaries/zilvane-daemon", "args": ["--config", config], "channel": "daemon"})
    if "ok" not in reply:
        raise AssertionError(f"the daemon did not start: {reply}")
    calls_waiting_on(app, silent)
    return app, reply["ok"]["pid"], deaf_partner(partners) if deaf else None


def tray_quit(app):
    bus, owner, path, items = Tray.menu(None)
    Tray.click(None, bus, owner, path, dict((label, item) for item, label in items)["Quit"])


def restart(app):
    app.eval("window.__gate.postMessage('{\"cmd\": \"plugin:process|restart\"}')"
             ".catch(() => {}); return true")


WAYS = {"SIGTERM": lambda app: app.proc.send_signal(signal.SIGTERM),
        "tray Quit": tray_quit,
        "window close": lambda app: app.hook({"op": "close"}),
        "restart": restart}


def one_quit(work, silent, way, deaf):
    """Seconds from the request to end until the program is gone."""
    app, daemon, partner = busy_app(work, silent, deaf)
    try:
        hook = os.stat(app.hook_path).st_ino
        start = time.monotonic()
        try:
            WAYS[way](app)
        except (ValueError, ConnectionError):
            pass  # the program may go before the hook answers
        if way == "restart":
            wait_until(lambda: hook_left(app, hook), what="the program to leave")
        else:
            app.proc.wait(60)
        took = time.monotonic() - start
        if way == "restart":
            app.wait_loaded()
        elif app.proc.returncode != 0:
            raise AssertionError(f"the application ended with {app.proc.returncode}: {app.log_text()}")
        if os.path.exists(f"/proc/{daemon}") and processes_running(SIDE_DAEMON):
            raise AssertionError("the daemon outlived the application")
        if partner is not None and partner.wait(60) != -signal.SIGKILL:
            raise AssertionError(f"the deaf partner program ended with {partner.returncode}")
        return took
    finally:
        app.close()
        if partner is not None and partner.poll() is None:
            partner.kill()
            partner.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-n", "--runs", type=int, default=5, help="runs of each way (default 5)")
    parser.add_argument("--deaf", action="store_true", help="a partner program that ignores SIGTERM runs too")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zilvane-quit-")
    silent = SilentServer()
    try:
        times = {way: [] for way in WAYS}
        for run in range(options.runs):
            for way in WAYS:
                seconds = one_quit(work, silent, way, options.deaf)
                times[way].append(seconds)
                print(f"run {run + 1:2d} {way:12s} {seconds:.3f} s", flush=True)
        print()
        for way, values in times.items():
            print(f"{way:12s} median {statistics.median(values):.3f} s  max {max(values):.3f} s  ({len(values)} runs)")
    finally:
        silent.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
