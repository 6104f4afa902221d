"""The daemon's port held by another user's program before any daemon runs.
The window, signed in with RTK corrections and network support on, sends
that program none of the owner's secrets, shows none of its figures as the
node's, says so on the dashboard and in Settings, and tells the owner's own
daemon everything once it has the port.

The window reads the kernel's socket tables as older kernels (Debian 12's
6.1 among them) print them: a connection its listener has not accepted yet
reads as root's there, so the accepted socket alone would vouch for any
listener.

The window also says when config.toml's bind is out of its reach, whether
nothing listens, the owner's daemon serves at the bind, or another user's
program holds the port.

The suite runs in a network namespace of its own (own_network.sh), so that
8420 is free for the other user's program whatever else runs here."""
import ctypes
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

from rig import NodeTest, dongle, reload, small_plan_config
from support import DAEMON, wait_until
from test_settings import listening, vpn_health

CASTER_PASSWORD = "zpass-4b1e9c"
HELD = "Port 8420 is held by another user's program (uid 65534, user nobody)"
# What the owner can do about it.
FREE_IT = "To free the port, find that program with ss -ltnp 'sport = :8420'"
NOT_SENT = HELD + "; the daemon's settings were not sent"

# Another user's program that answers every request like a daemon that has
# just started, and prints each request it gets as a line of JSON.
IMPOSTER = r"""
import http.server, json, sys, threading
printing = threading.Lock()
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        line = json.dumps({"method": self.command, "path": self.path, "headers": str(self.headers), "body": body})
        with printing:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        if self.path.startswith("/rtk/status"):
            answer = {"enabled": True, "connected": True, "provider": "Stranger Caster", "messages_received": 99999,
                      "last_correction": None}
        elif self.path.startswith("/gps/status"):
            answer = {"detected": True, "port": "/dev/ttyACM9", "device_name": "Stranger GNSS", "fix_quality": 4,
                      "fix_type": "RTK Fixed", "satellites": 30, "accuracy_history": []}
        else:
            answer = {"version": "0.3.3", "node_id": "imposter", "uptime_secs": 0, "scanning_enabled": True,
                      "sdr_connected": True, "config_error": None, "auth_error": None, "rtk_enabled": True,
                      "rtk_connected": True}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = do_OPTIONS = answer
http.server.ThreadingHTTPServer(("127.0.0.1", 8420), Handler).serve_forever()
"""


class Imposter:
    def __init__(self):
        self.seen = []
        self.child = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                       sys.executable, "-c", IMPOSTER], stdout=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_until(lambda: listening(8420) or self.child.poll() is not None, what="the other user's program")
        assert self.child.poll() is None, "the other user's program did not start"

    def _read(self):
        for line in self.child.stdout:
            self.seen.append(json.loads(line))

    def stop(self):
        if self.child.poll() is None:
            self.child.kill()
        self.child.wait()
        self.reader.join()


