"""The real window: size, page, origin, policy and bridge."""
import contextlib
import http.server
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request

from support import CALLS_POSTED, GATE_WORLD, AppTest, free_port, opened_links, record_opened_links, wait_until

TOO_MANY_CALLS = "too many calls in flight"

RELEASE = os.environ["ZILVANE_NODE_BIN"]  # the application as it ships
LAUNCHER = os.environ["ZILVANE_NODE_LAUNCHER"]  # its launcher, installed as bin/zilvane-node
PROBE = os.environ["ZILVANE_START_PROBE"]  # support/start_probe.c


class Recorder(http.server.BaseHTTPRequestHandler):
    """Answers every request with an empty JSON object and records it."""

    def log_message(self, *args):
        pass

    def _answer(self):
        self.server.seen.append((self.command, self.path, self.headers.get("Origin")))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Access-Control-Allow-Headers", "content-type")
        self.end_headers()
        self.wfile.write(b"{}")

    do_GET = do_POST = do_OPTIONS = _answer


def serve(port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Recorder)
    server.seen = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class WindowAndPage(AppTest):
    def test_window_route_and_minimum_size(self):
        app = self.start()
        state = app.window()
        self.assertEqual(state["title"], "Zilvane Node")
        self.assertEqual((state["width"], state["height"]), (1024, 768))
        # The window opens the page's root; the page may then route on.
        self.assertEqual(app.eval("return [performance.getEntriesByType('navigation')[0].name, document.title, "
                                  "isSecureContext, location.origin]"),
                         ["zilvane-app://localhost/", "Zilvane Node", True, "zilvane-app://localhost"])
        # The picture shows the first screen once the page has settled.
        try:
            wait_until(lambda: "Loading" not in app.eval("return document.body.innerText"), limit=15)
        except AssertionError:
            pass
        app.eval("await document.fonts.ready")
        app.snapshot("zilvane-node-window")

        app.hook({"op": "resize", "width": 500, "height": 400})
        app.hook({"op": "resize", "width": 900, "height": 650})
        wait_until(lambda: app.window()["width"] == 900, what="the resize")
        app.hook({"op": "resize", "width": 500, "height": 400})
        # Give the window manager time to act on the request before looking.
        app.eval("await new Promise(r => setTimeout(r, 500))")
        state = app.window()
        self.assertGreaterEqual(state["width"], 800)
        self.assertGreaterEqual(state["height"], 600)

    def test_reload_on_a_client_route_serves_the_entry_document(self):
        app = self.start()
        app.eval("window.__before_reload = true; history.pushState({}, '', '/settings'); location.reload();")
        wait_until(lambda: app.eval("return !window.__before_reload"), what="the reload")
        app.wait_loaded()
        # The document was loaded from /settings. Signed out, the page then
        # moves on to the sign-in screen as soon as it knows, so where it is
        # now does not tell.
        self.assertEqual(app.eval("return new URL(performance.getEntriesByType('navigation')[0].name).pathname"),
                         "/settings")
        head = app.eval("""
            const r = await fetch('/settings');
            return [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy'),
                    (await r.text()).includes('<div id="root">')];""")
        self.assertEqual(head[0], 200)
        self.assertTrue(head[1].startswith("text/html"))
        self.assertIn("script-src 'self' 'sha256-", head[2])
        self.assertIn("connect-src 'self' https://service.test;", head[2])
        self.assertTrue(head[3])
        script = app.eval("""
            const src = document.querySelector('script[src]').getAttribute('src');
            const r = await fetch(src);
            return r.headers.get('content-type');""")
        self.assertTrue(script.startswith("text/javascript"))

    def test_policy_keeps_the_page_off_the_daemon_port(self):
        # Only the shell calls the daemon; the page has no way to it.
        daemon_port = int(os.environ.get("ZILVANE_TEST_DAEMON_PORT", "8420"))
        self.assertEqual(daemon_port, 8420)
        daemon = serve(daemon_port)
        other = serve(free_port())
        try:
            app = self.start()
            result = app.eval(f"""
                const violations = [];
                document.addEventListener('securitypolicyviolation', e => violations.push(e.blockedURI));
                const tryFetch = async (url, init) => {{
                  try {{ await fetch(url, init); return 'ok'; }} catch (e) {{ return 'blocked'; }}
                }};
                const daemon = await tryFetch('http://127.0.0.1:8420/network-support', {{
                  method: 'POST', headers: {{'Content-Type': 'application/json'}}, body: '{{"enabled":true}}'}});
                const other = await tryFetch('http://127.0.0.1:{other.server_port}/status');
                const s = document.createElement('script');
                s.textContent = 'window.__injected = true;';
                document.head.appendChild(s);
                await new Promise(r => setTimeout(r, 200));
                return {{daemon, other, injected: window.__injected === true, violations}};""")
            self.assertEqual(result["daemon"], "blocked")
            self.assertEqual(result["other"], "blocked")
            self.assertFalse(result["injected"])
            self.assertTrue(any("127.0.0.1:8420" in v for v in result["violations"]), result)
            self.assertTrue(any(str(other.server_port) in v for v in result["violations"]), result)
            self.assertTrue(any(v == "inline" for v in result["violations"]), result)
            # The shell's own reads carry no Origin; nothing came from the page.
            self.assertEqual([r for r in daemon.seen if r[0] != "GET" or r[2] is not None], [])
            self.assertEqual(other.seen, [])
        finally:
            daemon.shutdown()
            daemon.server_close()
            other.shutdown()
            other.server_close()

    def test_navigation_stays_on_the_page(self):
        app = self.start()
        app.eval("location.href = 'https://example.org/'")
        app.eval("await new Promise(r => setTimeout(r, 500))")
        self.assertTrue(app.window()["uri"].startswith("zilvane-app://localhost/"), app.window()["uri"])
        self.assertEqual(app.eval("return location.origin"), "zilvane-app://localhost")


