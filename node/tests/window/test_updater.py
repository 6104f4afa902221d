"""Updates in the real window: a local HTTPS feed, a key pair made for the
test, and an installation of the test build that the user owns."""
import base64
import functools
import gzip
import http.server
import io
import json
import os
import shutil
import subprocess
import tarfile
import threading
import time
import unittest

from rig import reload
from support import APP, AppTest, HttpsServer, wait_until

PROGRAM = os.path.basename(APP)


def run(*cmd, cwd=None):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Feed(HttpsServer):
    """The update feed and its downloads, served from `root` over HTTPS;
    `handler` may answer more than the files (a request handler class that
    serves a folder, as SimpleHTTPRequestHandler does)."""

    def __init__(self, folder, handler=http.server.SimpleHTTPRequestHandler):
        self.root = os.path.join(folder, "www")
        os.makedirs(os.path.join(self.root, "downloads"))
        quiet = type("Quiet", (handler,), {"log_message": lambda *a: None})
        super().__init__(folder, functools.partial(quiet, directory=self.root))

    def publish(self, version, package, signature):
        with open(os.path.join(self.root, "downloads", "app.tar.gz"), "wb") as f:
            f.write(package)
        feed = {"version": version, "notes": "Better scans", "pub_date": "2026-12-01T10:00:00Z",
                "platforms": {"linux-x86_64": {"url": self.origin + "/downloads/app.tar.gz",
                                               "signature": signature}}}
        with open(os.path.join(self.root, "downloads", "latest.json"), "w") as f:
            json.dump(feed, f)