@unittest.skipUnless(os.geteuid() == 0, "needs root, to run a program as another user")
class PortHeldByAnotherUser(NodeTest):
    KEY = "zk_live_owner_9d2f"

    def test_nothing_of_the_owners_reaches_it_and_the_owners_daemon_gets_everything_afterwards(self):
        imposter = Imposter()
        self.addCleanup(imposter.stop)
        health_port, _ = vpn_health(self)
        partners = os.path.join(self.workdir, "partners.json")
        with open(partners, "w") as f:
            json.dump({"myst_healthcheck_url": f"http://127.0.0.1:{health_port}/healthcheck",
                       "accepted_sockets_read_as_root": True}, f)
        config = small_plan_config(self.backend, self.KEY)
        app, page = self.open_window(key=self.KEY, config=config, env={"ZILVANE_TEST_PARTNER_SETTINGS": partners})
        # Both switches on, as the owner left them in an earlier run.
        for cmd, args in [("set_rtk_config", {"config": {"caster_url": "127.0.0.1", "port": 2101, "mountpoint": "ZMNT",
                                                         "username": "zuser", "password": CASTER_PASSWORD}}),
                          ("set_rtk_enabled", {"enabled": True}), ("set_network_support", {"enabled": True})]:
            self.assertEqual(app.call(cmd, args), {"ok": None}, cmd)
        app.eval("window.__before_reload = true; location.reload()")
        wait_until(lambda: app.eval("return !window.__before_reload"), what="the reload")
        app.wait_loaded()

        page.wait_text("Daemon port taken")
        page.wait_text(HELD)
        page.wait_text(FREE_IT)
        page.shot("port-held-dashboard")
        page.click("Settings", "nav a")
        page.wait_path("/settings")
        page.wait_text(HELD)
        page.wait_text(FREE_IT)
        # The caster test would carry the password: it is not sent either.
        page.click("Test Connection")
        wait_until(lambda: page.run("return document.querySelector('section[aria-label=\"RTK Provider\"]')"
                                    f".innerText.includes({json.dumps(NOT_SENT)})"), what="the test's refusal")
        # Its made-up figures are never shown as the node's.
        for figure in ("99,999", "Stranger GNSS", "Stranger Caster"):
            self.assertNotIn(figure, page.text())
        page.shot("port-held-settings")
        # Several status polls, each of which once counted it as a daemon
        # that had just come up and was told the switches.
        app.eval("await new Promise(r => setTimeout(r, 10000))")

        for request in imposter.seen:
            for secret in (CASTER_PASSWORD, self.KEY):
                self.assertNotIn(secret, request["headers"] + request["body"], request)
        self.assertEqual([r for r in imposter.seen if r["method"] != "GET"], [])

        # The program goes; the owner's daemon takes the port and is told both switches.
        imposter.stop()
        self.start_daemon()

        def switched_on():
            status = self.daemon_status()
            return status and status["rtk_enabled"] and status["network_support_enabled"]

        wait_until(switched_on, limit=20, what="the owner's daemon to have both switches on")
        # The caster test's refusal stays until the RTK poll hears the owner's daemon.
        wait_until(lambda: HELD not in page.text(), limit=20, what="the notices to go")
        page.click("Dashboard", "nav a")
        page.wait_path("/")
        page.wait_text("SIGNAL ACTIVITY")
        self.assertNotIn("Daemon port taken", page.text())


# /etc/hosts as stock desktops have it, and as some have it: localhost
# standing for ::1 alone.
HOSTS = "127.0.0.1 localhost\n::1 localhost\n"
ONLY_V6_LOCALHOST = "::1 localhost\n"
# A name with 127.0.0.1 among its addresses (192.0.2.7 is no address of
# this machine: the daemon serves on the others).
NAMES = "::1 both.test\n192.0.2.7 both.test\n127.0.0.1 both.test\n"
WORD = "config.toml sets the daemon's status_bind to "

# config.toml's bind, the hosts file the window and the daemon read, whether
# the window reaches a daemon serving there, and where such a daemon answers
# (None: where the window looks).
BINDS = [
    ("[::1]:8420", HOSTS, False, "http://[::1]:8420"),
    ("127.0.0.1:8420", HOSTS, True, None),
    ("localhost:8420", ONLY_V6_LOCALHOST, False, "http://[::1]:8420"),
    ("both.test:8420", HOSTS + NAMES, True, None),
    ("127.0.0.1:8421", HOSTS, False, "http://127.0.0.1:8421"),
    ("[::ffff:127.0.0.1]:8420", HOSTS, True, None),
    ("127.0.0.2:8420", HOSTS, False, "http://127.0.0.2:8420"),
    ("[::]:8420", HOSTS, True, None),
    ("LOCALHOST:8420", HOSTS, True, None),
    ("127.0.0.1:08420", HOSTS, True, None),
    ("[::ffff:0.0.0.0]:8420", HOSTS, True, None),
]
# How long a row may take to show: a few of the window's status polls, and
# a daemon's start.
ROW_LIMIT = 30