class Bridge(AppTest):
    def test_framework_operations(self):
        app = self.start()
        self.assertEqual(app.call("plugin:app|version"), {"ok": "0.3.3"})
        self.assertEqual(app.call("plugin:app|service_origin"), {"ok": "https://service.test"})
        self.assertEqual(app.call("plugin:path|resolve_directory", {"directory": "AppConfig"}), {"ok": self.config_dir})
        self.assertEqual(app.call("plugin:path|join", {"paths": [self.config_dir, "config.toml"]}),
                         {"ok": self.config_dir + "/config.toml"})
        first = app.call("plugin:event|listen", {"event": "x"})["ok"]
        self.assertIsInstance(first, int)
        self.assertEqual(app.call("plugin:event|unlisten", {"event": "x", "eventId": first}), {"ok": None})

        self.assertEqual(app.call("plugin:autostart|is_enabled"), {"ok": False})
        self.assertEqual(app.call("plugin:autostart|enable"), {"ok": None})
        self.assertEqual(app.call("plugin:autostart|is_enabled"), {"ok": True})
        entry = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "network.zilvane.node.desktop")
        with open(entry) as f:
            self.assertIn("\nExec=env Malloc=1 " + os.environ["ZILVANE_NODE_TEST_BIN"] + "\n", f.read())
        self.assertEqual(app.call("plugin:autostart|disable"), {"ok": None})
        self.assertFalse(os.path.exists(entry))

    def test_refused_and_unsupported_operations(self):
        app = self.start()
        refused = {
            "plugin:shell|execute": {"program": "sh", "args": ["-c", "true"]},
            "plugin:shell|stdin_write": {"pid": 1, "buffer": "x"},
            "plugin:shell|open": {"path": "/etc/passwd"},
            "plugin:process|exit": {"code": 3},
            "plugin:window|set_size": {"value": {"width": 10, "height": 10}},
            "plugin:window|close": {},
            "plugin:fs|remove": {"path": "/tmp/x"},
            "plugin:nothing|here": {},
        }
        for cmd, args in refused.items():
            self.assertEqual(app.call(cmd, args), {"error": f"Operation {cmd} not allowed"}, cmd)
        for program in ["binaries/myst", "/bin/sh", "sh", "binaries/zilvane-daemon ", "../binaries/zilvane-daemon"]:
            reply = app.call("plugin:shell|spawn", {"program": program, "args": [], "channel": "c"})
            self.assertTrue(reply.get("error", "").startswith("Operation plugin:shell|spawn not allowed"), reply)
        reply = app.call("plugin:shell|kill", {"pid": os.getpid()})
        self.assertTrue(reply["error"].startswith("Operation plugin:shell|kill not allowed"), reply)
        for url in ["file:///etc/passwd", "javascript:alert(1)", "zilvane://auth/callback?code=x"]:
            reply = app.call("plugin:opener|open_url", {"url": url})
            self.assertTrue(reply["error"].startswith("Operation plugin:opener|open_url not allowed"), reply)
        self.assertEqual(app.call("plugin:fs|read_text_file", {"path": self.config_dir + "/config.toml"}),
                         {"error": "Operation plugin:fs|read_text_file not supported"})
        # The process is still the one the test started, and nothing ran.
        self.assertIsNone(app.proc.poll())

    def test_a_long_text_arrives_as_the_page_wrote_it(self):
        # The shell reads a long text out of the engine in slices: pairs of
        # surrogates fall across the slices' ends. A text the engine cannot
        # write as UTF-8 (a lone surrogate) is cut there, as it always was.
        app = self.start()
        same, lone = app.eval(
            "const s = 'a' + '\\u{1F600}'.repeat(200000) + '\\u1e01'.repeat(300000) + 'x'.repeat(100000);"
            "const ask = async (text) => { const r = await window.__gate.postMessage(text);"
            " return JSON.parse(typeof r === 'string' ? r : await (await fetch(r.textAt)).text()); };"
            "const joined = await ask(JSON.stringify({cmd: 'plugin:path|join', args: {paths: [s]}}));"
            "let lone; try { lone = await ask('{\"cmd\":\"plugin:path|join\",\"args\":{\"paths\":[\"' +"
            " 'x'.repeat(100000) + '\\ud800' + 'y'.repeat(100000) + '\"]}}'); }"
            " catch (e) { lone = String(e.message); }"
            "return [joined === s, lone];")
        self.assertTrue(same)
        self.assertTrue(lone.startswith("a call is not JSON text: EOF while parsing a string"), lone)

    def test_a_call_is_taken_before_those_posted_after_it(self):
        # A long text is read over several turns of the window's loop: a call
        # posted after it (its cancel, an unlisten) must not overtake it.
        app = self.start()
        for what, first in [("a long text", "'\\u1e01'.repeat(600000)"), ("a short one", "'p'")]:
            with self.subTest(what):
                # Posted as the gate posts, side by side.
                got = app.eval(
                    f"const first = JSON.stringify({{cmd: 'plugin:path|join', args: {{paths: [{first}]}}}});"
                    "const then = JSON.stringify({cmd: 'plugin:app|version', args: {}});"
                    "const got = []; const h = window.webkit.messageHandlers.zilvane;"
                    "await Promise.all([h.postMessage(first).then(() => got.push('first')),"
                    " h.postMessage(then).then(() => got.push('then'))]);"
                    "return got;", world=GATE_WORLD)
                self.assertEqual(got, ["first", "then"])

    def test_a_calls_arguments_are_bounded_before_they_are_copied(self):
        app = self.start()
        too_large = "the call's arguments are too large: at most 1 MiB of JSON, 4096 items, 32 levels deep"
        deep = {}
        for _ in range(40):
            deep = {"d": deep}
        cases = [
            ("a long string", {"pad": "x" * (1 << 20)}, False),
            ("many short strings", {"paths": ["p"] * (300 << 10)}, False),
            # Under 1 MiB of text, but each item is a turn of the window's loop.
            ("many items in few bytes", {"zeros": [0] * 520_000}, False),
            ("many members in few bytes", {"zeros": {str(i): 0 for i in range(5000)}}, False),
            ("nested too deeply", deep, False),
            ("within the bound", {"pad": "x" * (1 << 19), "paths": ["p"] * 4000}, True),
        ]
        for what, args, fits in cases:
            with self.subTest(what):
                self.assertEqual(app.call("nope", args),
                                 {"error": "Command nope not found" if fits else too_large})
                self.assertEqual(app.call("plugin:app|version", args), {"ok": "0.3.3"} if fits else {"error": too_large})
        # A call is one JSON text, bounded by its length before it is read:
        # anything else is refused as it comes.
        not_text = "a call must be posted as one JSON text (a string)"
        posts = [
            ("an object", "{cmd: 'plugin:app|version', args: {}}", not_text),
            ("an array of items", "['plugin:app|version', new Array(520000).fill(0)]", not_text),
            ("a value that holds itself", "(() => { const o = {cmd: 'nope'}; o.self = [o]; return o; })()", not_text),
            # The bound counts characters: this one's UTF-8 text is three times as long.
            ("a text of fewer characters than the bound, more bytes",
             "JSON.stringify({cmd: 'nope', args: {pad: '\u1e01'.repeat((1 << 20) - 200)}})",
             "Command nope not found"),
            ("a text of more characters than the bound",
             "JSON.stringify({cmd: 'nope', args: {pad: 'x'.repeat(1 << 20)}})", too_large),
            ("a text that is not JSON", "'{\"cmd\": \"plugin:app|version\"'",
             "a call is not JSON text: EOF while parsing an object at line 1 column 28"),
            ("a text that names no command", "'{\"args\": {}}'", "a call must name its command in `cmd`"),
        ]
        # The shell's own checks, binding whatever posts to its handler: run
        # in the gate's world, as the gate posts.
        for what, message, error in posts:
            with self.subTest(what):
                self.assertEqual(app.eval(f"try {{ await window.webkit.messageHandlers.zilvane.postMessage({message}); }}"
                                          " catch (e) { return e.message; }", world=GATE_WORLD), error)

    def test_a_page_script_reaches_the_shell_only_through_the_gate(self):
        app = self.start()
        app.wait_loaded()
        # The handler exists in the gate's world only: no script of the page
        # can post around the gate's bounds.
        self.assertEqual(app.eval("const w = window.webkit; return String(w && w.messageHandlers"
                                  " && w.messageHandlers.zilvane);"), "undefined")
        self.assertEqual(app.eval("return typeof window.webkit.messageHandlers.zilvane.postMessage",
                                  world=GATE_WORLD), "function")
        too_large = "the call's arguments are too large: at most 1 MiB of JSON, 4096 items, 32 levels deep"
        # A loop of a thousand posts, as a page script makes them; the
        # gate's refusals come at once, before anything is posted.
        burst = ("const text = JSON.stringify({cmd: 'nope', args: {pad: %s.repeat(%d)}});"
                 "const all = await Promise.all(Array.from({length: 1000}, () => window.__gate.postMessage(text)"
                 ".then(() => 'reply', (e) => e.message)));"
                 "const counts = {}; for (const a of all) counts[a] = (counts[a] || 0) + 1; return counts;")
        cases = [
            # More characters than the bound: none is posted.
            ("texts over the bound", "'x'", (1 << 20) + 1, {too_large: 1000}, 0),
            # Within the bound, three bytes each: a few at a time.
            ("texts within the bound", "'\u1e01'", (1 << 20) - 200, None, CALLS_POSTED),
        ]
        for what, pad, length, counts, most_posted in cases:
            with self.subTest(what):
                # The page's own calls meanwhile reach the shell too.
                app.eval("window.__own = 0; window.__counting = (e) => { if (typeof e.detail === 'string'"
                         " && !e.detail.startsWith('test')) window.__own++; };"
                         "document.addEventListener('zilvane-call', window.__counting);")
                before = app.hook({"op": "messages"})["received"]
                got = app.eval(burst % (pad, length))
                posted = app.hook({"op": "messages"})["received"] - before
                own = app.eval("document.removeEventListener('zilvane-call', window.__counting); return window.__own;")
                if counts is not None:
                    self.assertEqual(got, counts)
                else:
                    self.assertEqual(set(got), {"Command nope not found", TOO_MANY_CALLS}, got)
                    self.assertLessEqual(got["Command nope not found"], posted)
                self.assertLessEqual(posted, most_posted + own)
        # An object is not a call: the gate does not take it.
        self.assertEqual(app.eval("return document.dispatchEvent(new CustomEvent('zilvane-call',"
                                  " {detail: {cmd: 'plugin:app|version'}, cancelable: true}))"), True)
        self.assertEqual(app.call("plugin:app|version"), {"ok": "0.3.3"})

    def test_application_commands(self):
        app = self.start()
        self.assertEqual(app.call("nope"), {"error": "Command nope not found"})
        self.assertEqual(app.call("check_Auth", {"apiUrl": "x", "apiKey": "y"}), {"error": "Command check_Auth not found"})
        reply = app.call("check_auth", {"apiUrl": "https://service.test"})
        self.assertTrue(reply["error"].startswith("invalid args `apiKey` for command `check_auth`"), reply)
        reply = app.call("get_daemon_status", {"port": 70000})
        self.assertTrue(reply["error"].startswith("invalid args `port` for command `get_daemon_status`"), reply)
        # A round trip through the bridge to the session's credential store.
        rtk = {"caster_url": "rtk2go.com", "port": 2102, "mountpoint": "BERLIN_01", "username": "u", "password": "p"}
        self.assertEqual(app.call("set_rtk_config", {"config": rtk}), {"ok": None})
        self.assertEqual(app.call("get_rtk_config"), {"ok": rtk})

    def test_config_commands_reach_only_the_configuration_folder(self):
        app = self.start()
        config_path = os.path.join(self.config_dir, "config.toml")
        escape = os.path.join(self.config_dir, "escape")
        self.addCleanup(lambda: [os.path.lexists(p) and os.remove(p) for p in (config_path, escape)])
        bashrc = os.path.join(self.workdir, ".bashrc")
        credentials = os.path.join(self.workdir, ".git-credentials")
        with open(bashrc, "w") as f:
            f.write("alias ll='ls -l'\n")
        with open(credentials, "w") as f:
            f.write("https://owner:ghp_s3cr3tT0ken@example.com\n")
        os.makedirs(self.config_dir, exist_ok=True)
        os.symlink(self.workdir, escape)  # a subfolder that leads out
        outside = "Path refused: it is outside the application's configuration folder " + self.config_dir
        config = app.call("read_config", {"path": config_path})["ok"]
        config["node"]["label"] = "$(touch pwned)"

        # Writes that would land outside the folder are refused and change nothing.
        for path in [bashrc, os.path.join(escape, ".bashrc"), os.path.join(self.config_dir, "..", "..", ".bashrc")]:
            self.assertEqual(app.call("write_config", {"path": path, "config": config}), {"error": outside}, path)
        self.assertEqual(app.call("write_config", {"path": bashrc + "\0/" + config_path, "config": config}),
                         {"error": "Path refused: it contains a NUL character"})
        # Nor through links planted inside it: a link to a file outside, or a
        # second name (a hard link) of one.
        leaf = os.path.join(self.config_dir, "leaf.toml")
        linked = os.path.join(self.config_dir, "credentials.toml")
        hard = os.path.join(self.config_dir, "hard.toml")
        self.addCleanup(lambda: [os.path.lexists(p) and os.remove(p) for p in (leaf, linked, hard)])
        os.symlink(bashrc, leaf)
        os.symlink(credentials, linked)
        os.link(credentials, hard)
        leads_out = "Path refused: a link in it leads outside the application's configuration folder " + self.config_dir
        self.assertEqual(app.call("write_config", {"path": leaf, "config": config}), {"error": leads_out})
        self.assertEqual(app.call("read_config", {"path": linked}), {"error": leads_out})
        for call in [("read_config", {"path": hard}), ("write_config", {"path": hard, "config": config})]:
            reply = app.call(*call)
            self.assertTrue(reply.get("error", "").startswith("Path refused: the file has 2 names"), reply)
        with open(bashrc) as f:
            self.assertEqual(f.read(), "alias ll='ls -l'\n")
        with open(credentials) as f:
            self.assertEqual(f.read(), "https://owner:ghp_s3cr3tT0ken@example.com\n")
        self.assertEqual(sorted(n for n in os.listdir(self.workdir) if n.startswith(".")),
                         [".bashrc", ".git-credentials"])

        # A read outside it shows nothing of the file.
        for path in [credentials, os.path.join(escape, ".git-credentials")]:
            reply = app.call("read_config", {"path": path})
            self.assertEqual(reply, {"error": outside}, path)

        # Inside it, the page reads and writes config.toml as before.
        self.assertEqual(app.call("write_config", {"path": config_path, "config": config}), {"ok": None})
        self.assertEqual(app.call("read_config", {"path": config_path})["ok"]["node"]["label"], "$(touch pwned)")

    def test_opening_a_url_uses_the_system_handler(self):
        seen = record_opened_links(self.workdir)
        app = self.start()
        self.assertEqual(app.call("plugin:opener|open_url", {"url": "https://zilvane.network/help?a=1&b=2"}),
                         {"ok": None})
        self.assertEqual(opened_links(seen), "https://zilvane.network/help?a=1&b=2\n")


