"""What the signed-in window costs while nobody touches it: CPU and
memory of the application's processes on each screen.

Runs the test build of the application under the window rig (private X
server, session bus and keyring; the stand-in service; the real daemon the
window starts, on the simulated dongle), signs in, starts the daemon from
the dashboard and sits on each screen. Call it through idle_cost.sh, which
lays out that session.

For each screen it prints, per process (the UI process, WebKitWebProcess,
WebKitNetworkProcess, and the daemon apart from the total), the share of one
core used while the screen sat idle (from utime + stime in /proc/<pid>/stat)
and the memory at the end (PSS, and the total of private dirty pages, from
/proc/<pid>/smaps_rollup). With --soak MINUTES it then stays on the
dashboard, prints the same once a minute and the growth from the 10th
minute on.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))

from rig import SIDE_DAEMON, Backend, Page, dongle, reload, small_plan_config  # noqa: E402
from support import App, processes_running, wait_until  # noqa: E402

KEY = "zk_live_owner"
TICKS = os.sysconf("SC_CLK_TCK")
SCREENS = {
    "dashboard": ("Dashboard", "/"),
    "signals": ("Signals", "/signals"),
    "rewards": ("Rewards", "/rewards"),
    "settings": ("Settings", "/settings"),
}


def jit_env(on):
    """The application's environment for JavaScriptCore's optimising tiers:
    the shell turns them off unless the environment names them."""
    return {"JSC_useDFGJIT": "true", "JSC_useFTLJIT": "true"} if on else {}


def children():
    """Parent id -> child ids, for every process on the machine."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        found.setdefault(int(fields[1]), []).append(int(pid))
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def role_of(pid, ui):
    if pid == ui:
        return "ui"
    name = name_of(pid)
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    try:
        if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(SIDE_DAEMON):
            return "daemon"
    except OSError:
        pass
    return None


def processes(ui):
    """Role -> pid for the UI process and those under it (through a sandbox
    launcher, if any)."""
    tree = children()
    out, todo = {}, [ui]
    while todo:
        pid = todo.pop()
        role = role_of(pid, ui)
        if role and role not in out:
            out[role] = pid
        todo.extend(tree.get(pid, []))
    return out


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return None


def memory_kib(pid):
    """PSS, USS (pages no other process maps), private dirty pages and RSS,
    in KiB. PSS shares each page among the processes that map it and USS
    counts a library's pages only while no other process maps them, so both
    move with what else runs on the machine; the dirty pages (heaps, caches)
    do not."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Rss", "Pss", "Private_Clean", "Private_Dirty"):
                    fields[name] = int(rest.split()[0])
    except OSError:
        return None
    return {"pss": fields.get("Pss", 0), "uss": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0),
            "dirty": fields.get("Private_Dirty", 0), "rss": fields.get("Rss", 0)}


def measure(ui, seconds):
    """Role -> {cpu_percent (of one core), pss_mib, uss_mib, dirty_mib, rss_mib} over `seconds`."""
    procs = processes(ui)
    start = {role: cpu_ticks(pid) for role, pid in procs.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    out = {}
    for role, pid in procs.items():
        end, memory = cpu_ticks(pid), memory_kib(pid)
        if start[role] is None or end is None or memory is None:
            continue
        out[role] = {"cpu_percent": 100.0 * (end - start[role]) / TICKS / elapsed}
        out[role].update({f"{k}_mib": v / 1024 for k, v in memory.items()})
    return out


ROLES = ["ui", "web", "network"]


def summary(figures):
    """The application's total (UI, web and network processes; not the daemon)."""
    return {k: sum(figures[r][k] for r in ROLES if r in figures)
            for k in ("cpu_percent", "pss_mib", "uss_mib", "dirty_mib", "rss_mib")}


def line(label, figures):
    total = summary(figures)
    cells = [f"{r} {figures[r]['cpu_percent']:5.1f}% {figures[r]['pss_mib']:6.1f}MiB"
             for r in ROLES + ["daemon"] if r in figures]
    return (f"{label:<10} all {total['cpu_percent']:5.1f}% {total['pss_mib']:6.1f}MiB "
            f"(dirty {total['dirty_mib']:5.1f}) | " + " | ".join(cells))


def write_config(backend, scan_interval):
    """Writes the window's config.toml, signed in with KEY: the rig's small
    scan plan, cycling every `scan_interval` seconds as an owner's node does
    (30 by default). Gives its path."""
    config_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], "network.zilvane.node")
    os.makedirs(config_dir, exist_ok=True)
    path = os.path.join(config_dir, "config.toml")
    with open(path, "w") as f:
        f.write(small_plan_config(backend, KEY).replace("interval_seconds = 1\n",
                                                        f"interval_seconds = {scan_interval}\n"))
    return path


