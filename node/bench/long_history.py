"""A long-lived account in the signed-in window: how soon each screen
change is drawn, how long the window's main loop and the page stall while
a poll of the whole reward history arrives, what a poll that brings
nothing new costs, and how smoothly the rewards list scrolls from its top
to its end, and what reloads of the page leave in its memory.

Runs the test build under the window rig (private X server, session bus
and keyring; the stand-in service holding --rewards rewards; the real
daemon on the simulated dongle). Call it through long_history.sh.

- Screen changes: the rail's links clicked in turn; for each, the time by
  the page's clock from the click until the new screen is drawn, and the
  time until the page answered the click's request (the test hook's round
  trip, as an owner's next click would wait).
- Stalls: the main loop is asked every 10 ms through the test hook (a
  request it answers itself, without the page), and the page runs a 10 ms
  timer; the longest wait of each is reported over the arrival of a poll.
  Each screen's poll is watched once with an unchanged reply and once with
  a reward added at the top of the history.
- Scrolling: the rewards list is scrolled from top to end, one step per
  frame; the longest and the mean frame. Then 100 px a frame, as a mouse
  wheel scrolls, on the rewards screen and on the settings screen, whose
  frames show what scrolling costs the window without a list.
- Reloads (last): --reloads times, the page is loaded anew on the
  dashboard, the signals and the rewards screen in turn, each screen shown
  and settled before its reload and again after it (the rewards listed).
  The RSS of the web and UI processes before the first reload and after
  each reload once its screen has settled, their peak over the round
  (VmHWM, reset before it through clear_refs), and --after seconds after
  the last; then the web process's resident memory by kind of mapping
  (the C library's main pool, its other anonymous memory, machine code,
  stacks, memory shared with the UI process, GPU buffers, fonts,
  libraries, other files), before the round and at its end. With --trim
  (needs gdb), also what its allocator has taken from the system and holds
  in use (malloc_info) before the round and at its end, and the same once
  it gave its free pages back (malloc_trim): what stays then is not
  memory the allocator keeps free. On their own: --parts reloads
  --rewards 100000 [--reloads 60] [--trim].

--parts chooses among changes, polls, scroll and reloads (all by default).
--jit runs the same with JavaScriptCore's optimising tiers, which the
shell turns off for the idle cost.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))

from idle_cost import TICKS, cpu_ticks, jit_env, processes, sign_in_and_start  # noqa: E402
from large_reply import reset_peak, status_kib  # noqa: E402
from rig import SIDE_DAEMON, Backend, dongle, reload, small_plan_config  # noqa: E402
from support import App, processes_running, wait_until  # noqa: E402

KEY = "zk_live_owner"
POLL_SECONDS = 30
SCREENS = {
    "Dashboard": ("/", "Stop Daemon"),
    "Signals": ("/signals", "TOTAL"),
    "Rewards": ("/rewards", "POINTS BALANCE"),
    "Settings": ("/settings", "Loading configuration|SDR HARDWARE"),
}
LISTED = "return document.querySelectorAll('main li').length"
PARTS = ["changes", "polls", "scroll", "reloads"]
# The screens the reloads round loads anew, in turn, with what each shows
# once there: a page loaded anew no longer knows that it started the
# daemon, so the dashboard shows no Stop button.
RELOADED = {"Dashboard": "SIGNAL ACTIVITY", "Signals": "TOTAL", "Rewards": "POINTS BALANCE"}

# The page's own stall probe: the longest wait of a 10 ms timer since the
# last reset, and when it happened.
PAGE_PROBE = """
if (!window.__stall) {
  window.__stall = { last: performance.now(), max: 0, at: 0 };
  setInterval(() => {
    const now = performance.now(), s = window.__stall;
    if (now - s.last > s.max) { s.max = now - s.last; s.at = now; }
    s.last = now;
  }, 10);
}
window.__stall.max = 0; window.__stall.last = performance.now();
return true;
"""


class LoopProbe:
    """Asks the main loop every 10 ms through the test hook; the longest
    round trip since the last reset."""

    def __init__(self, app):
        self.app, self.max, self.stop = app, 0.0, False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            t0 = time.monotonic()
            try:
                self.app.hook({"op": "window"})
            except OSError:
                return
            with self.lock:
                self.max = max(self.max, time.monotonic() - t0)
            time.sleep(0.01)

    def take(self):
        with self.lock:
            value, self.max = self.max, 0.0
        return value * 1000


def change(page, label):
    path, shown = SCREENS[label]
    t0 = time.monotonic()
    drawn = page.change_screen(label, path, shown)
    answered = (time.monotonic() - t0) * 1000
    return drawn, answered


def settle(page, label):
    if label == "Rewards":
        wait_until(lambda: page.run(LISTED) > 0, limit=180, what="the rewards listed")
    if label == "Settings":
        page.wait_text("SDR HARDWARE")


def go_to(page, here, label, rest=0):
    """Shows the screen `label` unless it is `here` (waiting `rest` seconds
    after a change), and returns it as the screen now shown."""
    if here != label:
        change(page, label)
        settle(page, label)
        time.sleep(rest)
    return label


def watch_poll(app, page, loop, backend, changed):
    """The stalls over the next poll of the screen shown: (page ms, main
    loop ms, CPU seconds of the web and UI processes)."""
    requests = len(backend.seen("GET", "/api/points/mine"))
    if changed:
        reply = json.loads(backend.rewards)
        history = reply["rewards"]
        top = dict(history[0], id=f"rw-new-{len(history)}", epoch=history[0]["epoch"] + 1)
        reply = dict(reply, rewards=[top] + history, total_earned=f"{float(reply['total_earned']) + 1:g}")
        backend.rewards = json.dumps(reply, separators=(",", ":")).encode()
    page.run(PAGE_PROBE)
    loop.take()
    procs = processes(app.proc.pid)
    before = {r: cpu_ticks(procs[r]) for r in ("web", "ui") if r in procs}
    # The poll has arrived once its points call is answered; then a moment
    # for the page to draw what it brought.
    wait_until(lambda: len(backend.seen("GET", "/api/points/mine")) > requests, limit=POLL_SECONDS + 30,
               what="the next poll")
    time.sleep(2)
    cpu = {r: (cpu_ticks(procs[r]) - t) / TICKS for r, t in before.items()}
    return page.run("return window.__stall.max"), loop.take(), cpu


def scroll_through(page, step="Math.max(m.clientHeight, Math.ceil(m.scrollHeight / 300))", most=0):
    """Scrolls the screen's content from its top, `step` pixels (a script
    expression of the scrolling element `m`) per frame: until its end, or
    with `most`, for that many frames, turning back at either end. Returns
    (frames, longest frame ms, mean frame ms, whether the last reward
    showed). The default step goes through the whole rewards list in 300
    frames, each past all the rows drawn before it."""
    return page.run("""
        const m = document.querySelector('main');
        m.scrollTop = 0;
        await new Promise((r) => requestAnimationFrame(r));
        await new Promise((r) => setTimeout(r, 300));
        const frames = [];
        let last = performance.now();
        const step = %s, most = %d;
        const atEnd = () => m.scrollTop + m.clientHeight >= m.scrollHeight - 1;
        let down = true;
        while (most > 0 ? frames.length < most : !atEnd()) {
          if (down && atEnd()) down = false;
          else if (!down && m.scrollTop <= 0) down = true;
          m.scrollTop += down ? step : -step;
          await new Promise((r) => requestAnimationFrame(r));
          const now = performance.now();
          frames.push(now - last);
          last = now;
        }
        await new Promise((r) => requestAnimationFrame(r));
        const rows = [...document.querySelectorAll('main li')];
        const end = rows.length > 0 && rows.at(-1).getAttribute('aria-posinset') === rows.at(-1).getAttribute('aria-setsize');
        return [frames.length, Math.max(...frames), frames.reduce((a, b) => a + b, 0) / frames.length, end];
    """ % (step, most))


def show_for_reload(page, here, label):
    """Shows the screen `label` of the reloads round, settled; gives it as the screen now shown."""
    path = SCREENS[label][0]
    if here != label:
        page.change_screen(label, path, RELOADED[label])
    else:
        page.wait_path(path)
        wait_until(lambda: RELOADED[label] in page.text(), limit=180, what=f"the {label} screen")
    settle(page, label)
    return label


def rss(pids):
    """Role -> VmRSS in MiB of each process in `pids` (role -> pid)."""
    return {role: status_kib(pid, "VmRSS") / 1024 for role, pid in pids.items()}


# The kinds of mapping a process's resident memory is told apart by.
KINDS = ["heap", "anonymous", "executable", "stacks", "shared", "gpu", "fonts", "libraries", "files"]


def mapping_kind(name, perms):
    if name == "[heap]":
        return "heap"  # the C library's main pool
    if name.startswith("[stack"):
        return "stacks"
    if name == "" or name.startswith("[anon"):
        # Other pools of the allocator, its blocks mapped each on their own,
        # the script engine's heap; machine code where it may run.
        return "executable" if "x" in perms else "anonymous"
    if name.startswith(("/memfd:", "/dev/shm/", "/SYSV")):
        return "shared"  # buffers shared with the UI process
    if name.startswith("/dev/dri"):
        return "gpu"
    if name.endswith((".ttf", ".otf", ".ttc", ".pcf", ".pcf.gz", ".cache-8", ".cache-9")) or "fontconfig" in name:
        return "fonts"
    if ".so" in os.path.basename(name):
        return "libraries"
    return "files"


def memory_by_kind(pid):
    """Kind of mapping -> resident MiB of process `pid` (from its smaps)."""
    out = dict.fromkeys(KINDS, 0.0)
    kind = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                kind = mapping_kind(head[5].strip() if len(head) > 5 else "", head[1])
            elif head[0] == "Rss:":
                out[kind] += int(head[1]) / 1024
    return out


def kinds_text(now, before):
    return ", ".join(f"{k} {now[k]:.0f} ({now[k] - before[k]:+.0f})" for k in KINDS if now[k] or before[k])


def allocator_pools(pid, trim, work):
    """The C library allocator's pools in process `pid`, read through gdb
    (malloc_info): (MiB taken from the system, MiB of it in use). With
    `trim`, malloc_trim(0) runs first, giving back the free pages."""
    path = os.path.join(work, f"malloc-{pid}-{time.monotonic_ns()}.xml")
    calls = (["call (int)malloc_trim(0)"] if trim else []) + [
        f'call (int)malloc_info(0, (void*)fopen("{path}", "w"))', "call (int)fflush(0)"]
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx"] + [a for c in calls for a in ("-ex", c)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=True)
    root = ET.parse(path).getroot()
    size = {(e.tag, e.get("type")): int(e.get("size")) for e in root if e.tag in ("total", "system")}
    taken = size[("system", "current")] + size[("total", "mmap")]
    return taken / 2**20, (taken - size[("total", "fast")] - size[("total", "rest")]) / 2**20


def reload_walk(app, page, here, count, after, trim, work):
    """The reloads round: its figures, and the screen shown at its end."""
    ui = app.proc.pid
    here = show_for_reload(page, here, "Dashboard")
    time.sleep(5)
    pids = {"web": processes(ui)["web"], "ui": ui}
    before = rss(pids)
    kinds_before = memory_by_kind(pids["web"])
    pools_before = allocator_pools(pids["web"], False, work) if trim else None
    for pid in pids.values():
        reset_peak(pid)
    print(f"reloads: before, web {before['web']:.0f} MiB, UI {before['ui']:.0f} MiB", flush=True)
    rows = []
    for i in range(count):
        label = list(RELOADED)[i % len(RELOADED)]
        here = show_for_reload(page, here, label)
        time.sleep(1)
        t0 = time.monotonic()
        reload(app)
        show_for_reload(page, here, label)
        took = time.monotonic() - t0
        web = processes(ui).get("web")
        if web != pids["web"]:
            raise SystemExit(f"the page was loaded anew in another web process ({pids['web']} -> {web})")
        now = rss(pids)
        rows.append({"reload": i + 1, "screen": label, "settled_s": took, "web_mib": now["web"], "ui_mib": now["ui"]})
        print(f"reload {i + 1:2d} on {label:<9} settled in {took:4.1f} s: web {now['web']:4.0f} MiB "
              f"({now['web'] - before['web']:+4.0f}), UI {now['ui']:4.0f} MiB ({now['ui'] - before['ui']:+4.0f})",
              flush=True)
    peak = {role: status_kib(pid, "VmHWM") / 1024 for role, pid in pids.items()}
    time.sleep(after)
    later = rss(pids)
    print(f"reloads: {count} reloads: web {before['web']:.0f} MiB before, peak {peak['web']:.0f} "
          f"({peak['web'] - before['web']:+.0f}), {later['web']:.0f} ({later['web'] - before['web']:+.0f}) {after:g} s "
          f"after; UI {before['ui']:.0f} MiB before, peak {peak['ui']:.0f} ({peak['ui'] - before['ui']:+.0f}), "
          f"{later['ui']:.0f} ({later['ui'] - before['ui']:+.0f}) {after:g} s after", flush=True)
    kinds = memory_by_kind(pids["web"])
    print(f"reloads: the web process by kind of mapping, MiB {after:g} s after: {kinds_text(kinds, kinds_before)}",
          flush=True)
    report = {"count": count, "before_mib": before, "peak_mib": peak, "after_s": after, "after_mib": later,
              "web_kinds_before_mib": kinds_before, "web_kinds_after_mib": kinds, "reloads": rows}
    if trim:
        # What of the rest the allocator holds free, and what it has in use.
        pools = {"before": pools_before, "after": allocator_pools(pids["web"], False, work),
                 "trimmed": allocator_pools(pids["web"], True, work)}
        trimmed = rss(pids)
        kinds = memory_by_kind(pids["web"])
        print(f"reloads: the web process's allocator, MiB taken / in use: before {pools['before'][0]:.0f} / "
              f"{pools['before'][1]:.0f}, {after:g} s after {pools['after'][0]:.0f} / {pools['after'][1]:.0f}, "
              f"trimmed {pools['trimmed'][0]:.0f} / {pools['trimmed'][1]:.0f}; web {trimmed['web']:.0f} MiB "
              f"({trimmed['web'] - before['web']:+.0f}) once trimmed: {kinds_text(kinds, kinds_before)}", flush=True)
        report.update(allocator_mib=pools, trimmed_mib=trimmed, web_kinds_trimmed_mib=kinds)
    return report, here


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rewards", type=int, default=40_000, help="rewards the service holds (40000)")
    parser.add_argument("--rounds", type=int, default=2, help="walks through the screens (2)")
    parser.add_argument("--parts", default=",".join(PARTS), help="which parts, comma-separated (all)")
    parser.add_argument("--reloads", type=int, default=20, help="reloads of the reloads round (20)")
    parser.add_argument("--after", type=float, default=30,
                        help="seconds after the last reload to read the memory (30)")
    parser.add_argument("--trim", action="store_true",
                        help="at the reloads' end, read the web process's allocator and have it give back its free "
                             "pages (malloc_info and malloc_trim through gdb)")
    parser.add_argument("--jit", action="store_true", help="with JavaScriptCore's optimising tiers")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    opts = parser.parse_args()
    parts = opts.parts.split(",")
    unknown = [p for p in parts if p not in PARTS]
    if unknown:
        parser.error(f"unknown parts: {unknown}")

    work = tempfile.mkdtemp(prefix="zilvane-history-")
    backend = Backend(work, observations=26, rewards=opts.rewards)
    size = len(backend.rewards)
    config_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], "network.zilvane.node")
    os.makedirs(config_dir, exist_ok=True)
    with open(os.path.join(config_dir, "config.toml"), "w") as f:
        f.write(small_plan_config(backend, KEY).replace("interval_seconds = 1\n", "interval_seconds = 30\n"))
    env = {"ZILVANE_TEST_SERVICE_ORIGIN": backend.origin, "CURL_CA_BUNDLE": backend.ca, "LANG": "en_US.UTF-8"}
    env.update(dongle(work))
    env.update(jit_env(opts.jit))
    app = App(work, env=env)
    report = {"rewards": opts.rewards, "reply_bytes": size, "jit": opts.jit, "changes": [], "polls": {}}
    loop = None
    try:
        page = sign_in_and_start(app, backend)
        wait_until(lambda: backend.seen("GET", "/api/points/mine"), limit=180, what="the dashboard's first poll")
        print(f"{opts.rewards} rewards, {size / 2**20:.1f} MiB; optimising tiers {'on' if opts.jit else 'off'}",
              flush=True)
        here = "Dashboard"
        loop = LoopProbe(app)

        if "changes" in parts:
            print("screen change          drawn (page)  answered  | page stall  loop stall while it settled", flush=True)
            for _ in range(opts.rounds):
                for label in ["Signals", "Rewards", "Settings", "Dashboard", "Rewards", "Dashboard"]:
                    page.run(PAGE_PROBE)
                    loop.take()
                    drawn, answered = change(page, label)
                    settle(page, label)
                    time.sleep(1)
                    page_stall, loop_stall = page.run("return window.__stall.max"), loop.take()
                    name = f"{here} -> {label}"
                    print(f"{name:<22} {drawn:8.0f} ms {answered:8.0f} ms | {page_stall:7.0f} ms {loop_stall:7.0f} ms",
                          flush=True)
                    report["changes"].append({"change": name, "drawn_ms": drawn, "answered_ms": answered,
                                              "page_stall_ms": page_stall, "loop_stall_ms": loop_stall})
                    here = label

        if "polls" in parts:
            for label in ["Dashboard", "Rewards"]:
                here = go_to(page, here, label)
                time.sleep(3)
                for changed in (False, True):
                    page_stall, loop_stall, cpu = watch_poll(app, page, loop, backend, changed)
                    kind = "changed" if changed else "unchanged"
                    cpu_text = " ".join(f"{r} {v:.2f} s" for r, v in cpu.items())
                    print(f"poll on {label:<9} {kind:<9}: page stall {page_stall:5.0f} ms, loop stall {loop_stall:5.0f} ms, "
                          f"CPU over the poll window {cpu_text}", flush=True)
                    report["polls"][f"{label}/{kind}"] = {"page_stall_ms": page_stall, "loop_stall_ms": loop_stall,
                                                          "cpu_s": cpu}

        if "scroll" in parts:
            frames, longest, mean, end = scroll_through(page)
            print(f"scrolled through {opts.rewards} rewards in {frames} frames: longest {longest:.0f} ms, "
                  f"mean {mean:.1f} ms; the last reward shown: {end}", flush=True)
            report["scroll"] = {"frames": frames, "longest_ms": longest, "mean_ms": mean, "end_shown": end}
            # As a mouse wheel scrolls, and the same on the settings screen, whose
            # content is built once: what a frame of scrolling costs this window
            # whatever the list does.
            for label in ["Rewards", "Settings"]:
                here = go_to(page, here, label, rest=2)
                frames, longest, mean, _ = scroll_through(page, step="100", most=200)
                print(f"scrolled {label:<8} 100 px a frame, {frames} frames: longest {longest:.0f} ms, mean {mean:.1f} ms",
                      flush=True)
                report[f"scroll_wheel_{label.lower()}"] = {"frames": frames, "longest_ms": longest, "mean_ms": mean}

        if "reloads" in parts:
            # Last: a page loaded anew shows the dashboard without its Stop button.
            report["reloads"], here = reload_walk(app, page, here, opts.reloads, opts.after, opts.trim, work)
    finally:
        if loop:
            loop.stop = True
        app.close()
        backend.close()
        wait_until(lambda: not processes_running(SIDE_DAEMON), what="the daemon to end")
        shutil.rmtree(work, ignore_errors=True)
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(report, f, indent=2)


if __name__ == "__main__":
    main()
