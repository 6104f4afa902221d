"""What a page script's burst of calls costs the window: many fetch_rewards
calls at once, each a long-lived account's reward list.

Runs the test build of the application under the window rig (private X
server, session bus and keyring; the stand-in service), on the sign-in
screen, which calls nothing by itself. Call it through call_burst.sh,
which lays out that session.

Starts all the calls at once from the page, each reading its reply as the
page's bridge does, and prints:
- how the calls settled: with the whole reply, with the shell's error
  "too many calls in flight", or otherwise (which should never happen);
- the UI process's memory before the burst, its peak during the burst
  (VmHWM, reset before it through clear_refs) and its RSS some time after
  every call has settled (30 s by default);
- the main loop's longest stall during the burst (the test hook's
  "loop_gaps") and the burst's duration.
The targets: every call settles; the peak within 256 MiB of the memory
before, and 30 s later within 64 MiB of it.
"""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))

from large_reply import KEY, on_sign_in_screen, reset_peak, status_kib  # noqa: E402
from rig import reward_history  # noqa: E402
from support import REPLY_TEXT, wait_until  # noqa: E402

TOO_MANY = "too many calls in flight"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=1000, help="calls in the burst (1000)")
    parser.add_argument("--rewards", type=int, default=40000, help="rewards in the list (40000, some 6 MiB)")
    parser.add_argument("--after", type=float, default=30, help="seconds after the burst to read the memory (30)")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    opts = parser.parse_args()

    # The stand-in service takes the whole burst's connections at once: with
    # its default backlog of five, most calls timed out connecting.
    with on_sign_in_screen(opts.json, backlog=opts.calls) as (backend, app, report):
        backend.rewards = json.dumps(reward_history(opts.rewards), separators=(",", ":")).encode()
        ui = app.proc.pid
        # One call first, for the length of the reply text the page reads.
        length = app.eval("const r = await window.__gate.postMessage(JSON.stringify({cmd: 'fetch_rewards', "
                          f"args: {{apiUrl: {json.dumps(backend.origin)}, apiKey: {json.dumps(KEY)}}}}}));"
                          f"return {REPLY_TEXT}.length;")
        time.sleep(5)
        before = status_kib(ui, "VmRSS")
        reset_peak(ui)
        app.hook({"op": "loop_gaps"})
        # Started here and left running: the hook's answer would not wait
        # for a burst this long. Each call keeps only how it settled.
        app.eval("const h = window.__gate;"
                 "const m = {cmd: 'fetch_rewards', "
                 f"args: {{apiUrl: {json.dumps(backend.origin)}, apiKey: {json.dumps(KEY)}}}}};"
                 "const one = async () => { try { const r = await h.postMessage(JSON.stringify(m));"
                 f" const n = {REPLY_TEXT}.length; return n === {length} ? 'reply' : `a reply of ${{n}} bytes`; }}"
                 " catch (e) { return String(e && e.message !== undefined ? e.message : e); } };"
                 "const t0 = performance.now();"
                 f"window.__burst = null; Promise.all(Array.from({{length: {opts.calls}}}, one)).then((all) => {{"
                 " const counts = {}; for (const a of all) counts[a] = (counts[a] || 0) + 1;"
                 " window.__burst = {counts, ms: performance.now() - t0}; });"
                 "return true;")
        burst = wait_until(lambda: app.eval("return window.__burst"), limit=1800, what="every call to settle")
        stall_ms = app.hook({"op": "loop_gaps", "stop": True})["longest_ms"]
        peak = status_kib(ui, "VmHWM")
        time.sleep(opts.after)
        after = status_kib(ui, "VmRSS")
        counts = burst["counts"]
        row = {"calls": opts.calls, "reply_mib": length / (1 << 20), "replies": counts.get("reply", 0),
               "too_many": counts.get(TOO_MANY, 0),
               "other": {k: v for k, v in counts.items() if k not in ("reply", TOO_MANY)},
               "burst_s": burst["ms"] / 1000, "stall_ms": stall_ms, "ui_before_mib": before / 1024,
               "ui_peak_added_mib": (peak - before) / 1024, "after_s": opts.after,
               "ui_after_added_mib": (after - before) / 1024}
        print(f"{opts.calls} calls of {row['reply_mib']:.1f} MiB in {row['burst_s']:.1f} s: "
              f"{row['replies']} replies, {row['too_many']} '{TOO_MANY}', other {row['other']}", flush=True)
        print(f"UI process: {row['ui_before_mib']:.0f} MiB before, peak +{row['ui_peak_added_mib']:.0f} MiB, "
              f"+{row['ui_after_added_mib']:.0f} MiB {opts.after:g} s after; longest main-loop stall "
              f"{stall_ms:.0f} ms", flush=True)
        report.append(row)


if __name__ == "__main__":
    main()
