"""The daemon's port held by another user's program before any daemon runs.
The window, signed in with RTK corrections and network support on, sends
that program none of the owner's secrets, shows none of its figures as the
node's, says so on the dashboard and in Settings, and tells the owner's own
daemon everything once it has the port.

The window reads the kernel's socket tables as older kernels (Debian 12's
6.1 among them) print them: a connection its listener has not accepted yet
reads as root's there, so the accepted socket alone would vouch for any
listener.

The suite runs in a network namespace of its own (own_network.sh), so that
8420 is free for the other user's program whatever else runs here."""
import json
import os
import subprocess
import sys
import threading
import unittest

from rig import NodeTest, small_plan_config
from support import wait_until
from test_settings import listening, vpn_health

CASTER_PASSWORD = "zpass-4b1e9c"
HELD = "Port 8420 is held by another user's program (uid 65534)"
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
        page.shot("port-held-dashboard")
        page.click("Settings", "nav a")
        page.wait_path("/settings")
        page.wait_text(HELD)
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


if __name__ == "__main__":
    unittest.main()