def inspector_reply(port):
    """What answers an HTTP request on the port: (status, body), or None
    when nothing listens there."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, ""
    except (ConnectionError, urllib.error.URLError, OSError):
        return None


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


def web_processes_under(pid):
    """The web content processes started below the process `pid`."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        names[int(entry)] = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])

    def below(p):
        while p > 1:
            p = parents.get(p, 0)
            if p == pid:
                return True
        return False

    return [p for p, name in names.items() if name.startswith("WebKitWebProces") and below(p)]


class ReleaseTest(AppTest):
    @contextlib.contextmanager
    def release_running(self, env, program=RELEASE):
        """The application as it ships, started with `env`, once its page is up."""
        with open(os.path.join(self.workdir, "release.log"), "ab") as log:
            release = subprocess.Popen([program], env=env, stdout=log, stderr=log)
        try:
            wait_until(lambda: web_processes_under(release.pid) or release.poll() is not None,
                       what="the application's page")
            self.assertIsNone(release.poll(), "the application ended")
            yield release
        finally:
            release.terminate()
            release.wait(60)


class Inspector(ReleaseTest):
    def test_only_the_test_build_serves_the_remote_inspector(self):
        # WebKit serves the one the session names: an HTTP page of targets, or
        # its own protocol.
        for variable in ["WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER"]:
            with self.subTest(variable):
                port = free_port()
                env = {variable: f"127.0.0.1:{port}"}
                # The test build keeps the variable (WebDriver drives it that
                # way), so an inspector is there to be seen.
                app = self.start(env=env)
                wait_until(lambda: listening(port), what="the test build's inspector")
                if variable == "WEBKIT_INSPECTOR_HTTP_SERVER":
                    status, page = inspector_reply(port)
                    self.assertEqual(status, 200)
                    self.assertIn("Inspectable targets", page)
                app.close()
                wait_until(lambda: not listening(port), what="the test build's inspector to go")

                # The application with the same variable: its page is up and
                # nothing answers there.
                with self.release_running(dict(os.environ, **env)):
                    end = time.monotonic() + 2
                    while time.monotonic() < end:
                        self.assertFalse(listening(port))
                        time.sleep(0.2)


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return f.read().split(b"\0")


