"""What bursts of the page's calls cost the window while their replies
arrive, before any of them is whole.

Runs the test build of the application under the window rig (private X
server, session bus and keyring; the stand-in service), on the sign-in
screen, which calls nothing by itself. The page's scripts post as any
script in the page can: through the shell's gate (window.__gate, see
support.py); it first prints whether the page's world holds the shell's
handler itself (it should not). Call it through reply_bursts.sh,
which lays out that session. A server beside the service sends the long
lists compressed, and stands in for an update feed that never answers.

Bursts (--bursts, comma-separated; all of them by default):
  gzip-list      200 fetch_rewards calls of a 60 MiB list sent gzip-compressed
  zstd-bomb      200 fetch_rewards calls of a small zstd stream that decodes
                 to 1 GB of zeros
  mixed          10,000 calls of 10 commands, one of them fetch_rewards of a
                 30 MiB list sent gzip-compressed
  big-args       40 calls with 32 MiB arguments
  update-checks  4,000 plugin:updater|check against a feed that never answers
  value-trees    32 calls, fetch_node_split and fetch_points in turn, each of
                 a 63 KiB gzip reply that decodes to 63 MiB of `[{},{},...]`
                 (for the points, their history)
  args-burst     1,000 calls at once, each with a string of 1 MiB - 200 B, to
                 a service that holds each until the command's time limit
                 (so that all but 16 are refused)
  args-burst-u1e01, args-burst-0x01, args-burst-surrogates
                 the same, the strings of U+1E01, of 0x01 and of lone
                 surrogates (each character more than one byte of JSON
                 text); target for all four: the peak within 256 MiB, the
                 window's loop never held more than 100 ms
  smallest-items one call at a time of each reader, a short gzip reply of
                 about 60 MiB of the smallest items it takes (printed as
                 smallest-items/<reader>): reward breakdowns of [0,""], as
                 objects, rewards in array form, a reward reason of é,
                 observations and nodes of minimal rows, observations in
                 array form, an observations reply of 0xFF, and a 500 whose
                 body is 0xFF; target: each peak within 256 MiB
  lone-calls     one call at a time of what a single call makes from its
                 reply (printed as lone-calls/<case>): send_to_daemon with a
                 stand-in daemon on 127.0.0.1:8420 answering 60 MiB of 0x01,
                 of 0xFF and of U+0085, and fetch_points whose history holds
                 50 MiB of U+1F600 (sent gzip-compressed); target: each peak
                 within 256 MiB
  long-x-x40, long-u1e01-x40, long-u1f600-x40
                 for 30 s (--long-seconds), 40 calls kept in flight, each
                 of get_auto_update with a text of 1 Mi UTF-16 units less
                 200 (of x, U+1E01 or U+1F600): as many as the gate lets
                 through at a time go to the window and are answered at
                 once, the others are remade as the gate refuses them. The
                 window's loop's longest gap (the test hook's 2-ms timer)
                 and how long its thread ran in the round (target: the gap
                 within 100 ms at load 10), with the load average
  wide-args      40 calls, each with an array of 520,000 zeros (under 1 MiB
                 of text); target: the window's loop never stalls more than
                 50 ms for one call's arguments (printed: the longest stall
                 over the burst, which includes the engine's own turning of
                 each message into values before the shell sees it)

For each it prints how the calls settled, and the UI process's memory
before the burst, its peak during it (VmHWM, reset before it through
clear_refs), its RSS 30 s after every call has settled (--after), and the
most threads it had meanwhile. The targets: the peak within 256 MiB of the
memory before, 30 s later within 64 MiB of it, and at most 64 threads
more.

Rounds that measure something else than a burst's memory:
  checks-reload  4,000 checks against the feed that never answers, then a
                 reload: how long until the new page's fetch_points is
                 answered rather than refused (target: within 1 s), and
                 how many of 15 service calls made meanwhile are refused
                 (target: none: the checks hold one place)
  checks-in-a-row
                 200 checks one after another against a feed that answers
                 "no update": the thread stacks the UI process has mapped
                 more than its threads, where a thread that ended and was
                 never joined keeps its stack (target: no more than one),
                 and its virtual size
  stuck-keyring  the keyring process stopped (SIGSTOP), 20 clear_api_key
                 calls at once: how many hold a local place (target: at
                 most 8), how long read_config and the Settings screen's
                 local calls then take (target: within 1 s), and how long
                 until every clear_api_key has failed (target: within the
                 keyring calls' 10-s limit and a little)
  round-trip     300 calls one after another of plugin:app|version (answered
                 on the window's thread) and of get_auto_update (on a
                 command's thread): the median and the 90th percentile of
                 a call's round trip from the page
  reloads        20 reloads, each during a burst of 300 calls of the mixed
                 kinds (--reload-kinds list: of a 30 MiB list), a second
                 into it (--reload-into): the RSS kept 30 s after the last
                 (target: +64 MiB)
"""
import argparse
import gzip
import http.server
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))

