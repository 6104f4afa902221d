"""What a large reply costs the window: a long-lived account's reward list
(fetch_rewards) called from the page, as its screens call it.

Runs the test build of the application under the window rig (private X
server, session bus and keyring; the stand-in service), on the sign-in
screen, which calls nothing by itself. Call it through large_reply.sh,
which lays out that session.

For each size it calls fetch_rewards from the page a few times in a row
and prints, per call:
- the main loop's longest stall while the call was under way: the longest
  gap between two turns of a 2 ms timer in the UI process (the test hook's
  "loop_gaps");
- how much the UI process grew at its peak over what it held before the
  call (peak RSS, VmHWM, reset before each call through clear_refs), and
  the same for the web process, which parses the reply;
- the time from the page's call to its parsed reply, and the size of the
  reply text the page got.
"""
import argparse
import contextlib
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))

from rig import Backend, reward_history  # noqa: E402
from support import REPLY_TEXT, App  # noqa: E402

KEY = "zk_live_owner"
# Bytes of the reply text the page gets per reward (compact JSON).
REPLY_BYTES_PER_REWARD = len(json.dumps(reward_history(1)["rewards"][0], separators=(",", ":"))) + 1


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def web_process(ui):
    """The WebKitWebProcess under the UI process."""
    todo = [ui]
    while todo:
        parent = todo.pop()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            if int(fields[1]) == parent:
                if name.startswith("WebKitWebProces"):
                    return int(pid)
                todo.append(int(pid))
    return None


@contextlib.contextmanager
def on_sign_in_screen(json_file, backlog=None, env=None):
    """(backend, app, report): the application on the sign-in screen, the
    stand-in service knowing KEY (taking `backlog` connections at once),
    and a list of figures, written to `json_file` (when named) at the end.
    `env` may be a function of the working folder and the service that
    gives more of the application's environment."""
    work = tempfile.mkdtemp(prefix="zilvane-bench-")
    backend = Backend(work)
    if backlog:
        backend.https.server.socket.listen(backlog)
    app_env = {"ZILVANE_TEST_SERVICE_ORIGIN": backend.origin, "CURL_CA_BUNDLE": backend.ca, "LANG": "en_US.UTF-8"}
    if env:
        app_env.update(env(work, backend))
    app = App(work, env=app_env)
    backend.keys.add(KEY)
    report = []
    try:
        yield backend, app, report
    finally:
        app.close()
        backend.close()
        shutil.rmtree(work, ignore_errors=True)
    if json_file:
        with open(json_file, "w") as f:
            json.dump(report, f, indent=2)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="5,60", help="reply sizes in MiB, comma-separated (5,60)")
    parser.add_argument("--rounds", type=int, default=3, help="calls per size (3)")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    opts = parser.parse_args()

    with on_sign_in_screen(opts.json) as (backend, app, report):
        ui = app.proc.pid
        web = web_process(ui)
        call = ("const t0 = performance.now();"
                "const r = await window.__gate.postMessage(JSON.stringify({cmd: 'fetch_rewards', "
                f"args: {{apiUrl: {json.dumps(backend.origin)}, apiKey: {json.dumps(KEY)}}}}}));"
                f"const text = {REPLY_TEXT}; const reply = JSON.parse(text);"
                "return [text.length, reply.rewards.length, performance.now() - t0];")
        print(f"{'reply':>9} {'rewards':>8} | {'stall':>9} | {'UI +peak':>9} {'x reply':>7} | "
              f"{'web +peak':>9} | {'call':>8}", flush=True)
        for size in (float(s) for s in opts.sizes.split(",")):
            count = int(size * (1 << 20) / REPLY_BYTES_PER_REWARD) + 1
            # Compact, as the service sends it: 60 MiB with blanks would pass the client's 64 MiB cap.
            body = json.dumps(reward_history(count), separators=(",", ":")).encode()
            backend.rewards = body
            for _ in range(opts.rounds):
                time.sleep(2)
                app.hook({"op": "loop_gaps"})
                before_ui = status_kib(ui, "VmRSS")
                before_web = status_kib(web, "VmRSS") if web else 0
                reset_peak(ui)
                if web:
                    reset_peak(web)
                length, rows, took_ms = app.eval(call)
                stall_ms = app.hook({"op": "loop_gaps"})["longest_ms"]
                peak_ui = status_kib(ui, "VmHWM") - before_ui
                peak_web = status_kib(web, "VmHWM") - before_web if web else 0
                if rows != count:
                    raise SystemExit(f"the page got {rows} of {count} rewards")
                row = {"reply_mib": length / (1 << 20), "service_body_mib": len(body) / (1 << 20), "rewards": rows,
                       "stall_ms": stall_ms, "ui_peak_added_mib": peak_ui / 1024,
                       "ui_peak_added_x": peak_ui * 1024 / length, "web_peak_added_mib": peak_web / 1024,
                       "call_ms": took_ms, "ui_rss_after_mib": status_kib(ui, "VmRSS") / 1024}
                report.append(row)
                print(f"{row['reply_mib']:6.1f}MiB {rows:8d} | {stall_ms:7.1f}ms | {row['ui_peak_added_mib']:6.1f}MiB "
                      f"{row['ui_peak_added_x']:6.2f}x | {row['web_peak_added_mib']:6.1f}MiB | {took_ms:6.0f}ms",
                      flush=True)
        app.hook({"op": "loop_gaps", "stop": True})


if __name__ == "__main__":
    main()