class Allocator(ReleaseTest):
    def installed(self):
        """The launcher and the program laid out as they are installed:
        bin/zilvane-node, lib/zilvane-node/zilvane-node."""
        root = os.path.join(self.workdir, "usr")
        os.makedirs(os.path.join(root, "bin"))
        os.makedirs(os.path.join(root, "lib", "zilvane-node"))
        launcher = os.path.join(root, "bin", "zilvane-node")
        shutil.copy(LAUNCHER, launcher)
        os.symlink(RELEASE, os.path.join(root, "lib", "zilvane-node", "zilvane-node"))
        return launcher

    def starts(self, log, pid):
        """How often the program file was started as process `pid`."""
        with open(log) as f:
            lines = [line.split(" ", 1) for line in f.read().splitlines()]
        return sum(1 for p, exe in lines if int(p) == pid and exe == os.path.realpath(RELEASE))

    def test_every_process_runs_on_the_c_librarys_allocator(self):
        # WebKit reads the switch as its libraries load, before main. The
        # launcher sets it, so the program starts once; the program file
        # started by itself starts itself once more with it set, as the
        # same process. The web processes take it from there.
        log = os.path.join(self.workdir, "starts")
        env = {k: v for k, v in os.environ.items() if k != "Malloc"}
        env.update(LD_PRELOAD=PROBE, ZILVANE_PROBE_STARTS=log,
                   ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        for name, program, starts in [("launcher", self.installed(), 1), ("program file", RELEASE, 2)]:
            with self.subTest(name):
                with self.release_running(env, program) as release:
                    self.assertIn(b"Malloc=1", environment_of(release.pid))
                    for web in web_processes_under(release.pid):
                        self.assertIn(b"Malloc=1", environment_of(web))
                        # The restart's mark stays with the restart.
                        self.assertNotIn(b"ZILVANE_ALLOCATOR_RESTARTED=1", environment_of(web))
                    self.assertEqual(self.starts(log, release.pid), starts)

    def test_without_the_switch_the_application_starts_once_and_runs_on(self):
        # An environment that cannot take the switch: the program goes on
        # as it is instead of starting itself over and over.
        log = os.path.join(self.workdir, "starts")
        env = {k: v for k, v in os.environ.items() if k != "Malloc"}
        env.update(LD_PRELOAD=PROBE, ZILVANE_PROBE_STARTS=log, ZILVANE_PROBE_FAIL_SETENV="1",
                   ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        with self.release_running(env) as release:
            time.sleep(1)
            self.assertIsNone(release.poll())
            self.assertEqual(self.starts(log, release.pid), 1)
            self.assertNotIn(b"Malloc=1", environment_of(release.pid))
        with open(os.path.join(self.workdir, "release.log"), "rb") as f:
            self.assertIn(b"WebKit keeps its own allocator: the environment could not be set", f.read())


if __name__ == "__main__":
    unittest.main()