from long_history import LoopProbe  # noqa: E402
from large_reply import KEY, REPLY_BYTES_PER_REWARD, on_sign_in_screen, reset_peak, status_kib  # noqa: E402
from rig import reward_history  # noqa: E402
from support import HttpsServer, wait_until  # noqa: E402

# The strings of the args-burst rounds: ASCII, a letter outside it, a
# control character and lone surrogates, each written otherwise in JSON text.
ARGS_PADS = {"args-burst": "x", "args-burst-u1e01": "\u1e01", "args-burst-0x01": "\x01",
             "args-burst-surrogates": "\ud800"}
# The texts of the long-*-x40 rounds, each character one or two UTF-16 units.
LONG_PADS = {"long-x-x40": "x", "long-u1e01-x40": "\u1e01", "long-u1f600-x40": "\U0001f600"}
BURSTS = ["gzip-list", "zstd-bomb", "mixed", "big-args", "update-checks", "value-trees", "smallest-items", *ARGS_PADS,
          "lone-calls", "wide-args", *LONG_PADS, "checks-reload", "checks-in-a-row", "stuck-keyring", "reloads", "round-trip"]

# The text of `[{},{},...]`: 63 MiB, 63 KiB once gzip-compressed.
OBJECTS_MIB = 63

# The replies of the smallest-items round: about 60 MiB of text each.
SMALL_MIB = 60


def repeated(item, head=b"", tail=b""):
    """head, then `item` comma-separated to SMALL_MIB of text, then tail."""
    count = (SMALL_MIB << 20) // (len(item) + 1)
    return head + b",".join([item] * count) + tail