def sign_in(app, backend):
    """Signs the window in with KEY; gives the page once on the dashboard."""
    backend.keys.add(KEY)
    app.call("store_api_key", {"key": KEY, "email": "owner@example.com"})
    reload(app)
    page = Page(app)
    page.wait_path("/")
    return page


def sign_in_and_start(app, backend):
    """Signs the window in with KEY, starts its daemon and gives the page once
    the dashboard shows the running daemon."""
    page = sign_in(app, backend)
    page.click("Start Daemon")
    wait_until(lambda: processes_running(SIDE_DAEMON), what="the daemon")
    page.wait_text("Stop Daemon", limit=120)
    return page


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--settle", type=float, default=15, help="seconds on a screen before measuring (15)")
    parser.add_argument("--sample", type=float, default=30, help="seconds measured on each screen (30)")
    parser.add_argument("--screens", default="dashboard,signals,rewards,settings,hidden",
                        help="screens in order, comma-separated; 'hidden' is the last screen with the window "
                             "hidden to the tray (dashboard,signals,rewards,settings,hidden)")
    parser.add_argument("--soak", type=float, default=0, metavar="MINUTES",
                        help="then stay on the dashboard this long, PSS each minute (0: no)")
    parser.add_argument("--scan-interval", type=int, default=30, metavar="SECONDS",
                        help="the daemon's time between scan cycles (30, its default)")
    parser.add_argument("--rewards", type=int, metavar="COUNT",
                        help="the service holds the reward history of a long-lived account, COUNT rewards "
                             "(40000 make some 5 MiB); by default two")
    parser.add_argument("--jit", action="store_true",
                        help="with JavaScriptCore's optimising tiers (DFG and FTL), which the shell turns off")
    parser.add_argument("--shots", metavar="FOLDER", help="keep screenshots of each screen here")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    opts = parser.parse_args()

    work = tempfile.mkdtemp(prefix="zilvane-idle-")
    backend = Backend(work, observations=26, rewards=opts.rewards)
    write_config(backend, opts.scan_interval)
    env = {"ZILVANE_TEST_SERVICE_ORIGIN": backend.origin, "CURL_CA_BUNDLE": backend.ca, "LANG": "en_US.UTF-8"}
    env.update(dongle(work))
    env.update(jit_env(opts.jit))
    app = App(work, env=env)
    report = {"screens": {}, "soak": []}
    try:
        page = sign_in_and_start(app, backend)
        wait_until(lambda: backend.seen("POST", "/api/observations"), limit=180, what="the first scan's batch")

        ui = app.proc.pid
        print(f"{'screen':<10} all processes (ui + web + network) | each process (daemon apart)", flush=True)
        for screen in opts.screens.split(","):
            if screen == "hidden":
                app.hook({"op": "hide"})
            else:
                nav, path = SCREENS[screen]
                page.click(nav, "nav a")
                page.wait_path(path)
            time.sleep(opts.settle)
            if opts.shots and screen != "hidden":
                os.makedirs(opts.shots, exist_ok=True)
                app.snapshot(os.path.join(os.path.abspath(opts.shots), screen))
            figures = measure(ui, opts.sample)
            if not figures.get("ui"):
                raise SystemExit(f"the application ended:\n{app.log_text()[-4000:]}")
            print(line(screen, figures), flush=True)
            report["screens"][screen] = dict(summary(figures), processes=figures)
            if screen == "hidden":
                app.hook({"op": "tray", "id": "show"})

        if opts.soak > 0:
            page.click("Dashboard", "nav a")
            page.wait_path("/")
            print(f"dashboard for {opts.soak:g} minutes, PSS each minute:", flush=True)
            for minute in range(1, int(opts.soak) + 1):
                figures = measure(ui, 60)
                if not figures.get("ui"):
                    raise SystemExit(f"the application ended:\n{app.log_text()[-4000:]}")
                print(line(f"min {minute}", figures), flush=True)
                report["soak"].append(dict(summary(figures), minute=minute, processes=figures))
            soak = report["soak"]
            if len(soak) >= 11:
                for k, name in (("pss_mib", "PSS"), ("dirty_mib", "private dirty")):
                    first, last = soak[9][k], soak[-1][k]
                    print(f"{name} minute 10 -> {len(soak)}: {first:.1f} -> {last:.1f} MiB "
                          f"({last - first:+.1f} MiB)", flush=True)
    finally:
        app.close()
        backend.close()
        wait_until(lambda: not processes_running(SIDE_DAEMON), what="the daemon to end")
        shutil.rmtree(work, ignore_errors=True)
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(report, f, indent=2)


if __name__ == "__main__":
    main()