def own_hosts_file(path):
    """This process, and the programs it starts from now on, read `path` as
    /etc/hosts: in a mount namespace of their own."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        raise unittest.SkipTest(f"no mount namespace of its own: {os.strerror(ctypes.get_errno())}")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    with open(path, "w") as f:
        f.write(HOSTS)
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)


def answers(url):
    try:
        with urllib.request.urlopen(url + "/status", timeout=5) as r:
            return r.status == 200
    except OSError:
        return False


@unittest.skipUnless(os.geteuid() == 0, "needs root, to run a program as another user and to mount a hosts file")
class BindInReach(NodeTest):
    KEY = "zk_live_owner_5e1f"

    def setUp(self):
        super().setUp()
        self.hosts = os.path.join(self.workdir, "hosts")
        own_hosts_file(self.hosts)
        self.addCleanup(subprocess.run, ["umount", "/etc/hosts"])
        self.starts = 0

    def set_bind(self, bind, hosts):
        """config.toml with `bind`, written when the window has made its folder; its text."""
        # In place: the mount shows this file's content.
        with open(self.hosts, "w") as f:
            f.write(hosts)
        text = small_plan_config(self.backend, self.KEY).replace('status_bind = "127.0.0.1:8420"',
                                                                 f'status_bind = "{bind}"')
        if os.path.isdir(self.config_dir):
            with open(self.config_path, "w") as f:
                f.write(text)
        return text

    def owners_daemon(self):
        """The real daemon on config.toml, as the owner's user, serving at its bind."""
        self.starts += 1
        log = os.path.join(self.workdir, f"bound-{self.starts}.log")
        env = dict(os.environ, ProgramData=os.path.join(self.workdir, "programdata"), CURL_CA_BUNDLE=self.backend.ca)
        env.update(dongle(os.path.join(self.workdir, f"bound-dongle-{self.starts}")))
        with open(log, "wb") as out:
            daemon = subprocess.Popen([DAEMON, "--config", self.config_path], env=env, stdout=out, stderr=out)
        self.daemons.append(daemon)
        return daemon, log

    def test_each_bind_is_said_to_be_in_reach_or_not_whatever_listens(self):
        app, page = self.open_window(key=self.KEY, config=self.set_bind("127.0.0.1:8420", HOSTS))
        shots = {("nothing", "localhost:8420"), ("stranger", "localhost:8420"), ("owner", "both.test:8420"),
                 ("owner", "localhost:8420")}

        def word_of(bind):
            return WORD + json.dumps(bind)

        def showing(want, reached):
            text = page.text()
            return all(t in text for t in want) and (not reached or WORD not in text) and text

        for listens in ("nothing", "stranger", "owner"):
            imposter = Imposter() if listens == "stranger" else None
            if imposter:
                self.addCleanup(imposter.stop)
            for bind, hosts, reached, served_at in BINDS:
                with self.subTest(bind=bind, listens=listens):
                    self.set_bind(bind, hosts)
                    daemon = None
                    if listens == "owner":
                        daemon, log = self.owners_daemon()
                    try:
                        # The Dashboard loaded anew: what it shows first comes
                        # from a status call made with this bind.
                        app.eval("history.replaceState(null, '', '/'); return true")
                        reload(app)
                        if listens == "nothing":
                            want = [word_of(bind), "Daemon out of reach"] if not reached else ["Daemon Stopped"]
                        elif listens == "stranger":
                            want = [HELD, "Daemon port taken"] + ([] if reached else [word_of(bind)])
                        else:
                            want = ["SIGNALS FOUND"] if reached else [word_of(bind), "Daemon out of reach"]
                        try:
                            wait_until(lambda: showing(want, reached), limit=ROW_LIMIT, what=f"{want} for {bind}")
                        except AssertionError:
                            raise AssertionError(f"{listens}, {bind}: the page shows\n{page.text()}") from None
                        if reached:
                            # And no word comes with the next status call either.
                            time.sleep(3.5)
                            self.assertNotIn(WORD, page.text())
                        if daemon and served_at:
                            # It runs, where the window does not look.
                            wait_until(lambda: answers(served_at) or daemon.poll() is not None, what="the daemon")
                            if not answers(served_at):
                                with open(log, errors="replace") as f:
                                    self.fail(f"{bind}: no daemon at {served_at}\n{f.read()}")
                        if (listens, bind) in shots:
                            if listens == "owner" and reached:
                                page.wait_text("1,513")  # the service's figures beside the daemon's
                            name = f"bind-{listens}-{bind.split(':')[0]}"
                            page.shot(f"dashboard-{name}")
                        if listens == "nothing" or (listens, bind) in shots:
                            page.click("Settings", "nav a")
                            page.wait_path("/settings")
                            page.wait_text("Edit Location")
                            if reached:
                                self.assertNotIn(WORD, page.text())
                            else:
                                page.wait_text(word_of(bind))
                            if (listens, bind) in shots:
                                page.shot(f"settings-bind-{listens}-{bind.split(':')[0]}")
                            page.click("Dashboard", "nav a")
                            page.wait_path("/")
                    finally:
                        if daemon:
                            self.stop_daemon(daemon)
            if imposter:
                imposter.stop()


if __name__ == "__main__":
    unittest.main()