class UpdateRig:
    """A feed, a key pair made for the test, and an installation of the test
    build (version 0.3.3) that the user owns."""

    def __init__(self, folder, handler=http.server.SimpleHTTPRequestHandler):
        self.feed = Feed(folder, handler)
        keys = os.path.join(folder, "keys")
        os.makedirs(keys)
        run("minisign", "-G", "-W", "-p", "k.pub", "-s", "k.key", cwd=keys)
        self.keys = keys
        with open(os.path.join(keys, "k.pub"), "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()
        # An installation of the user's own: the program in a folder of its own.
        self.install = os.path.join(folder, "install", "zilvane-node")
        os.makedirs(self.install)
        self.program = os.path.join(self.install, PROGRAM)
        shutil.copy2(APP, self.program)
        with open(os.path.join(self.install, "VERSION"), "w") as f:
            f.write("0.3.3\n")

    def close(self):
        self.feed.close()

    def env(self):
        """What the installed application runs with: the feed as its service
        origin, the test key as the updater's key."""
        return {"ZILVANE_TEST_SERVICE_ORIGIN": self.feed.origin,
                "ZILVANE_TEST_UPDATER_PUBKEY": self.pubkey,
                "CURL_CA_BUNDLE": self.feed.ca}

    def package(self):
        """The same bytes whenever it is made: no time in the gzip header,
        and entries with time 0 and no owner."""
        def fixed(info):
            info.mtime, info.uid, info.gid, info.uname, info.gname = 0, 0, 0, "", ""
            return info

        data = io.BytesIO()
        with gzip.GzipFile(fileobj=data, mode="wb", mtime=0) as gz, tarfile.open(fileobj=gz, mode="w") as tar:
            tar.add(APP, arcname=PROGRAM, filter=fixed)
            info = tarfile.TarInfo("VERSION")
            body = b"0.4.0\n"
            info.size = len(body)
            tar.addfile(fixed(info), io.BytesIO(body))
        return data.getvalue()

    def sign(self, payload, release="version:0.4.0 platform:linux-x86_64"):
        """The signature as the feed carries it; `release` is its trusted comment."""
        path = os.path.join(self.keys, "payload")
        with open(path, "wb") as f:
            f.write(payload)
        run("minisign", "-S", "-s", "k.key", "-m", "payload", "-x", "payload.sig", "-t", release, cwd=self.keys)
        with open(path + ".sig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    def publish_signed(self, tampered=False):
        """Publishes 0.4.0; a tampered package has one bit changed after signing."""
        package = bytearray(self.package())
        signature = self.sign(bytes(package))
        if tampered:
            package[len(package) // 2] ^= 1
        self.feed.publish("0.4.0", bytes(package), signature)
        return bytes(package)

    def version_file(self):
        with open(os.path.join(self.install, "VERSION")) as f:
            return f.read().strip()


def runs_installed_program(app, rig):
    """Whether the application's process runs the installed program file as it is now."""
    try:
        exe = os.readlink(f"/proc/{app.proc.pid}/exe")
        return not exe.endswith("(deleted)") and \
            os.stat(f"/proc/{app.proc.pid}/exe").st_ino == os.stat(rig.program).st_ino
    except OSError:
        return False


def worker_threads(app):
    """The shell's threads of update checks (and installs) not yet joined, as the shell holds them: one
    that has ended but was never joined still counts, which the process's task list would not show."""
    return app.hook({"op": "workers"})["threads"]


def window_back(app):
    try:
        return app.window().get("exists")
    except (OSError, ValueError):
        return False


class Updater(AppTest):
    def setUp(self):
        super().setUp()
        self.rig = UpdateRig(self.workdir)
        self.feed = self.rig.feed

    def tearDown(self):
        super().tearDown()
        self.rig.close()

    def start_installed(self):
        return self.start(program=self.rig.program, env=self.rig.env())

    def test_a_signed_package_installs_and_the_application_starts_again(self):
        package = self.rig.publish_signed()
        app = self.start_installed()
        self.assertEqual(app.call("plugin:updater|check"),
                         {"ok": {"version": "0.4.0", "currentVersion": "0.3.3", "date": "2026-12-01T10:00:00Z",
                                 "body": "Better scans"}})
        app.call("plugin:event|listen", {"event": "plugin:updater|progress"})
        self.assertEqual(app.call("plugin:updater|download_and_install", {"channel": "u1"}), {"ok": None})
        progress = [e["payload"] for e in app.events() if e["name"] == "plugin:updater|progress"]
        self.assertEqual(progress[0], {"channel": "u1", "event": "Started", "data": {"contentLength": len(package)}})
        self.assertEqual(progress[-1], {"channel": "u1", "event": "Finished", "data": {}})
        self.assertEqual(sum(p["data"]["chunkLength"] for p in progress[1:-1]), len(package))
        self.assertEqual(self.rig.version_file(), "0.4.0")

        old_exe = os.readlink(f"/proc/{app.proc.pid}/exe")
        self.assertTrue(old_exe.endswith("(deleted)"), old_exe)
        try:
            app.eval("window.__gate.postMessage('{\"cmd\": \"plugin:process|restart\"}'); "
                     "return true;")
        except (OSError, ValueError):
            pass  # the application may go before it answers
        # The same process runs the new program file, with a new window.
        wait_until(lambda: runs_installed_program(app, self.rig), what="the application to start again")
        wait_until(lambda: window_back(app), what="the new window")
        app.wait_loaded()
        self.assertEqual(app.window()["title"], "Zilvane Node")

    def test_a_tampered_package_is_refused(self):
        self.rig.publish_signed(tampered=True)
        app = self.start_installed()
        self.assertIn("ok", app.call("plugin:updater|check"))
        self.assertEqual(app.call("plugin:updater|download_and_install", {"channel": "u1"}),
                         {"error": "the update was refused: the signature does not match the file"})
        self.assertEqual(self.rig.version_file(), "0.3.3")
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.rig.install))), ["zilvane-node"])

    def test_an_installation_the_user_does_not_own_is_left_to_the_package_manager(self):
        self.rig.publish_signed()
        if os.geteuid() == 0:
            os.chown(self.rig.install, 12345, 12345)
        else:
            # Without root, a folder below one the user cannot write stands in.
            os.chmod(os.path.dirname(self.rig.install), 0o555)
            self.addCleanup(os.chmod, os.path.dirname(self.rig.install), 0o755)
        app = self.start_installed()
        # The check tells the page, which then offers no install.
        self.assertEqual(app.call("plugin:updater|check"),
                         {"ok": {"version": "0.4.0", "currentVersion": "0.3.3", "date": "2026-12-01T10:00:00Z",
                                 "body": "Better scans", "packageManaged": True}})
        self.assertEqual(app.call("plugin:updater|download_and_install", {"channel": "u1"}),
                         {"error": "This installation belongs to the system; update it with the system's package "
                                   "manager"})
        self.assertEqual(self.rig.version_file(), "0.3.3")

    def test_install_needs_a_check_first_and_a_feed_over_https(self):
        app = self.start_installed()
        self.assertEqual(app.call("plugin:updater|download_and_install", {"channel": "u1"}),
                         {"error": "there is no update to install; check for updates first"})
        self.feed.publish("0.3.3", b"", "")
        self.assertEqual(app.call("plugin:updater|check"), {"ok": None})

    def start_with_held_feed(self, hold_every_request):
        """The window with a feed that answers a request (every one, or the
        first) only once `released` is set; `asked` lists the paths asked."""
        released = threading.Event()
        asked = []

        class Held(http.server.SimpleHTTPRequestHandler):
            def do_GET(self):
                asked.append(self.path)
                if hold_every_request or len(asked) == 1:
                    released.wait(60)
                super().do_GET()

        rig = UpdateRig(os.path.join(self.workdir, "held"), Held)
        self.addCleanup(rig.close)
        self.addCleanup(released.set)
        rig.publish_signed()
        return self.start(program=rig.program, env=rig.env()), asked, released

    def test_checks_made_meanwhile_wait_for_the_one_in_flight(self):
        # A feed that answers only once released: a check per call once held
        # a thread each, thousands of them.
        app, asked, released = self.start_with_held_feed(hold_every_request=True)
        self.assertEqual(worker_threads(app), 0)
        app.eval("window.__checks = Promise.all(Array.from({length: 60}, () => window.__gate"
                 ".postMessage('{\"cmd\": \"plugin:updater|check\"}').then((r) => JSON.parse(r).version,"
                 " (e) => e.message))); return true;")
        wait_until(lambda: asked, what="the feed to be asked")
        time.sleep(1)
        self.assertEqual(worker_threads(app), 1)
        released.set()
        answers = app.eval("return await window.__checks;")
        # Those in flight at once got the one check's answer, the others
        # were refused as any call over the bound is.
        self.assertEqual(set(answers), {"0.4.0", "too many calls in flight"}, answers)
        self.assertGreaterEqual(answers.count("0.4.0"), 8)
        self.assertEqual(asked, ["/downloads/latest.json"])
        # Once answered, a check asks the feed again, and its thread is
        # joined once it has ended.
        self.assertEqual(app.call("plugin:updater|check")["ok"]["version"], "0.4.0")
        self.assertEqual(len(asked), 2)
        wait_until(lambda: worker_threads(app) == 0, what="the check threads to be joined")

    def test_a_new_page_stops_the_check_of_the_page_that_went(self):
        app, asked, released = self.start_with_held_feed(hold_every_request=False)
        app.eval("window.__gate.postMessage('{\"cmd\": \"plugin:updater|check\"}')"
                 ".catch(() => {}); return true;")
        wait_until(lambda: asked, what="the feed to be asked")
        reload(app)
        # The new page's check is its own, answered while the old one's
        # request still hangs at the feed.
        self.assertEqual(app.call("plugin:updater|check")["ok"]["version"], "0.4.0")
        self.assertEqual(len(asked), 2)
        wait_until(lambda: worker_threads(app) == 0, what="the stopped check's thread to be joined")

    def start_with_held_package(self):
        """The window with a signed 0.4.0 whose first download sends 2 MiB
        and then holds the connection until `released` is set; later
        downloads come whole. `sending` is set once those bytes went."""
        released = threading.Event()
        sending = threading.Event()
        held = []

        class HeldPackage(http.server.SimpleHTTPRequestHandler):
            def do_GET(self):
                if not self.path.endswith("/app.tar.gz") or held:
                    return super().do_GET()
                held.append(self.path)
                with open(os.path.join(self.directory, "downloads", "app.tar.gz"), "rb") as f:
                    package = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/gzip")
                self.send_header("Content-Length", str(len(package)))
                self.end_headers()
                start = min(2 << 20, len(package) - 1)
                self.wfile.write(package[:start])
                self.wfile.flush()
                sending.set()
                released.wait(120)
                self.wfile.write(package[start:])

        rig = UpdateRig(os.path.join(self.workdir, "held-package"), HeldPackage)
        self.addCleanup(rig.close)
        self.addCleanup(released.set)
        rig.publish_signed()
        app = self.start(program=rig.program, env=rig.env())
        self.assertIn("ok", app.call("plugin:updater|check"))
        app.eval("window.__gate.postMessage(JSON.stringify({cmd: 'plugin:updater|download_and_install', "
                 "args: {channel: 'u1'}})).catch(() => {}); return true;")
        wait_until(sending.is_set, what="the download to start")
        return app, rig

    @staticmethod
    def package_files(rig):
        folder = os.path.dirname(rig.install)
        return sorted(n for n in os.listdir(folder) if n.startswith(".zilvane-node.package-"))

    def test_a_reload_stops_the_download_of_the_page_that_went(self):
        app, rig = self.start_with_held_package()
        wait_until(lambda: self.package_files(rig), what="the package file")
        self.assertEqual(worker_threads(app), 1)
        reload(app)
        # Its thread, its file and its place go at once, while the package
        # address still holds the connection.
        wait_until(lambda: worker_threads(app) == 0, limit=20, what="the stopped download's thread to end")
        self.assertEqual(self.package_files(rig), [])
        self.assertEqual(rig.version_file(), "0.3.3")
        # The new page's install is its own, not "an update is already being installed".
        self.assertIn("ok", app.call("plugin:updater|check"))
        self.assertEqual(app.call("plugin:updater|download_and_install", {"channel": "u2"}), {"ok": None})
        self.assertEqual(rig.version_file(), "0.4.0")

    def test_a_start_removes_the_packages_no_window_holds(self):
        downloading, rig = self.start_with_held_package()
        wait_until(lambda: self.package_files(rig), what="the package file")
        [live] = self.package_files(rig)
        # What a window killed while it downloaded left behind.
        left = os.path.join(os.path.dirname(rig.install), ".zilvane-node.package-Kq3x9Z")
        with open(left, "wb") as f:
            f.write(os.urandom(1 << 20))
        # Another window of the same installation, started as a primary
        # instance of its own (as in another session of the user).
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(bus.wait)
        self.addCleanup(bus.terminate)
        address = bus.stdout.readline().strip()
        self.assertTrue(address, "the second session's bus")
        self.start(program=rig.program, env={**rig.env(), "DBUS_SESSION_BUS_ADDRESS": address})
        self.assertEqual(self.package_files(rig), [live])
        # The first window's download goes on.
        self.assertEqual(worker_threads(downloading), 1)


if __name__ == "__main__":
    unittest.main()