# reader: (route under /small/<reader>, status, body)
SMALLEST_ITEMS = {
    "breakdowns": ("/api/rewards/mine", 200, lambda: repeated(
        b'[0,""]', b'{"rewards":[],"total_earned":"0","recent_breakdowns":[', b"]}")),
    "breakdown-objects": ("/api/rewards/mine", 200, lambda: repeated(
        b'{"amount":0,"reason":""}', b'{"rewards":[],"total_earned":"0","recent_breakdowns":[', b"]}")),
    "rewards-array-form": ("/api/rewards/mine", 200, lambda: repeated(
        b'["",null,0,"0","","",null,""]', b'{"rewards":[', b'],"total_earned":"0"}')),
    "reward-reason-e": ("/api/rewards/mine", 200, lambda: (
        b'{"rewards":[{"id":"","node_id":null,"epoch":0,"amount":"0","reason":"'
        + "\u00e9".encode() * ((SMALL_MIB << 20) // 2) + b'","status":"","tx_hash":null,"created_at":""}],'
        b'"total_earned":"0"}')),
    "observations": ("/api/observations/mine", 200, lambda: repeated(
        b'{"id":"","node_id":"","signal_type":"","observed_at":"","frequency_hz":null,"created_at":""}',
        b'{"observations":[', b'],"total":0}')),
    "observations-array-form": ("/api/observations/mine", 200, lambda: repeated(
        b'["","","","",null,null,null,null,null,null,null,""]', b'{"observations":[', b'],"total":0}')),
    "observations-0xFF": ("/api/observations/mine", 200, lambda: b"\xff" * (SMALL_MIB << 20)),
    "nodes": ("/api/nodes/mine", 200, lambda: repeated(
        b'{"id":"","hardware_type":"","status":"","registered_at":""}', b'{"nodes":[', b"]}")),
    "failure-0xFF": ("/api/rewards/mine", 500, lambda: b"\xff" * (SMALL_MIB << 20)),
}

# The lone-calls round: what the stand-in daemon answers the page's post
# (60 MiB of one character), and the points history of 50 MiB of U+1F600.
PAGE_POST_MIB = 60
PAGE_POST_REPLIES = {"page-post-0x01": b"\x01", "page-post-0xFF": b"\xff", "page-post-u0085": "\u0085".encode()}
POINTS_MIB = 50


def lone_points():
    return (b'{"balance":1,"history":["' + "\U0001F600".encode() * ((POINTS_MIB << 20) // 4) + b'"]}')


class StandInDaemon:
    """127.0.0.1:8420 (the rig's network is the round's own): answers
    every POST with `self.body`, as text."""

    def __init__(self):
        self.body = b""
        daemon = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(daemon.body)))
                self.end_headers()
                try:
                    self.wfile.write(daemon.body)
                except OSError:
                    pass  # a client that refused the reply hung up

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 8420), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def lone_calls(app, lists, after):
    rows = []
    daemon = StandInDaemon()
    try:
        for name, char in PAGE_POST_REPLIES.items():
            daemon.body = char * ((PAGE_POST_MIB << 20) // len(char))
            kinds = [{"cmd": "send_to_daemon", "args": {"route": "/rtk/test", "body": "{}"}}]
            rows.append(run_burst(app, f"lone-calls/{name}", kinds, 1, 0, after, warm_up=False))
        daemon.body = b""
    finally:
        daemon.close()
    lists.small["/small/points/api/points/mine"] = (200, gzip.compress(lone_points(), 9))
    kinds = [{"cmd": "fetch_points", "args": {"apiUrl": lists.plain_origin + "/small/points", "apiKey": KEY}}]
    rows.append(run_burst(app, "lone-calls/points-u1f600", kinds, 1, 0, after, warm_up=False))
    del lists.small["/small/points/api/points/mine"]
    return rows


def reward_list(mib):
    count = int(mib * (1 << 20) / REPLY_BYTES_PER_REWARD) + 1
    return json.dumps(reward_history(count), separators=(",", ":")).encode()


def zstd_zeros(size):
    """A zstd stream of `size` zero bytes, with the largest window a decoder takes by default."""
    zeros = subprocess.Popen(["head", "-c", str(size), "/dev/zero"], stdout=subprocess.PIPE)
    out = subprocess.run(["zstd", "-q", "-c", "-3", "--long=27"], stdin=zeros.stdout, stdout=subprocess.PIPE,
                         check=True).stdout
    zeros.wait()
    return out


class Lists:
    """/gzip/<MiB>/api/rewards/mine: a reward list of that size, sent
    gzip-compressed to a client that takes it; /zstd/api/rewards/mine: the
    zstd stream of zeros, sent to any client; /downloads/latest.json: never
    answered (until the server closes), or answered 204 (no update) while
    `feed_answers` is set."""

    def __init__(self, folder):
        self.gzipped = {}
        self.zstd = b""
        self.objects = {}  # path under /objects: gzip text
        self.small = {}  # path under /small/<reader>: (status, gzip text)
        self.closing = threading.Event()
        self.feed_answers = threading.Event()
        lists = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                parts = self.path.split("/")
                if self.path == "/downloads/latest.json":
                    if lists.feed_answers.is_set():
                        self.send_response(204)
                        self.end_headers()
                        return
                    lists.closing.wait(3600)
                    return
                if self.path.startswith("/hang/"):
                    lists.closing.wait(60)  # past the commands' time limit
                    return
                status = 200
                path = self.path.split("?")[0]
                if path in lists.objects:
                    body, coding = lists.objects[path], "gzip"
                elif path in lists.small:
                    status, body = lists.small[path]
                    coding = "gzip"
                elif self.path == "/zstd/api/rewards/mine":
                    body, coding = lists.zstd, "zstd"
                elif parts[1] == "gzip" and parts[2] in lists.gzipped:
                    raw, packed = lists.gzipped[parts[2]]
                    takes = "gzip" in self.headers.get("Accept-Encoding", "")
                    body, coding = (packed, "gzip") if takes else (raw, None)
                else:
                    self.send_error(404)
                    return
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                if coding:
                    self.send_header("Content-Encoding", coding)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass  # a client that refused the reply hung up

        # The feed over HTTPS, as the updater asks; the lists over plain
        # HTTP, which a busy machine serves many times faster, so that
        # sixteen of them arrive whole within the commands' time limit.
        self.https = HttpsServer(folder, Handler)
        self.https.server.socket.listen(1024)
        self.origin = self.https.origin
        self.ca = self.https.ca
        self.plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.plain.socket.listen(1024)
        self.plain_origin = f"http://127.0.0.1:{self.plain.server_port}"
        threading.Thread(target=self.plain.serve_forever, daemon=True).start()

    def add_list(self, mib):
        raw = reward_list(mib)
        self.gzipped[str(mib)] = (raw, gzip.compress(raw, 6))
        return f"{self.plain_origin}/gzip/{mib}"

    def add_objects(self):
        """/objects: a split that is `[{},{},...]`, and points whose history is."""
        count = (OBJECTS_MIB << 20) // 3
        items = b"{}," * (count - 1) + b"{}"
        self.objects["/objects/api/nodes/n/split"] = gzip.compress(b"[" + items + b"]", 9)
        self.objects["/objects/api/points/mine"] = gzip.compress(b'{"balance":1,"history":[' + items + b"]}", 9)
        return f"{self.plain_origin}/objects"

    def add_small(self, reader):
        """/small/<reader>: the reply of the smallest items that reader takes."""
        route, status, body = SMALLEST_ITEMS[reader]
        self.small[f"/small/{reader}{route}"] = (status, gzip.compress(body(), 9))
        return f"{self.plain_origin}/small/{reader}"

    def close(self):
        self.closing.set()
        self.https.close()
        self.plain.shutdown()
        self.plain.server_close()


def environment(lists_holder):
    def env(work, backend):
        lists = Lists(os.path.join(work, "lists"))
        lists_holder.append(lists)
        bundle = os.path.join(work, "both-cas.pem")
        with open(bundle, "w") as out:
            for ca in (backend.ca, lists.ca):
                with open(ca) as f:
                    out.write(f.read())
        # The update feed is the service's: here, the one that never answers.
        return {"ZILVANE_TEST_SERVICE_ORIGIN": lists.origin, "CURL_CA_BUNDLE": bundle}
    return env


def burst_script(kinds, calls, pad_bytes, zeros=0, pad_char="x"):
    """Starts `calls` calls, the kinds taken in turn, and leaves how each
    settled in window.__burst once all have. Each call's arguments carry a
    string of `pad_bytes` characters `pad_char` and an array of `zeros`
    zeros, when not 0."""
    return ("const h = window.__gate;"
            f"const kinds = {json.dumps(kinds)};"
            f"const pad = {pad_bytes} ? {json.dumps(pad_char)}.repeat({pad_bytes}) : null;"
            f"const zeros = {zeros} ? new Array({zeros}).fill(0) : null;"
            "const one = async (i) => { const k = kinds[i % kinds.length];"
            " const m = {cmd: k.cmd, args: {...k.args, ...(pad ? {pad} : {}), ...(zeros ? {zeros} : {})}};"
            " try { const r = await h.postMessage(JSON.stringify(m));"
            "  if (typeof r !== 'string' && r && r.textAt) await (await fetch(r.textAt)).text();"
            "  return 'reply'; }"
            " catch (e) { return String(e && e.message !== undefined ? e.message : e).slice(0, 90); } };"
            "window.__burst = null;"
            # Started after this script has answered: the calls' messages
            # would otherwise hold the answer back for as long as the window
            # takes to receive them.
            "setTimeout(() => { const t0 = performance.now();"
            f" Promise.all(Array.from({{length: {calls}}}, (_, i) => one(i))).then((all) => {{"
            " const counts = {}; for (const a of all) counts[a] = (counts[a] || 0) + 1;"
            " window.__burst = {counts, ms: performance.now() - t0}; }); }, 200);"
            "return true;")


def settled(app):
    """How the burst's calls settled, once all have; nothing while the
    window is too busy with them to answer the hook."""
    try:
        return app.eval("return window.__burst")
    except (TimeoutError, OSError):
        return None


def threads(pid):
    return status_kib(pid, "Threads")  # a count, read as the memory fields are


def run_burst(app, name, kinds, calls, pad_bytes, after, warm_up=True, zeros=0, pad_char="x"):
    ui = app.proc.pid
    if warm_up:
        # One call of each kind first, as the screens make them: what the
        # window keeps after its first long reply is not the burst's.
        app.eval(burst_script(kinds, len(kinds), pad_bytes, zeros, pad_char))
        wait_until(lambda: settled(app), limit=600, what="the first calls to settle")
    time.sleep(5)
    before = status_kib(ui, "VmRSS")
    threads_before = threads(ui)
    most_threads = [threads_before]
    done = threading.Event()

    def sample():
        while not done.wait(0.02):
            try:
                most_threads[0] = max(most_threads[0], threads(ui))
            except (OSError, KeyError):
                return

    sampler = threading.Thread(target=sample, daemon=True)
    reset_peak(ui)
    sampler.start()
    loop = LoopProbe(app)
    loop.take()
    try:
        app.eval(burst_script(kinds, calls, pad_bytes, zeros, pad_char))
    except TimeoutError:
        pass  # the window was already busy with the burst's calls
    burst = wait_until(lambda: settled(app), limit=1800, what="every call to settle")
    done.set()
    sampler.join()
    stall = loop.take()
    loop.stop = True
    peak = status_kib(ui, "VmHWM")
    time.sleep(after)
    later = status_kib(ui, "VmRSS")
    row = {"burst": name, "calls": calls, "counts": burst["counts"], "burst_s": burst["ms"] / 1000,
           "ui_before_mib": before / 1024, "ui_peak_added_mib": (peak - before) / 1024, "after_s": after,
           "ui_after_added_mib": (later - before) / 1024, "threads_before": threads_before,
           "threads_added": most_threads[0] - threads_before, "loop_stall_ms": stall}
    print(f"{name}: {calls} calls in {row['burst_s']:.1f} s: {burst['counts']}", flush=True)
    print(f"  UI process: {row['ui_before_mib']:.0f} MiB before, peak {row['ui_peak_added_mib']:+.0f} MiB, "
          f"{row['ui_after_added_mib']:+.0f} MiB {after:g} s after; threads {threads_before} "
          f"+{row['threads_added']}; longest stall of its loop {stall:.0f} ms", flush=True)
    return row


def mixed_kinds(lists, backend):
    service = {"apiUrl": backend.origin, "apiKey": KEY}
    return [{"cmd": "fetch_rewards", "args": {"apiUrl": lists.add_list(30), "apiKey": KEY}},
            {"cmd": "fetch_points", "args": service},
            {"cmd": "fetch_network_stats", "args": {"apiUrl": backend.origin}},
            {"cmd": "fetch_observations", "args": {**service, "limit": 50, "offset": 0}},
            {"cmd": "check_auth", "args": service},
            {"cmd": "fetch_nodes", "args": service},
            {"cmd": "get_daemon_status", "args": {"port": 8420}},
            {"cmd": "get_stored_email", "args": {}},
            {"cmd": "get_auto_update", "args": {}},
            {"cmd": "get_network_support", "args": {}}]


def timed_call(app, cmd, args):
    """(seconds, how it settled) of one call made from the page."""
    out = app.eval("const t0 = performance.now(); let how = 'reply';"
                   f"try {{ await window.__gate.postMessage("
                   f"{json.dumps(json.dumps({'cmd': cmd, 'args': args}))}); }}"
                   " catch (e) { how = String(e && e.message !== undefined ? e.message : e).slice(0, 90); }"
                   " return [(performance.now() - t0) / 1000, how];")
    return out[0], out[1]


def start_calls(app, name, cmd, args, count):
    """Starts `count` calls; window[name] holds how they settled once all have."""
    message = json.dumps(json.dumps({"cmd": cmd, "args": args}))
    app.eval(f"window.{name} = null; const h = window.__gate;"
             f"Promise.all(Array.from({{length: {count}}}, () => h.postMessage({message}).then(() => 'reply',"
             " (e) => String(e && e.message !== undefined ? e.message : e).slice(0, 90)))).then((all) => {"
             f" const c = {{}}; for (const a of all) c[a] = (c[a] || 0) + 1; window.{name} = c; }}); return true;")


def direct_post(app):
    """Whether a page script can post to the shell's handler itself, around
    the gate (it should not: every burst here goes through the gate, as a
    page script's must)."""
    handler = app.eval("const w = window.webkit; return String(w && w.messageHandlers && w.messageHandlers.zilvane)")
    row = {"burst": "direct-post", "main_world_handler": handler}
    print(f"direct post: the page's world holds the shell's handler: {handler != 'undefined'} ({handler})", flush=True)
    return row


def round_trip(app, calls=300):
    """The round trip of plain calls, each made once the last has come back."""
    row = {"burst": "round-trip", "calls": calls}
    for cmd in ["plugin:app|version", "get_auto_update"]:
        message = json.dumps(json.dumps({"cmd": cmd, "args": {}}))
        ms = app.eval("const h = window.__gate; const ms = [];"
                      f"for (let i = 0; i < {calls}; i++) {{ const t0 = performance.now();"
                      f" await h.postMessage({message}); ms.push(performance.now() - t0); }}"
                      " return ms.sort((a, b) => a - b);")
        row[cmd] = {"median_ms": ms[len(ms) // 2], "p90_ms": ms[len(ms) * 9 // 10]}
        print(f"round-trip: {cmd}: median {ms[len(ms) // 2]:.2f} ms, 90th percentile {ms[len(ms) * 9 // 10]:.2f} ms",
              flush=True)
    return row


def checks_reload(app, backend, lists):
    from rig import reload  # noqa: E402
    lists.feed_answers.clear()
    start_calls(app, "__checks", "plugin:updater|check", {}, 4000)
    time.sleep(3)
    service = {"apiUrl": backend.origin, "apiKey": KEY}
    # Before the reload: the service calls beside the checks.
    start_calls(app, "__beside", "fetch_points", service, 15)
    beside = wait_until(lambda: app.eval("return window.__beside"), limit=60, what="the calls beside the checks")
    reload(app)
    t0 = time.monotonic()
    while True:
        seconds, how = timed_call(app, "fetch_points", service)
        if how == "reply" or time.monotonic() - t0 > 60:
            break
        time.sleep(0.1)
    row = {"burst": "checks-reload", "beside_checks": beside, "fetch_points_after_reload_s": time.monotonic() - t0,
           "fetch_points_how": how}
    print(f"checks-reload: 15 service calls beside 4,000 checks: {beside}; after the reload, fetch_points "
          f"answered in {row['fetch_points_after_reload_s']:.2f} s ({how})", flush=True)
    return row


def status_field(pid, field):
    return status_kib(pid, field)


def thread_stacks(pid):
    """The thread stacks of the default size (RLIMIT_STACK) the process has
    mapped: a thread that ended and was never joined keeps one, and no
    thread shows for it. The virtual size is no measure of them alone: each
    thread may set up a malloc arena of 64 MiB."""
    import resource
    size = resource.getrlimit(resource.RLIMIT_STACK)[0]
    count = 0
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if fields[1] == "rw-p" and fields[4] == "0" and len(fields) == 5 and end - start == size:
                count += 1
    return count


def checks_in_a_row(app, lists):
    ui = app.proc.pid
    lists.feed_answers.set()
    one = lambda: timed_call(app, "plugin:updater|check", {})  # noqa: E731
    one()
    time.sleep(1)
    vm_before, stacks_before, threads_before = status_field(ui, "VmSize"), thread_stacks(ui), threads(ui)
    results = {}
    for _ in range(200):
        _, how = one()
        results[how] = results.get(how, 0) + 1
    time.sleep(1)
    vm_added = (status_field(ui, "VmSize") - vm_before) / 1024
    # Threads the process started meanwhile (the engine's own among them)
    # have stacks too: those kept beyond them are of threads that ended.
    threads_added = threads(ui) - threads_before
    row = {"burst": "checks-in-a-row", "counts": results, "stacks_added": thread_stacks(ui) - stacks_before,
           "threads_added": threads_added, "vm_added_mib": vm_added}
    row["stacks_kept"] = row["stacks_added"] - threads_added
    print(f"checks-in-a-row: 200 checks: {results}; thread stacks {row['stacks_added']:+d}, threads "
          f"{threads_added:+d}: {row['stacks_kept']} stacks kept of ended threads; virtual size {vm_added:+.0f} MiB",
          flush=True)
    lists.feed_answers.clear()
    return row


def keyring_pid():
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                          "org.freedesktop.secrets"], capture_output=True, text=True, check=True).stdout
    return int(out.split()[1].rstrip(",)"))


# The Settings screen's local calls, as it opens.
SETTINGS_CALLS = [("get_auto_update", {}), ("get_network_support", {}), ("get_rtk_config", {}),
                  ("get_rtk_enabled", {}), ("get_stored_email", {})]


def stuck_keyring(app):
    import signal
    config_dir = app.eval("return await window.__gate.postMessage("
                          "'{\"cmd\": \"plugin:path|resolve_directory\", \"args\": {\"directory\": \"AppConfig\"}}')")
    path = json.loads(config_dir) + "/config.toml"
    timed_call(app, "get_api_key", {})  # the keyring's session is open
    pid = keyring_pid()
    os.kill(pid, signal.SIGSTOP)
    try:
        t0 = time.monotonic()
        start_calls(app, "__signouts", "clear_api_key", {}, 20)
        time.sleep(0.5)
        read_s, read_how = timed_call(app, "read_config", {"path": path})
        settings = [timed_call(app, cmd, args) for cmd, args in SETTINGS_CALLS]
        signouts = wait_until(lambda: app.eval("return window.__signouts"), limit=120, what="the sign-outs to settle")
        signouts_s = time.monotonic() - t0
    finally:
        os.kill(pid, signal.SIGCONT)
    waited = sum(n for how, n in signouts.items() if "did not answer within" in how)
    row = {"burst": "stuck-keyring", "signouts": signouts, "signouts_held": waited, "signouts_s": signouts_s,
           "read_config_s": read_s, "read_config_how": read_how,
           "settings_calls_s": max(s for s, _ in settings), "settings_calls": [h for _, h in settings]}
    print(f"stuck-keyring: 20 clear_api_key: {signouts}, all settled in {signouts_s:.1f} s; read_config "
          f"{read_s:.2f} s ({read_how}); the Settings screen's calls {row['settings_calls_s']:.2f} s at most, "
          f"{sum(h == 'too many calls in flight' for h in row['settings_calls'])} of them refused",
          flush=True)
    return row


def thread_cpu_s(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def long_texts(app, name, pad_char, seconds):
    """40 calls with a text of nearly 1 Mi UTF-16 units each kept in flight
    for `seconds`: the window's longest loop gap and its thread's time."""
    count = ((1 << 20) - 200) // (len(pad_char.encode("utf-16-le")) // 2)
    ui = app.proc.pid
    app.eval(f"window.__long = null; const h = window.__gate; const pad = {json.dumps(pad_char)}.repeat({count});"
             f"const text = JSON.stringify({{cmd: 'get_auto_update', args: {{pad}}}});"
             f"const until = performance.now() + {seconds * 1000}; const counts = {{}};"
             "const one = async () => { while (performance.now() < until) { let how = 'reply';"
             " try { await h.postMessage(text); }"
             " catch (e) { how = String(e && e.message !== undefined ? e.message : e).slice(0, 90);"
             "  await new Promise((r) => setTimeout(r, 1)); }"
             " counts[how] = (counts[how] || 0) + 1; } };"
             "setTimeout(() => Promise.all(Array.from({length: 40}, one)).then(() => { window.__long = counts; }),"
             " 200); return true;")
    app.hook({"op": "loop_gaps"})
    cpu0, load0, t0 = thread_cpu_s(ui, ui), os.getloadavg()[0], time.monotonic()
    counts = wait_until(lambda: settled_long(app), limit=seconds + 600, what="the long texts' calls to end")
    cpu, wall = thread_cpu_s(ui, ui) - cpu0, time.monotonic() - t0
    gap = app.hook({"op": "loop_gaps", "stop": True})["longest_ms"]
    load = (load0 + os.getloadavg()[0]) / 2
    row = {"burst": name, "seconds": seconds, "counts": counts, "loop_gap_ms": gap, "ui_thread_s": cpu,
           "wall_s": wall, "load": load}
    print(f"{name}: {counts} in {wall:.1f} s (load {load:.1f}): the loop's longest gap {gap:.0f} ms, "
          f"the UI thread ran {cpu:.1f} s", flush=True)
    return row


def settled_long(app):
    try:
        return app.eval("return window.__long")
    except (TimeoutError, OSError):
        return None


def reloads(app, backend, lists, after, kinds_name, into):
    from rig import reload  # noqa: E402
    ui = app.proc.pid
    if kinds_name == "list":
        kinds = [{"cmd": "fetch_rewards", "args": {"apiUrl": lists.add_list(30), "apiKey": KEY}}]
    else:
        kinds = mixed_kinds(lists, backend)
    app.eval(burst_script(kinds, len(kinds), 0))
    wait_until(lambda: settled(app), limit=600, what="the first calls to settle")
    time.sleep(5)
    before = status_kib(ui, "VmRSS")
    reset_peak(ui)
    for _ in range(20):
        try:
            app.eval(burst_script(kinds, 300, 0))
        except TimeoutError:
            pass
        time.sleep(into)
        reload(app)
    time.sleep(after)
    later = status_kib(ui, "VmRSS")
    row = {"burst": "reloads", "kinds": kinds_name, "reload_after_s": into, "ui_before_mib": before / 1024, "ui_peak_added_mib": (status_kib(ui, "VmHWM") - before) / 1024,
           "after_s": after, "ui_after_added_mib": (later - before) / 1024}
    print(f"reloads: 20 reloads, each {into:g} s into 300 calls ({kinds_name}): UI {row['ui_before_mib']:.0f} MiB before, peak "
          f"{row['ui_peak_added_mib']:+.0f} MiB, {row['ui_after_added_mib']:+.0f} MiB {after:g} s after", flush=True)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bursts", default=",".join(BURSTS), help="which bursts, comma-separated (all)")
    parser.add_argument("--after", type=float, default=30, help="seconds after a burst to read the memory (30)")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    parser.add_argument("--reload-kinds", choices=["mixed", "list"], default="mixed",
                        help="the calls of the reloads round: the mixed kinds, or a 30 MiB list (mixed)")
    parser.add_argument("--reload-into", type=float, default=1, help="seconds into each burst of the reloads round "
                        "that the page reloads (1)")
    parser.add_argument("--long-seconds", type=float, default=30, help="seconds of each long-*-x40 round (30)")
    opts = parser.parse_args()
    chosen = opts.bursts.split(",")
    unknown = [b for b in chosen if b not in BURSTS]
    if unknown:
        parser.error(f"unknown bursts: {unknown}")

    holder = []
    with on_sign_in_screen(opts.json, backlog=1024, env=environment(holder)) as (backend, app, report):
        lists = holder[0]
        try:
            service = {"apiUrl": backend.origin, "apiKey": KEY}
            report.append(direct_post(app))
            for name in chosen:
                if name == "gzip-list":
                    kinds = [{"cmd": "fetch_rewards", "args": {"apiUrl": lists.add_list(60), "apiKey": KEY}}]
                    report.append(run_burst(app, name, kinds, 200, 0, opts.after))
                elif name == "zstd-bomb":
                    lists.zstd = zstd_zeros(10 ** 9)
                    kinds = [{"cmd": "fetch_rewards", "args": {"apiUrl": lists.plain_origin + "/zstd", "apiKey": KEY}}]
                    report.append(run_burst(app, name, kinds, 200, 0, opts.after))
                elif name == "mixed":
                    kinds = mixed_kinds(lists, backend)
                    report.append(run_burst(app, name, kinds, 10000, 0, opts.after))
                elif name == "big-args":
                    kinds = [{"cmd": "fetch_points", "args": service}]
                    report.append(run_burst(app, name, kinds, 40, 32 << 20, opts.after))
                elif name == "checks-reload":
                    report.append(checks_reload(app, backend, lists))
                elif name == "checks-in-a-row":
                    report.append(checks_in_a_row(app, lists))
                elif name == "stuck-keyring":
                    report.append(stuck_keyring(app))
                elif name == "round-trip":
                    report.append(round_trip(app))
                elif name == "reloads":
                    report.append(reloads(app, backend, lists, opts.after, opts.reload_kinds, opts.reload_into))
                elif name == "update-checks":
                    kinds = [{"cmd": "plugin:updater|check", "args": {}}]
                    # A check of a feed that never answers settles at its time limit.
                    report.append(run_burst(app, name, kinds, 4000, 0, opts.after, warm_up=False))
                elif name == "value-trees":
                    at = lists.add_objects()
                    kinds = [{"cmd": "fetch_node_split", "args": {"apiUrl": at, "apiKey": KEY, "nodeId": "n"}},
                             {"cmd": "fetch_points", "args": {"apiUrl": at, "apiKey": KEY}}]
                    report.append(run_burst(app, name, kinds, 32, 0, opts.after))
                elif name == "smallest-items":
                    for reader in SMALLEST_ITEMS:
                        at = lists.add_small(reader)
                        route = SMALLEST_ITEMS[reader][0]
                        args = {"apiUrl": at, "apiKey": KEY}
                        if route == "/api/rewards/mine":
                            cmd = "fetch_rewards"
                        elif route == "/api/nodes/mine":
                            cmd = "fetch_nodes"
                        else:
                            cmd = "fetch_observations"
                            args = {**args, "limit": 50, "offset": 0}
                        kinds = [{"cmd": cmd, "args": args}]
                        report.append(run_burst(app, f"smallest-items/{reader}", kinds, 1, 0, opts.after,
                                                warm_up=False))
                        del lists.small[f"/small/{reader}{route}"]
                elif name in ARGS_PADS:
                    kinds = [{"cmd": "fetch_points", "args": {"apiUrl": lists.plain_origin + "/hang", "apiKey": KEY}}]
                    report.append(run_burst(app, name, kinds, 1000, (1 << 20) - 200, opts.after, warm_up=False,
                                            pad_char=ARGS_PADS[name]))
                elif name == "lone-calls":
                    report.extend(lone_calls(app, lists, opts.after))
                elif name in LONG_PADS:
                    report.append(long_texts(app, name, LONG_PADS[name], opts.long_seconds))
                elif name == "wide-args":
                    kinds = [{"cmd": "fetch_points", "args": service}]
                    report.append(run_burst(app, name, kinds, 40, 0, opts.after, zeros=520_000))
        finally:
            lists.close()


if __name__ == "__main__":
    main()
