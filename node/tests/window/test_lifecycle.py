"""The application's life: the daemon as side program, second starts and
links, the tray menu over the session bus, and the clean-up at exit."""
import base64
import json
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from gi.repository import Gio, GLib

from printer import printing_app, set_printing
from support import APP, DAEMON, LIMIT, AppTest, processes_running, wait_until

SIDE_DAEMON = os.path.join(os.path.dirname(APP), "binaries", "zilvane-daemon")
RELEASE = os.environ["ZILVANE_NODE_BIN"]  # the application as it ships


def child_events(app, channel):
    return [e["payload"] for e in app.events()
            if e["name"] == "plugin:shell|child" and e["payload"]["channel"] == channel]


class SideProgram(AppTest):
    def spawn_daemon(self, app, channel="daemon"):
        self.assertEqual(app.call("plugin:event|listen", {"event": "plugin:shell|child"})["ok"] > 0, True)
        config = app.call("plugin:path|resolve_directory", {"directory": "AppConfig"})["ok"] + "/config.toml"
        reply = app.call("plugin:shell|spawn",
                         {"program": "binaries/zilvane-daemon", "args": ["--config", config], "channel": channel})
        self.assertIn("ok", reply, reply)
        return reply["ok"]["pid"], config

    def test_daemon_runs_with_the_shared_configuration_and_reports_its_lines(self):
        app = self.start()
        pid, config = self.spawn_daemon(app)
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1], [os.path.realpath(SIDE_DAEMON).encode(), b"--config",
                                                         config.encode()])
        seen = []
        wait_until(lambda: seen.extend(child_events(app, "daemon")) or
                   any(e["kind"] == "stdout" for e in seen), what="a line of the daemon")
        line = next(e for e in seen if e["kind"] == "stdout")
        self.assertEqual(line["pid"], pid)
        self.assertTrue(line["data"].endswith("\n"))

        # Only a child of this page may be killed, and the page learns of its end.
        self.assertEqual(app.call("plugin:shell|kill", {"pid": pid}), {"ok": None})
        wait_until(lambda: seen.extend(child_events(app, "daemon")) or
                   any(e["kind"] == "terminated" for e in seen), what="the end of the daemon")
        end = next(e for e in seen if e["kind"] == "terminated")
        self.assertEqual(end["data"], {"code": None, "signal": 9})
        self.assertEqual(processes_running(SIDE_DAEMON), [])
        reply = app.call("plugin:shell|kill", {"pid": pid})
        self.assertTrue(reply["error"].startswith("Operation plugin:shell|kill not allowed"), reply)

    def test_exit_ends_the_daemon_whoever_started_it(self):
        for how in ["SIGTERM", "SIGINT", "close"]:
            with self.subTest(how=how):
                app = self.start()
                self.spawn_daemon(app)
                # One more, started by hand from the packaged program file.
                by_hand = subprocess.Popen([SIDE_DAEMON, "--config", os.path.join(self.workdir, "none.toml")],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_until(lambda: len(processes_running(SIDE_DAEMON)) == 2, what="two daemons")
                if how == "close":
                    app.hook({"op": "close"})
                    code = app.proc.wait(LIMIT)
                else:
                    code = app.terminate(getattr(signal, how))
                self.assertEqual(code, 0)
                by_hand.wait(LIMIT)
                self.assertEqual(processes_running(SIDE_DAEMON), [])

    def test_a_stranger_of_the_same_name_is_left_alone(self):
        # The daemon the build made, under the same name elsewhere.
        stranger = subprocess.Popen([DAEMON, "--config", os.path.join(self.workdir, "none.toml")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            app = self.start()
            self.assertEqual(app.terminate(), 0)
            time.sleep(0.2)
            self.assertIsNone(stranger.poll())
        finally:
            stranger.kill()
            stranger.wait()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


class PageEvents(AppTest):
    """What a side program prints, as the page gets it, with a stand-in
    daemon that prints what a case asks."""

    def setUp(self):
        super().setUp()
        self.install = os.path.join(self.workdir, "install")
        self.program = printing_app(self.install)
        asan = os.environ.get("ASAN_OPTIONS", "")
        # A sanitizer build holds freed memory back for a while; held small,
        # what the window grows by is what it keeps.
        self.env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=16"}

    def spawn(self, app, channel="child-1", listen=True):
        if listen:
            self.assertGreater(app.call("plugin:event|listen", {"event": "plugin:shell|child"})["ok"], 0)
        config = app.call("plugin:path|resolve_directory", {"directory": "AppConfig"})["ok"] + "/config.toml"
        reply = app.call("plugin:shell|spawn",
                         {"program": "binaries/zilvane-daemon", "args": ["--config", config], "channel": channel})
        self.assertIn("ok", reply, reply)
        pid = reply["ok"]["pid"]
        self.addCleanup(lambda: subprocess.run(["kill", "-9", str(pid)], stderr=subprocess.DEVNULL))
        return pid

    def until_end(self, app, pid, limit=LIMIT):
        """The events of the page's children until `pid` has ended."""
        seen = []
        wait_until(lambda: seen.extend(e["payload"] for e in app.events() if e["name"] == "plugin:shell|child") or
                   any(e["pid"] == pid and e["kind"] == "terminated" for e in seen),
                   what=f"the end of {pid}", limit=limit)
        return seen

    def test_the_window_keeps_nothing_of_the_lines_it_delivered(self):
        app = self.start(program=self.program, env=self.env)
        ui = app.proc.pid
        # Lines of 64 KiB of 0x01, escaped six times over on their way.
        set_printing(self.install, 40, 65536, rate=40, byte=1)
        self.until_end(app, self.spawn(app))
        time.sleep(1)
        before = rss_kib(ui)
        # Rounds until enough lines have reached the page to tell: on a busy
        # machine the page takes fewer, and the shell leaves the rest out.
        delivered = 0
        end = time.monotonic() + 4 * LIMIT
        while delivered < 200:
            self.assertLess(time.monotonic(), end, f"only {delivered} lines reached the page")
            set_printing(self.install, 50, 65536, rate=25, byte=1)
            seen = self.until_end(app, self.spawn(app))
            delivered += sum(e["kind"] == "stdout" for e in seen)
        time.sleep(1)
        grown = (rss_kib(ui) - before) / 1024
        # Kept, each line would hold some 390 KB: 75 MiB for these.
        self.assertLess(grown, 48, f"the window grew by {grown:.0f} MiB over {delivered} lines delivered")

    def test_lines_left_out_are_said_where_they_were(self):
        app = self.start(program=self.program, env=self.env)
        lines = 1500
        set_printing(self.install, lines, 20)
        # The page listens only once the program has ended.
        pid = self.spawn(app, listen=False)
        wait_until(lambda: not os.path.exists(f"/proc/{pid}"), what="the printer to end")
        time.sleep(0.5)
        self.assertGreater(app.call("plugin:event|listen", {"event": "plugin:shell|child"})["ok"], 0)
        seen = self.until_end(app, pid)
        self.assertEqual(seen[0]["kind"], "left-out", seen[0])
        left_out = seen[0]["data"]
        self.assertGreater(left_out, 0)
        self.assertEqual([e["data"].split(" ")[0] for e in seen[1:-1]], [str(i) for i in range(left_out, lines)])
        self.assertEqual(seen[-1]["kind"], "terminated")

    def test_a_new_page_neither_hears_nor_ends_an_earlier_pages_program(self):
        app = self.start(program=self.program, env=self.env)
        set_printing(self.install, 400, 2000, rate=40)
        old = self.spawn(app)
        wait_until(lambda: any(e["name"] == "plugin:shell|child" for e in app.events()), what="a line")
        app.eval("window.__before_reload = true; location.reload()")
        wait_until(lambda: app.eval("return !window.__before_reload"), what="the reload")
        app.wait_loaded()
        app.events()
        reply = app.call("plugin:shell|kill", {"pid": old})
        self.assertTrue(reply.get("error", "").startswith("Operation plugin:shell|kill not allowed"), reply)
        # The new page's child on the same channel, while the old one prints on.
        set_printing(self.install, 5, 100)
        new = self.spawn(app)
        seen = self.until_end(app, new)
        time.sleep(0.5)
        seen += [e["payload"] for e in app.events() if e["name"] == "plugin:shell|child"]
        self.assertEqual({e["pid"] for e in seen}, {new}, [e for e in seen if e["pid"] != new][:3])
        self.assertTrue(os.path.exists(f"/proc/{old}"), "the earlier page's program was ended")


class EarlyExit(AppTest):
    def test_a_refused_command_line_ends_without_a_crash_and_leaves_the_daemon_alone(self):
        # A daemon the owner started by hand from the packaged program file.
        by_hand = subprocess.Popen([SIDE_DAEMON, "--config", os.path.join(self.workdir, "none.toml")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(by_hand.wait)
        self.addCleanup(by_hand.kill)
        wait_until(lambda: processes_running(SIDE_DAEMON), what="the daemon")
        for program in [RELEASE, APP]:
            with self.subTest(program=os.path.basename(program)):
                done = subprocess.run([program, "--gapplication-service", "x"], timeout=LIMIT, capture_output=True)
                self.assertGreaterEqual(done.returncode, 0, f"ended by signal {-done.returncode}: {done.stderr}")
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(b"GApplication service mode takes no arguments.", done.stderr)
                self.assertIsNone(by_hand.poll())


class SecondStart(AppTest):
    def second(self, *args):
        app = self.apps[0]
        env = dict(app.env)
        env.pop("ZILVANE_TEST_HOOK")
        return subprocess.run([APP, *args], env=env, timeout=LIMIT, capture_output=True)

    def test_links_reach_the_page_and_the_window_comes_forward(self):
        app = self.start()
        wait_until(lambda: app.eval("return true"))
        app.events()
        app.hook({"op": "iconify"})
        wait_until(lambda: app.window()["iconified"], what="the window to be minimized")

        done = self.second("zilvane://auth/callback?code=x", "ZILVANE://no", "zilvane:no", "zilvane://")
        self.assertEqual(done.returncode, 0, done.stderr)
        events = wait_until(lambda: [e for e in app.events() if e["name"] == "single-instance-url"],
                            what="the link event")
        self.assertEqual(events, [{"name": "single-instance-url", "delivered": True,
                                   "payload": ["zilvane://auth/callback?code=x", "zilvane://"]}])
        wait_until(lambda: not app.window()["iconified"], what="the window to be restored")
        self.assertTrue(app.window()["visible"])

        # A plain second start raises a hidden window and says nothing.
        app.hook({"op": "hide"})
        wait_until(lambda: not app.window()["visible"])
        self.assertEqual(self.second().returncode, 0)
        wait_until(lambda: app.window()["visible"], what="the window to show")
        time.sleep(0.3)
        self.assertEqual([e for e in app.events() if e["name"] == "single-instance-url"], [])
        self.assertIsNone(app.proc.poll())

    def test_a_link_that_starts_the_application_is_not_handed_over(self):
        app = self.start(args=["zilvane://auth/callback?code=first"])
        app.eval("await new Promise(r => setTimeout(r, 500))")
        self.assertEqual([e for e in app.events() if "zilvane://" in json.dumps(e["payload"])], [])


class Tray(AppTest):
    """The tray menu as a tray host sees it: exported on the session bus."""

    def menu(self):
        bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        # The indicator registers its item under the application's own connection.
        owner = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetNameOwner", GLib.Variant("(s)", ("network.zilvane.node",)),
                              GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1).unpack()[0]

        def paths(path):
            xml = bus.call_sync(owner, path, "org.freedesktop.DBus.Introspectable", "Introspect", None,
                                GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1).unpack()[0]
            node = Gio.DBusNodeInfo.new_for_xml(xml)
            found = [path] if any(i.name == "com.canonical.dbusmenu" for i in node.interfaces) else []
            for child in node.nodes:
                found += paths(path.rstrip("/") + "/" + child.path)
            return found

        menu_path = wait_until(lambda: paths("/"), what="the exported menu")[0]
        layout = bus.call_sync(owner, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, -1).unpack()
        items = [(child[0], child[1].get("label")) for child in layout[1][2]]
        return bus, owner, menu_path, items

    def click(self, bus, owner, path, item):
        bus.call_sync(owner, path, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("s", ""), 0)),
                      None, Gio.DBusCallFlags.NONE, -1)

    def test_menu_show_and_quit(self):
        app = self.start()
        bus, owner, path, items = self.menu()
        self.assertEqual([label for _, label in items], ["Show Window", "Quit"])
        show, quit_ = items[0][0], items[1][0]

        app.hook({"op": "hide"})
        wait_until(lambda: not app.window()["visible"])
        self.click(bus, owner, path, show)
        wait_until(lambda: app.window()["visible"], what="Show Window")
        app.hook({"op": "tray", "id": "nothing"})  # an unknown item does nothing
        self.assertIsNone(app.proc.poll())
        self.assertTrue(app.window()["visible"])

        pid = SideProgram.spawn_daemon(self, app)[0]
        self.click(bus, owner, path, quit_)
        self.assertEqual(app.proc.wait(LIMIT), 0)
        self.assertFalse(os.path.exists(f"/proc/{pid}") and processes_running(SIDE_DAEMON))


class SilentServer:
    """A stand-in backend that takes every connection and never says a word."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.origin = f"https://127.0.0.1:{self.sock.getsockname()[1]}"
        self.held = []
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


# How long the page's check of a key waits for a server that says nothing:
# the HTTP client's limit. The installer's download waits longer still.
CALL_LIMIT = 10.0


def partners_from(silent, path, **more):
    """Writes partner settings (for ZILVANE_TEST_PARTNER_SETTINGS) to `path`
    under which the partner browser's installer comes from `silent` (a
    download with no total time limit), checked against a key; `more` adds
    settings. Returns `path`."""
    folder = os.path.dirname(path)
    key = base64.b64encode(b"Ed" + bytes(range(8)) + bytes(range(32, 64))).decode()
    with open(path, "w") as f:
        json.dump({"olostep_installer_url": silent.origin + "/setup.exe", "olostep_signing_key": key,
                   "olostep_updater": os.path.join(folder, "browser", "Update"),
                   "olostep_install_folder": os.path.join(folder, "install"), **more}, f)
    return path


def calls_waiting_on(app, silent):
    """The page checks a key against `silent` and installs the partner
    browser from it; returns once both calls wait there."""
    held = len(silent.held)
    app.eval("const z = window.__gate;"
             f"z.postMessage(JSON.stringify({{cmd: 'check_auth', args: {{apiUrl: {json.dumps(silent.origin)}, apiKey: 'k'}}}}))"
             ".catch(() => {});"
             "z.postMessage('{\"cmd\": \"install_olostep\"}').catch(() => {});"
             "return true")
    wait_until(lambda: len(silent.held) >= held + 2, what="both calls to reach the silent server")


def hook_left(app, inode):
    """Whether the program that bound the test hook (its file's `inode`) has
    left it: a program that runs anew binds the hook afresh; until then
    nothing listens there."""
    try:
        if os.stat(app.hook_path).st_ino != inode:
            return True
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(app.hook_path)
        return False
    except (ConnectionRefusedError, FileNotFoundError):
        return True


class QuitWithCallsInFlight(AppTest):
    """However the application is asked to end, it is gone at once, with
    exit code 0, though calls of the page still wait on a server that never
    answers: it does not wait for them. The daemon it runs ends with it.
    (node/bench/quit.sh measures how soon it is gone.)"""

    def busy_app(self):
        silent = SilentServer()
        self.addCleanup(silent.close)
        settings = partners_from(silent, os.path.join(self.workdir, f"partners-{len(self.apps)}.json"))
        app = self.start(env={"ZILVANE_TEST_PARTNER_SETTINGS": settings})
        daemon = SideProgram.spawn_daemon(self, app)[0]
        calls_waiting_on(app, silent)
        return app, daemon

    def test_quit_close_and_sigterm_end_the_application_at_once(self):
        def tray_quit(app):
            bus, owner, path, items = Tray.menu(self)
            Tray.click(self, bus, owner, path, dict((label, item) for item, label in items)["Quit"])

        ways = {"SIGTERM": lambda app: app.proc.send_signal(signal.SIGTERM),
                "tray Quit": tray_quit,
                "window close": lambda app: app.hook({"op": "close"})}
        for how, end in ways.items():
            with self.subTest(how=how):
                app, daemon = self.busy_app()
                start = time.monotonic()
                end(app)
                code = app.proc.wait(LIMIT)
                took = time.monotonic() - start
                self.assertEqual(code, 0, app.log_text())
                self.assertLess(took, CALL_LIMIT / 2)
                self.assertFalse(os.path.exists(f"/proc/{daemon}") and processes_running(SIDE_DAEMON))

    def test_the_restart_after_an_update_leaves_at_once(self):
        app, daemon = self.busy_app()
        hook = os.stat(app.hook_path).st_ino
        start = time.monotonic()
        try:
            app.eval("window.__gate.postMessage('{\"cmd\": \"plugin:process|restart\"}')"
                     ".catch(() => {}); return true")
        except ValueError:
            pass  # the program may go before the hook answers
        wait_until(lambda: hook_left(app, hook), limit=LIMIT, what="the program to start again")
        self.assertLess(time.monotonic() - start, CALL_LIMIT / 2)
        self.assertIsNone(app.proc.poll())
        app.wait_loaded()
        self.assertFalse(os.path.exists(f"/proc/{daemon}") and processes_running(SIDE_DAEMON))


if __name__ == "__main__":
    unittest.main()
