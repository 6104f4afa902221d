"""What the window keeps of a side program's lines once it has handed them
to the page.

Runs the test build of the application under the window rig with a
stand-in side daemon that prints what each round asks (see
tests/window/printer.py), on the sign-in screen, the page listening to
the side program's events. Call it through page_events.sh, which lays out
that session.

Each round starts the printer from the page; by default the printer
prints only so many lines ahead of those the page has taken (so that
every line is delivered), or, with a rate, at that rate (the page is told
how many it could not take). It prints, for the UI process: its memory before the round, at its peak, once the program has
ended, and after a rest (60 s by default); and how many lines reached the
page and how many it was told were left out. The target: after the rest,
within 32 MiB of where the round started.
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

from printer import printing_app, set_printing  # noqa: E402
from support import App, wait_until  # noqa: E402

# name: (lines by default, bytes a line with its line feed, the byte)
ROUNDS = {
    "long": (10_000, 65536, 0x78),
    "short": (1_000_000, 200, 0x78),
}


def lines_ahead(size, byte):
    """How many lines the printer may be ahead of the page without the
    shell leaving any out: what it holds for one program (1,000 events,
    2 MiB) and what it hands the page at once (1 MiB), less some slack."""
    escaped = size * 6 if byte < 0x20 else size  # a control byte goes as \u00XX
    # A held text may take twice its length.
    held = min(1000, (1 << 20) // escaped)
    at_once = max(1, (1 << 20) // escaped)
    return max(1, min((held + at_once) // 2, 4000))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def run_round(app, folder, name, rest, lines, rate, byte):
    _, size, default_byte = ROUNDS[name]
    byte = default_byte if byte is None else byte
    ahead = lines_ahead(size, byte)
    ui = app.proc.pid
    credits = None
    if not rate:
        pipe = os.path.join(folder, f"credits-{name}")
        if not os.path.exists(pipe):
            os.mkfifo(pipe)
        # Read and write: opening does not wait for the printer.
        credits = os.open(pipe, os.O_RDWR)
    set_printing(folder, lines, size, rate=rate, byte=byte, credits=pipe if credits is not None else None)
    app.events()
    before = status_kib(ui, "VmRSS")
    with open(f"/proc/{ui}/clear_refs", "w") as f:
        f.write("5")
    config = app.call("plugin:path|resolve_directory", {"directory": "AppConfig"})["ok"] + "/config.toml"
    reply = app.call("plugin:shell|spawn", {"program": "binaries/zilvane-daemon", "args": ["--config", config],
                                            "channel": f"bench-{name}"})
    if "ok" not in reply:
        raise SystemExit(f"the printer did not start: {reply}")
    pid = reply["ok"]["pid"]
    counts = {"delivered": 0, "left_out": 0, "ended": False, "granted": 0}

    def grant():
        if credits is None:
            return
        n = min(lines, counts["delivered"] + counts["left_out"] + ahead) - counts["granted"]
        if n > 0:
            os.write(credits, b"x" * n)
            counts["granted"] += n

    def take():
        got = app.hook({"op": "events"})
        # Records the test hook let go unread were delivered all the same.
        counts["delivered"] += got.get("dropped", 0)
        for e in got["events"]:
            p = e["payload"]
            if e["name"] != "plugin:shell|child" or p["pid"] != pid:
                continue
            if p["kind"] == "left-out":
                counts["left_out"] += p["data"]
            elif p["kind"] == "terminated":
                counts["ended"] = True
            else:
                counts["delivered"] += 1
        grant()
        return counts["ended"]

    grant()
    t0 = time.monotonic()
    wait_until(take, limit=24 * 3600, what="the printer's end")
    if credits is not None:
        os.close(credits)
    took = time.monotonic() - t0
    ended = status_kib(ui, "VmRSS")
    time.sleep(rest)
    after = status_kib(ui, "VmRSS")
    peak = status_kib(ui, "VmHWM")
    return {"round": name, "lines": lines, "line_bytes": size, "byte": byte, "delivered": counts["delivered"],
            "left_out": counts["left_out"], "seconds": took, "rss_before_mib": before / 1024,
            "peak_added_mib": (peak - before) / 1024, "ended_added_mib": (ended - before) / 1024,
            "after_rest_added_mib": (after - before) / 1024}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", default="long,short", help="rounds, comma-separated (long,short)")
    parser.add_argument("--long", type=int, default=ROUNDS["long"][0], help="lines of the long round (10,000)")
    parser.add_argument("--short", type=int, default=ROUNDS["short"][0], help="lines of the short round (1,000,000)")
    parser.add_argument("--long-rate", type=float, default=0,
                        help="lines a second of the long round, however fast the page takes them (the rest are left out)")
    parser.add_argument("--short-rate", type=float, default=0, help="the same for the short round")
    parser.add_argument("--long-byte", type=lambda v: int(v, 0),
                        help="the long round's byte (0x78, x; lines of 0x01 go escaped, six times as long, and slower)")
    parser.add_argument("--short-byte", type=lambda v: int(v, 0), help="the short round's byte (0x78, x)")
    parser.add_argument("--rest", type=float, default=60, help="seconds of rest after each round (60)")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    opts = parser.parse_args()

    work = tempfile.mkdtemp(prefix="zilvane-bench-")
    report = []
    try:
        folder = os.path.join(work, "install")
        app = App(work, program=printing_app(folder))
        try:
            if not app.call("plugin:event|listen", {"event": "plugin:shell|child"}).get("ok"):
                raise SystemExit("the page could not listen")
            print(f"{'round':>6} {'lines':>9} {'delivered':>9} {'left out':>9} {'time':>7} | {'RSS before':>10} "
                  f"{'+peak':>8} {'+at end':>8} {'+after rest':>11}", flush=True)
            for name in opts.rounds.split(","):
                r = run_round(app, folder, name, opts.rest, getattr(opts, name), getattr(opts, name + "_rate"),
                              getattr(opts, name + "_byte"))
                report.append(r)
                print(f"{name:>6} {r['lines']:9d} {r['delivered']:9d} {r['left_out']:9d} {r['seconds']:6.0f}s | "
                      f"{r['rss_before_mib']:7.0f}MiB {r['peak_added_mib']:+6.0f}MiB {r['ended_added_mib']:+6.0f}MiB "
                      f"{r['after_rest_added_mib']:+9.0f}MiB", flush=True)
        finally:
            app.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(report, f, indent=2)


if __name__ == "__main__":
    main()
