"""The settings screen in the real window, signed in, against the real
daemon on 127.0.0.1:8420 and a stand-in backend that also serves the
update feed: the scanning region, RTK corrections against RTKLIB's caster,
network support with stand-in partner programs, and updates."""
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import tomllib
import unittest
import urllib.request

from rig import ROTATED_KEY, NodeTest, reload, small_plan_config
from support import DAEMON, AppTest, free_port, wait_until
from test_signin import keyring_pid
from test_updater import UpdateRig, runs_installed_program, window_back

STAND_IN = os.environ["ZILVANE_STAND_IN_PROGRAM"]
NODE_ID = "node-e2e-7"
API_KEY = "zk_window_test_key_0123456789"
EMAIL = "owner@example.org"


# About the size of a proxy's error page, naming the upstream it could not reach.
ERROR_PAGE = ("<!DOCTYPE html>\n<html><head><title>503 Service Unavailable</title></head><body>"
              "<h1>Service Unavailable</h1><p>upstream 10.20.30.40:8443 did not answer</p>"
              + "<p>Please try again later.</p>\n" * 30 + "</body></html>\n").encode()


class Backend(http.server.SimpleHTTPRequestHandler):
    """The service's account routes; every other path is a file of the feed."""

    NODE = {"id": NODE_ID, "hardware_type": "tier1_rtlsdr", "label": "Roof mast", "latitude": 52.52,
            "longitude": 13.405, "altitude_m": 34.0, "status": "active",
            "registered_at": "2026-11-02T09:00:00Z", "last_seen_at": "2026-12-14T10:00:00Z", "metadata": None}
    # Another node of the same account, listed first: never "this node".
    OTHER = dict(NODE, id="node-other", label="Garage", latitude=48.1, longitude=11.6)
    SPLIT = {"split": {"split_pct": 20, "recipient_email": "friend@example.org", "label": "Host",
                       "recipient_linked": True}}

    def log_message(self, *args):
        pass

    def _api(self):
        self.server.seen.append((self.command, self.path))
        length = int(self.headers.get("Content-Length") or 0)
        asked = self.rfile.read(length) if length else b""
        failing = getattr(self.server, "failing", False)
        if failing and self.path.startswith("/api/nodes"):
            # "page": a proxy in front of the service answers with its error page.
            page = ERROR_PAGE if failing == "page" else b""
            self.send_response(503)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            return
        if self.path == "/api/nodes/mine":
            body = {"nodes": [self.OTHER, self.NODE]}
        elif self.path == f"/api/nodes/{NODE_ID}/split":
            if self.command == "PUT":
                # A service that holds the write until the test lets it land.
                landing = getattr(self.server, "landing", None)
                if landing is not None:
                    landing.wait(120)
                self.server.split = {"split": dict(json.loads(asked), recipient_linked=False)}
            elif self.command == "DELETE":
                self.server.split = {"split": None}
            body = getattr(self.server, "split", self.SPLIT)
        else:
            body = {}
        # A slow service: what is asked is done at once, its answer comes late.
        time.sleep(getattr(self.server, "delay", 0))
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith("/api/"):
            return self._api()
        return super().do_GET()

    do_POST = do_PUT = do_PATCH = do_DELETE = _api


class VpnHealth(http.server.BaseHTTPRequestHandler):
    """The running VPN node's health endpoint."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(b'{"status":"passing"}')


def vpn_health(test):
    """A running VPN node's health endpoint for the length of the test: its
    port, and the function that stops it (the node going away)."""
    health = http.server.ThreadingHTTPServer(("127.0.0.1", 0), VpnHealth)
    threading.Thread(target=health.serve_forever, daemon=True).start()

    def stop():
        health.shutdown()
        health.server_close()

    test.addCleanup(stop)
    return health.server_port, stop


# What the page scripts below share: the owner's view of the screen.
PAGE = r"""
const section = (title) => document.querySelector(`section[aria-label="${title}"]`);
const text = (el) => (el ? el.innerText : "");
const button = (scope, label) => [...scope.querySelectorAll("button")].find(
  (b) => b.innerText.trim() === label || b.getAttribute("aria-label") === label);
const toggle = (scope, label) => scope.querySelector(`[role="switch"][aria-label="${label}"]`);
const type = (el, value) => {
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", {bubbles: true}));
};
"""


PLAN = re.compile(r"regional frequency plan applied region=(\S+) lte_bands=(\d+) skipped_bands=(\d+)")
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def status():
    """The daemon's "/status" record."""
    with DIRECT.open("http://127.0.0.1:8420/status", timeout=10) as reply:
        return json.load(reply)


class Settings(AppTest):
    def setUp(self):
        super().setUp()
        self.rig = UpdateRig(self.workdir, Backend)
        self.rig.feed.server.seen = []
        self.backend = self.rig.feed
        self.children = []
        self.partners = []
        os.makedirs(self.config_dir, exist_ok=True)
        self.config_path = os.path.join(self.config_dir, "config.toml")
        with open(self.config_path, "w") as f:
            f.write(f"""[api]
url = "{self.backend.origin}"
key = "{API_KEY}"

[node]
id = "{NODE_ID}"
hardware_type = "tier1_rtlsdr"
label = "Roof"

[node.location]
latitude = 52.52
longitude = 13.405
altitude_m = 34.0

[daemon]
heartbeat_interval_secs = 15
submit_interval_secs = 30
status_bind = "127.0.0.1:8420"

[sdr]
device_index = 0
sample_rate = 2048000
center_frequency = 100000000
gain = -1
max_tuner_mhz = 1766
""")

    def tearDown(self):
        # What the partner stand-ins recorded lies in the work folder, which
        # the application's tear-down removes: read it first.
        started = [call["pid"] for program in self.partners for call in self.calls(program)]
        super().tearDown()  # the application first: its clean-up may end partner programs
        for child in self.children:
            child.kill()
            child.wait()
        # A stand-in still running: the VPN node outlives the application by
        # design, and a failed test may leave others.
        for pid in started:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.rig.close()
        shutil.rmtree(self.config_dir, ignore_errors=True)

    # --- the parts the screen talks to ---

    def start_daemon(self):
        """The real daemon on the application's own config.toml (so on 8420)."""
        log = os.path.join(self.workdir, f"daemon-{len(self.children)}.log")
        env = dict(os.environ, NO_COLOR="1", ProgramData=os.path.join(self.workdir, "programdata"),
                   CURL_CA_BUNDLE=self.backend.ca)
        with open(log, "wb") as out:
            child = subprocess.Popen([DAEMON, "--config", self.config_path], env=env, stdout=out, stderr=out)
        self.children.append(child)
        self.daemon_log = log
        wait_until(lambda: "Status server listening" in self.read(log) or child.poll() is not None,
                   what="the daemon to listen")
        self.assertIsNone(child.poll(), self.read(log))
        return child

    def stop_daemon(self, child):
        child.terminate()
        child.wait(60)

    def read(self, path):
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def config(self):
        with open(self.config_path, "rb") as f:
            return tomllib.load(f)

    def run_program(self, *args):
        child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(child)
        return child

    # --- the window ---

    def open_settings(self, env=None):
        """The installed application, signed in, on its settings screen once it has loaded.

        Its first page reads the switches an earlier test left in the keyring
        and tells a daemon it finds running those that are on, so a test
        starts its daemon after this."""
        app = self.start(program=self.rig.program, env={**self.rig.env(), **(env or {})})
        self.assertEqual(app.call("store_api_key", {"key": API_KEY, "email": EMAIL}), {"ok": None})
        # The switches start off whatever an earlier test left in the keyring.
        for cmd, args in [("set_network_support", {"enabled": False}), ("set_rtk_enabled", {"enabled": False}),
                          ("set_olostep_first_run", {"done": False})]:
            self.assertEqual(app.call(cmd, args), {"ok": None}, cmd)
        self.show_settings(app)
        return app

    def show_settings(self, app):
        app.eval("history.pushState({}, '', '/settings'); location.reload();")
        app.wait_loaded()
        # The version comes last in the screen's opening sequence.
        self.wait_page(app, "return !!section('Scanning Region') && "
                            "/Software version\\s*v\\d/.test(text(section('Application')))", "the settings screen")
        app.eval("await document.fonts.ready")

    def page(self, app, script):
        return app.eval(PAGE + script)

    def wait_page(self, app, script, what, limit=60):
        try:
            return wait_until(lambda: self.page(app, script), limit=limit, what=what)
        except AssertionError as e:
            raise AssertionError(f"{e}; the screen says: {self.page(app, 'return text(document.body)')}") from None

    def section_text(self, app, title):
        return self.page(app, f"return text(section({json.dumps(title)}))")

    def shoot(self, app, title, name):
        """The window with this section scrolled to the top."""
        self.page(app, f"section({json.dumps(title)}).scrollIntoView({{block: 'start'}}); "
                       "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
        app.snapshot(name)

    # --- the tests ---

    def test_region_lands_in_the_config_and_the_daemon_plans_with_it_at_its_next_start(self):
        app = self.open_settings()
        # The node of this installation, not the account's first one, once
        # the list has come (the screen asks for it beside the rest).
        self.wait_page(app, "return text(section('Node')).includes('Roof mast')", "the account's node list")
        node = self.section_text(app, "Node")
        self.assertNotIn("Garage", node)
        app.snapshot("settings-top")
        self.wait_page(app, "return text(section('Reward Split')).includes('friend@example.org')", "the split")
        self.shoot(app, "Reward Split", "settings-reward-split")

        self.page(app, "type(section('Scanning Region').querySelector('select#region'), 'JP');")
        self.wait_page(app, "return text(section('Scanning Region')).includes("
                            "'Saved — the new region applies the next time the daemon restarts.')", "the saved note")
        region = self.section_text(app, "Scanning Region")
        # 1766 MHz reaches bands 8, 11, 18, 19, 21, 26 and 28 of Japan's ten.
        self.assertIn("LTE Bands (7 tunable)", region)
        self.assertIn("8, 11, 18, 19, 21, 26, 28", region)
        self.assertIn("Bands 1, 3, 41 exceed the 1766 MHz tuner range and are skipped.", region)
        self.shoot(app, "Scanning Region", "settings-region")
        config = self.config()
        self.assertEqual(config["region"], "JP")
        # The rest of the file is kept.
        self.assertEqual((config["node"]["id"], config["api"]["key"], config["sdr"]["max_tuner_mhz"]),
                         (NODE_ID, API_KEY, 1766))

        # The daemon started next plans the same bands as the screen showed.
        daemon = self.start_daemon()
        plan = wait_until(lambda: PLAN.search(self.read(self.daemon_log)), what="the daemon's plan")
        self.assertEqual(plan.groups(), ("JP", "7", "3"))
        self.stop_daemon(daemon)

        # Auto takes the key out of the file: the daemon's own fallback applies.
        self.page(app, "type(section('Scanning Region').querySelector('select#region'), 'AUTO');")
        wait_until(lambda: "region" not in self.config(), what="the region to leave the file")
        self.wait_page(app, "return section('Scanning Region').querySelector('select#region').value === 'AUTO'",
                       "the menu to show Auto")

    def test_a_hand_edit_made_while_the_screen_is_open_stays_through_its_saves(self):
        app = self.open_settings()
        self.wait_page(app, "return text(section('Node')).includes('Roof mast')", "the account's node list")
        # The dashboard's advice, followed by hand with the screen open, and
        # a note for later.
        with open(self.config_path, encoding="utf-8") as f:
            by_hand = f.read().replace('status_bind = "127.0.0.1:8420"',
                                       '# reachable from the LAN\nstatus_bind = "0.0.0.0:8420"  # by hand')
        by_hand = "# this node's settings\n\n" + by_hand + "\n[gps]\nenabled = false\n"
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write(by_hand)

        self.page(app, "button(section('Node'), 'Edit Location').click();")
        self.wait_page(app, "return !!section('Node').querySelector('#location-latitude')", "the location editor")
        self.page(app, "type(section('Node').querySelector('#location-latitude'), '48.5');"
                       "button(section('Node'), 'Save Location').click();")
        self.wait_page(app, "return text(section('Node')).includes('Location saved.')", "the location to be saved")
        self.page(app, "type(section('Scanning Region').querySelector('select#region'), 'FR');")
        self.wait_page(app, "return text(section('Scanning Region')).includes("
                            "'Saved — the new region applies the next time the daemon restarts.')", "the saved note")

        # Each save changed its own value in the file as it then was.
        with open(self.config_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), by_hand.replace("latitude = 52.52", "latitude = 48.5")
                             .replace("\n[api]", '\nregion = "FR"\n\n[api]', 1))

        # A file that does not read at the moment of a save is not written,
        # and the owner is told why.
        broken = by_hand.replace("[daemon]", "[daemon")
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write(broken)
        self.page(app, "type(section('Scanning Region').querySelector('select#region'), 'DE');")
        self.wait_page(app, "return text(section('Scanning Region')).includes("
                            f"'Failed to save region: Nothing was written: {self.config_path} cannot be read: "
                            "TOML parse error at line ')", "the reason")
        self.assertEqual(self.page(app, "return section('Scanning Region').querySelector('select#region').value"),
                         "FR")
        with open(self.config_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), broken)

    def test_while_the_service_fails_the_node_is_as_config_toml_has_it_until_the_service_answers(self):
        self.backend.server.failing = True
        app = self.open_settings()
        self.wait_page(app, "return text(section('Node')).includes('Failed to fetch nodes')", "the node list's failure")
        node = self.section_text(app, "Node")
        self.assertRegex(node, r"(?i)name\s*roof\s*id\s*node-e2e-7\.\.\.")
        self.assertNotIn("No node registered.", self.page(app, "return text(document.body)"))
        self.assertNotIn("not registered", node)
        self.shoot(app, "Node", "settings-service-failing")
        self.shoot(app, "Reward Split", "settings-service-failing-split")
        # The screen asks again while it is open: the failure clears once
        # the service answers, without leaving it.
        self.backend.server.failing = False
        self.wait_page(app, "const t = text(section('Node')); "
                            "return t.includes('Roof mast') && !t.includes('Failed to fetch nodes')",
                       "the node list once the service answers", limit=30)
        self.wait_page(app, "return text(section('Reward Split')).includes('friend@example.org')", "the split",
                       limit=30)

    def test_while_the_service_is_slow_no_split_is_offered_blind_and_a_late_change_is_read_again(self):
        # Every answer comes after 20 s, twice the window's limit on a call.
        server = self.backend.server
        server.handle_error = lambda *args: None  # the window gave up on the answer
        server.delay = 20
        app = self.open_settings()
        self.wait_page(app, "return text(section('Reward Split')).includes('Network unavailable')",
                       "the split's failure", limit=90)
        # The service holds a split the owner cannot see: nothing offers a new one as though there were none.
        split = self.section_text(app, "Reward Split")
        self.assertNotIn("Configure", split)
        self.assertNotIn("All rewards go to you.", split)
        self.assertIn("Try again", split)
        self.shoot(app, "Reward Split", "settings-split-unread")
        server.delay = 0
        self.wait_page(app, "return text(section('Reward Split')).includes('friend@example.org')", "the split",
                       limit=60)

        # A new split, sent while the service is slow again: it is made at once, answered late.
        server.delay = 20
        self.page(app, "button(section('Reward Split'), 'Edit').click();")
        self.wait_page(app, "return !!document.getElementById('split-email')", "the split's form")
        self.page(app, """
            type(document.getElementById('split-pct'), '30');
            type(document.getElementById('split-email'), 'other@example.org');
            await new Promise(r => setTimeout(r, 0));
            button(section('Reward Split'), 'Save').click();""")
        # The note shows as soon as the save is unconfirmed, the form closes with it.
        self.wait_page(app, "return text(section('Reward Split')).includes('did not confirm') && "
                            "!document.getElementById('split-email')",
                       "the save's outcome", limit=60)
        self.assertEqual(server.split["split"]["recipient_email"], "other@example.org")
        split = self.section_text(app, "Reward Split")
        self.assertIn("The service did not confirm the new split in time; it may still arrive there.", split)
        # The form is closed; neither the old split nor a new form stands for what the service holds.
        self.assertNotIn("Save", split)
        self.assertNotIn("friend@example.org", split)
        self.assertNotIn("Configure", split)
        self.assertFalse(self.page(app, "return !!document.getElementById('split-email')"))
        self.shoot(app, "Reward Split", "settings-split-unconfirmed")
        # Read again while still slow: the read's own failure, and the notice stays.
        self.wait_page(app, "return text(section('Reward Split')).includes('Network unavailable')",
                       "the read again to fail", limit=60)
        self.assertIn("did not confirm", self.section_text(app, "Reward Split"))
        self.shoot(app, "Reward Split", "settings-split-unconfirmed-unread")
        # Once the service answers, the section shows what it holds.
        server.delay = 0
        self.wait_page(app, "const t = text(section('Reward Split')); "
                            "return t.includes('other@example.org') && t.includes('Host: 30%')",
                       "the split the service holds", limit=60)
        self.shoot(app, "Reward Split", "settings-split-unconfirmed-read")

    def test_a_service_error_page_shows_as_its_status_and_nothing_of_the_page(self):
        self.backend.server.failing = "page"
        app = self.open_settings()
        self.wait_page(app, "return text(section('Node')).includes('Failed to fetch nodes (503)')",
                       "the node list's failure")
        self.wait_page(app, "return text(section('Reward Split')).includes('Failed to fetch split configuration (503)')",
                       "the split's failure")
        self.page(app, "button(section('Node'), 'Edit Location').click();")
        self.wait_page(app, "return !!document.getElementById('location-latitude')", "the location editor")
        self.page(app, """
            type(document.getElementById('location-latitude'), '52.6');
            await new Promise(r => setTimeout(r, 0));
            button(section('Node'), 'Save Location').click();""")
        self.wait_page(app, "return text(section('Node')).includes('the service was not told')", "the save's outcome")
        self.assertIn("Saved in config.toml; the service was not told: Update node failed (503)",
                      self.section_text(app, "Node"))
        screen = self.page(app, "return text(document.body)")
        for part in ("DOCTYPE", "<", "10.20.30.40", "Please try again"):
            self.assertNotIn(part, screen)
        self.shoot(app, "Node", "settings-service-error-page")

    def test_a_split_saved_late_is_read_again_on_a_later_visit_until_it_shows(self):
        # Reads answer after 6 s; a save is held past the window's 10 s
        # limit on a call, and made later.
        server = self.backend.server
        server.handle_error = lambda *args: None  # the window gave up on the answer
        server.delay = 6
        app = self.open_settings()
        self.wait_page(app, "return text(section('Reward Split')).includes('Host: 20%')", "the split")
        server.landing = threading.Event()
        self.page(app, "button(section('Reward Split'), 'Edit').click();")
        self.wait_page(app, "return !!document.getElementById('split-email')", "the split's form")
        self.page(app, """
            type(document.getElementById('split-pct'), '41');
            type(document.getElementById('split-email'), 'other@example.org');
            await new Promise(r => setTimeout(r, 0));
            button(section('Reward Split'), 'Save').click();""")
        saved = time.monotonic()
        nav = "document.querySelector('nav a[aria-label=\"{}\"]').click();"
        # The owner leaves at once, and comes back once the call has given up.
        self.page(app, nav.format("Dashboard"))
        time.sleep(max(0.0, saved + 12 - time.monotonic()))
        self.page(app, nav.format("Settings"))
        self.wait_page(app, "return text(section('Reward Split')).includes('Host: 20%')", "the split read again")
        split = self.section_text(app, "Reward Split")
        self.assertIn("The service did not confirm the new split in time; it may still arrive there.", split)
        self.assertFalse(self.page(app, "return button(section('Reward Split'), 'Edit').disabled === false"))
        self.shoot(app, "Reward Split", "settings-split-late-unconfirmed")
        # The save lands: read again until it shows; then nothing is unconfirmed.
        server.landing.set()
        self.wait_page(app, "const t = text(section('Reward Split')); "
                            "return t.includes('Host: 41%') && !t.includes('did not confirm')",
                       "the split the service made", limit=60)
        self.shoot(app, "Reward Split", "settings-split-late-made")

    def test_rtk_settings_reach_the_daemon_and_its_caster_test_answers(self):
        caster_in, caster = free_port(), free_port()
        self.run_program("str2str", "-in", f"tcpsvr://:{caster_in}", "-out", f"ntripc://zuser:zpass@:{caster}/ZMNT")

        def listening():
            try:
                socket.create_connection(("127.0.0.1", caster), timeout=1).close()
                return True
            except OSError:
                return False

        wait_until(listening, what="the caster")
        app = self.open_settings()
        daemon = self.start_daemon()
        self.page(app, "toggle(section('RTK Provider'), 'RTK Corrections').click();")
        wait_until(lambda: status()["rtk_enabled"], what="the daemon to have RTK on")
        self.wait_page(app, "return !!document.getElementById('rtk-caster')", "the caster form")
        self.page(app, f"""
            type(document.getElementById('rtk-caster'), '127.0.0.1');
            type(document.getElementById('rtk-port'), '{caster}');
            type(document.getElementById('rtk-mountpoint'), 'ZMNT');
            type(document.getElementById('rtk-username'), 'zuser');
            type(document.getElementById('rtk-password'), 'nope');
            await new Promise(r => setTimeout(r, 0));
            button(section('RTK Provider'), 'Test Connection').click();""")
        self.wait_page(app, "return text(section('RTK Provider')).includes("
                            "'NTRIP caster returned status 401: HTTP/1.0 401 Unauthorized')", "the refusal")
        self.page(app, """
            type(document.getElementById('rtk-password'), 'zpass');
            await new Promise(r => setTimeout(r, 0));
            const rtk = section('RTK Provider');
            (button(rtk, 'Failed') || button(rtk, 'Test Connection')).click();""")
        self.wait_page(app, "return !!button(section('RTK Provider'), 'Connected')", "the caster test to pass")

        # Saved while on, the settings reach the daemon, whose client connects;
        # the screen's status poll then shows it.
        self.page(app, "button(section('RTK Provider'), 'Save').click();")
        wait_until(lambda: status()["rtk_connected"], what="the daemon's NTRIP client to connect")
        self.wait_page(app, "return text(section('RTK Provider')).includes('Messages:')", "the connection on screen")
        self.shoot(app, "RTK Provider", "settings-rtk")
        self.assertEqual(status()["rtk_provider"], "Custom")

        # A new window finds the stored settings; the password stays hidden.
        self.show_settings(app)
        self.wait_page(app, "return document.getElementById('rtk-port')?.value === '%d'" % caster, "the stored form")
        self.assertEqual(self.page(app, "const p = document.getElementById('rtk-password'); return [p.type, p.value]"),
                         ["password", "zpass"])
        self.page(app, "toggle(section('RTK Provider'), 'RTK Corrections').click();")
        wait_until(lambda: not status()["rtk_enabled"], what="the daemon to have RTK off")
        # The caster password never reaches a log.
        self.stop_daemon(daemon)
        self.assertNotIn("zpass", self.read(self.daemon_log))
        self.assertNotIn("zpass", app.log_text())

    def partner_settings(self, supervisor=True):
        """Stand-ins for the VPN node and the partner browser, and the settings that point at them."""
        folder = os.path.join(self.workdir, "partners")
        os.makedirs(folder)
        myst = os.path.join(folder, "myst")
        shutil.copy2(STAND_IN, myst)
        browser_dir = os.path.join(self.workdir, "browser")
        os.makedirs(browser_dir)
        browser_name = f"zvb{os.getpid() % 100000}"
        shutil.copy2(STAND_IN, os.path.join(browser_dir, browser_name))
        updater = os.path.join(browser_dir, "Update")
        shutil.copy2(STAND_IN, updater)
        with open(updater + ".conf", "w") as f:
            f.write(f"exec-sibling {browser_name}\n")
        conf = os.path.join(self.workdir, "supervisor.conf")
        health_port = free_port()  # nothing answers there: the VPN node is not running
        if supervisor:
            open(conf, "w").close()
            health_port, _ = vpn_health(self)
        settings = os.path.join(self.workdir, "partners.json")
        with open(settings, "w") as f:
            json.dump({"application_folder": folder, "supervisor_conf": conf,
                       "myst_healthcheck_url": f"http://127.0.0.1:{health_port}/healthcheck",
                       "olostep_updater": updater, "olostep_process": browser_name, "end_grace_ms": 500}, f)
        self.partners = [myst, os.path.join(browser_dir, browser_name)]
        return {"ZILVANE_TEST_PARTNER_SETTINGS": settings}, *self.partners

    def wait_ended(self, program):
        pid = self.calls(program)[0]["pid"]

        def ended():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().split(")")[-1].split()[0] == "Z"
            except OSError:
                return True

        wait_until(ended, what=f"{os.path.basename(program)} to end")

    def calls(self, program):
        try:
            with open(program + ".calls") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def test_network_support_starts_the_partners_and_the_daemon_reports_it(self):
        env, myst, browser = self.partner_settings()
        app = self.open_settings(env=env)
        self.start_daemon()
        self.page(app, "toggle(section('Network Support'), 'Network Support').click();")
        self.wait_page(app, "return !!button(section('Network Support'), 'Enable')", "the disclosure")
        self.shoot(app, "Network Support", "settings-network-disclosure")
        self.assertFalse(status()["network_support_enabled"])

        self.page(app, "button(section('Network Support'), 'Enable').click();")
        wait_until(lambda: status()["network_support_enabled"], what="the daemon to report network support")
        # The window tells the daemon once the VPN node's program runs; the
        # stand-in writes its record from there, which on a busy machine can
        # come after the daemon already reports the switch.
        wait_until(lambda: self.calls(myst), what="the VPN node's start")
        self.assertEqual(self.calls(myst)[0]["args"], ["service", "--agreed-terms-and-conditions"])
        # The browser's first start is shown, so without "--hidden".
        wait_until(lambda: self.calls(browser), what="the partner browser")
        self.assertEqual(self.calls(browser)[0]["args"], [])
        self.wait_page(app, "const t = text(section('Network Support')); "
                            "return /VPN Node\\s*Running/.test(t) && /Web Support\\s*Running/.test(t)",
                       "both partners running on screen")
        self.shoot(app, "Network Support", "settings-network-on")

        self.page(app, "toggle(section('Network Support'), 'Network Support').click();")
        wait_until(lambda: not status()["network_support_enabled"], what="the daemon to report it off")
        for program in (myst, browser):
            self.wait_ended(program)
        # Stored off last, after both partners were told to stop.
        wait_until(lambda: app.call("get_network_support") == {"ok": False}, what="the switch stored off")

    def test_without_the_supervisor_the_switch_stays_unreported(self):
        env, myst, browser = self.partner_settings(supervisor=False)
        app = self.open_settings(env=env)
        self.start_daemon()
        self.page(app, "toggle(section('Network Support'), 'Network Support').click();")
        self.wait_page(app, "return !!button(section('Network Support'), 'Enable')", "the disclosure")
        self.page(app, "button(section('Network Support'), 'Enable').click();")
        self.wait_page(app, "return !!button(section('Network Support'), 'Install Network Service (requires admin)')",
                       "the offer to install the supervisor")
        network = self.section_text(app, "Network Support")
        self.assertIn("supervisor not installed", network)
        # Stored on, and not running: both said, neither as the other.
        self.assertIn("Saved: on", network)
        self.assertIn("Network support is switched on but not running: the VPN node did not start.", network)
        self.assertNotIn("Network support is off", network)
        self.shoot(app, "Network Support", "settings-network-no-supervisor")
        self.assertEqual(self.calls(myst), [])
        self.assertFalse(status()["network_support_enabled"])
        # Network support that reads off is off: no partner browser runs.
        self.assertRegex(self.section_text(app, "Network Support"), r"Web Support\s*Stopped")
        self.assertEqual(self.calls(browser), [])
        self.page(app, "toggle(section('Network Support'), 'Network Support').click();")
        # Stored off last, after both partners were told to stop.
        wait_until(lambda: app.call("get_network_support") == {"ok": False}, what="the switch stored off")

    def test_web_support_says_why_it_does_not_start(self):
        env, myst, browser = self.partner_settings()
        # Not installed, and this build has no key to check its installer with.
        os.remove(os.path.join(os.path.dirname(browser), "Update"))
        with open(env["ZILVANE_TEST_PARTNER_SETTINGS"]) as f:
            settings = json.load(f)
        with open(env["ZILVANE_TEST_PARTNER_SETTINGS"], "w") as f:
            json.dump({**settings, "olostep_signing_key": ""}, f)
        app = self.open_settings(env=env)
        self.page(app, "toggle(section('Network Support'), 'Network Support').click();")
        self.wait_page(app, "return !!button(section('Network Support'), 'Enable')", "the disclosure")
        self.page(app, "button(section('Network Support'), 'Enable').click();")
        self.wait_page(app, "return text(section('Network Support')).includes('Olostep installer refused: this build "
                            "has no key to verify the installer')", "the reason under Web Support")
        self.assertRegex(self.section_text(app, "Network Support"), r"Web Support\s*Stopped\s*Olostep installer refused")
        self.shoot(app, "Network Support", "settings-network-web-support-refused")
        self.assertEqual(self.calls(browser), [])

        # The VPN node started with the switch ends with the application,
        # also when the partner settings keep its program in a folder of
        # their own.
        wait_until(lambda: self.calls(myst), what="the VPN node")
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.proc.wait(30), 0)
        self.wait_ended(myst)

    def test_an_update_installs_from_the_application_section_and_the_new_version_runs(self):
        self.rig.publish_signed()
        app = self.open_settings()
        self.assertIn("v0.3.3", self.section_text(app, "Application"))
        self.page(app, "button(section('Application'), 'Check for updates').click();")
        self.wait_page(app, "return !!button(section('Application'), 'v0.4.0 available')", "the offer")
        self.shoot(app, "Application", "settings-application-update")

        self.page(app, "button(section('Application'), 'v0.4.0 available').click();")
        wait_until(lambda: self.rig.version_file() == "0.4.0", what="the installation")
        wait_until(lambda: runs_installed_program(app, self.rig), what="the application to start again")
        wait_until(lambda: window_back(app), what="the new window")
        app.wait_loaded()
        # Still signed in, the new program shows the screen again.
        self.show_settings(app)

    def test_a_tampered_update_is_refused_and_this_version_keeps_running(self):
        self.rig.publish_signed(tampered=True)
        app = self.open_settings()
        pid = app.proc.pid
        self.page(app, "button(section('Application'), 'Check for updates').click();")
        self.wait_page(app, "return !!button(section('Application'), 'v0.4.0 available')", "the offer")
        self.page(app, "button(section('Application'), 'v0.4.0 available').click();")
        self.wait_page(app, "return !!button(section('Application'), 'Check failed')", "the refusal")
        self.shoot(app, "Application", "settings-application-refused")
        self.assertEqual(self.rig.version_file(), "0.3.3")
        self.assertIn("v0.3.3", self.section_text(app, "Application"))
        self.assertTrue(runs_installed_program(app, self.rig))
        self.assertEqual(app.proc.pid, pid)

        # Start at login from the same section: the desktop's autostart entry.
        entry = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "network.zilvane.node.desktop")
        self.page(app, "toggle(section('Application'), 'Start on system boot').click();")
        wait_until(lambda: os.path.exists(entry), what="the autostart entry")
        self.wait_page(app, "return toggle(section('Application'), 'Start on system boot')"
                            ".getAttribute('aria-checked') === 'true'", "the switch on")
        self.page(app, "toggle(section('Application'), 'Start on system boot').click();")
        wait_until(lambda: not os.path.exists(entry), what="the entry to go")


def rtcm3_frame(message_type, length):
    """One RTCM3 frame of `length` payload bytes, its type in the first 12
    bits, with its CRC-24Q."""
    payload = bytes([message_type >> 4, (message_type & 15) << 4]) + bytes(length - 2)
    frame = bytes([0xD3, length >> 8, length & 0xFF]) + payload
    crc = 0
    for byte in frame:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return frame + (crc & 0xFFFFFF).to_bytes(3, "big")


class CorrectionSource:
    """A base station feeding the caster's input: a frame of 1005 and one of
    1077 every half second, as long as the test runs."""

    def __init__(self, port):
        self.stopped = threading.Event()
        self.port = port
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        frames = rtcm3_frame(1005, 19) + rtcm3_frame(1077, 120)
        while not self.stopped.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    while not self.stopped.wait(0.5):
                        s.sendall(frames)
            except OSError:
                self.stopped.wait(0.5)

    def stop(self):
        self.stopped.set()
        self.thread.join(10)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class RunningNode(NodeTest):
    """The settings screen and the setup wizard while the real daemon scans
    its simulated dongle and sends batches to the stand-in service."""

    KEY = "zk_live_owner"

    def config(self):
        with open(self.config_path, "rb") as f:
            return tomllib.load(f)

    def settings(self, page):
        page.click("Settings", "nav a")
        page.wait_path("/settings")
        wait_until(lambda: page.run("return !!document.querySelector('section[aria-label=\"Account\"]')"),
                   what="the settings screen")

    def test_a_rotated_key_reaches_the_running_daemon_at_once(self):
        app, page = self.open_window(key=self.KEY, config=small_plan_config(self.backend, self.KEY))
        self.start_daemon()
        wait_until(lambda: (200, self.KEY) in self.backend.answered("POST", "/api/observations"),
                   what="a batch with the first key")
        self.settings(page)
        page.click("Rotate")
        page.wait_text("API key rotated.")
        self.assertEqual(self.backend.answered("POST", "/api/auth/rotate-key"), [(200, self.KEY)])
        self.assertEqual(self.config()["api"]["key"], ROTATED_KEY)
        self.assertEqual(self.stored_key(app), ROTATED_KEY)

        # The next batch reaches the service with the new key, and the
        # daemon's record holds no rejected key.
        batches = len(self.backend.answered("POST", "/api/observations"))
        wait_until(lambda: (200, ROTATED_KEY) in self.backend.answered("POST", "/api/observations")[batches:],
                   what="a batch with the rotated key")
        self.assertIsNone(self.daemon_status().get("auth_error"))

        # The dashboard, over more than two of its status polls, never asks
        # for a new key.
        page.click("Dashboard", "nav a")
        page.wait_path("/")
        page.wait_scanning()
        shown = []
        end = time.monotonic() + 7
        while time.monotonic() < end:
            shown.append(page.text())
            time.sleep(0.25)
        self.assertFalse([t for t in shown if "API key invalid" in t], shown[-1])
        self.assertIsNone(self.daemon_status().get("auth_error"))
        page.shot("settings-rotated-dashboard")

    def test_a_second_setup_keeps_the_region_the_caster_and_the_altitude(self):
        caster_in, caster = free_port(), free_port()
        str2str = subprocess.Popen(["str2str", "-in", f"tcpsvr://:{caster_in}",
                                    "-out", f"ntripc://zuser:zpass@:{caster}/ZMNT"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (str2str.kill(), str2str.wait()))
        wait_until(lambda: listening(caster), what="the caster")
        # The caster as the daemon's own setup writes it, and a key of a
        # later version of the programs.
        # Registered before, so the daemon keeps the file as it is at its start.
        config = small_plan_config(self.backend, self.KEY).replace('id = ""', 'id = "node-5e1f0a"') + f"""
[ntrip]
caster_url = "127.0.0.1"
port = {caster}
mountpoint = "ZMNT"
username = "zuser"
password = "zpass"

[site]
mast = "north"
"""
        app, page = self.open_window(key=self.KEY, config=config)
        # Corrections on from the settings screen, with nothing stored there:
        # the daemon uses the caster of its config.toml.
        for cmd, args in [("set_rtk_enabled", {"enabled": False}),
                          ("set_rtk_config", {"config": {"caster_url": "", "port": 2101, "mountpoint": "",
                                                         "username": "", "password": ""}})]:
            self.assertEqual(app.call(cmd, args), {"ok": None}, cmd)
        app.eval("location.reload()")
        app.wait_loaded()
        daemon = self.start_daemon()
        self.settings(page)
        page.run("const s = document.getElementById('region');"
                 "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'DE');"
                 "s.dispatchEvent(new Event('change', {bubbles: true}));")
        page.wait_text("Saved — the new region applies the next time the daemon restarts.")
        page.click("RTK Corrections", "[role=switch]")
        wait_until(lambda: self.daemon_status()["rtk_connected"], what="the daemon's caster connection")

        # Setup once more: it starts from the node's configuration.
        app.eval("history.pushState({}, '', '/setup'); dispatchEvent(new PopStateEvent('popstate'))")
        page.wait_text("Tier 1 node setup")
        page.click("Get started →")
        page.fill("API Key", self.KEY)
        page.click("Validate")
        page.wait_text("Account verified")
        page.click("Next")
        self.assertEqual(page.run("return [labelled('Node name').value, labelled('Latitude').value, "
                                  "labelled('Longitude').value]"), ["ROOF-01", "52.52", "13.405"])
        page.shot("setup-again-03-node")
        page.click("Next")
        page.wait_text("Serial: 00000001")
        page.click("Next")
        page.wait_text("Ready to launch")
        page.click("⬡ Start mining")
        page.wait_path("/")

        written = self.config()
        self.assertEqual(written["region"], "DE")
        # The setup changed nothing of the caster: its table stays as written.
        self.assertEqual(written["ntrip"], {"caster_url": "127.0.0.1", "port": caster, "mountpoint": "ZMNT",
                                            "username": "zuser", "password": "zpass"})
        self.assertEqual(written["node"]["location"], {"latitude": 52.52, "longitude": 13.405, "altitude_m": 34.0})
        self.assertEqual(written["node"]["label"], "ROOF-01")
        self.assertEqual(written["site"], {"mast": "north"})
        self.assertEqual(written["api"]["key"], self.KEY)
        # The service holds the same name and position, with the file's altitude.
        self.assertEqual(self.backend.nodes, {"node-5e1f0a": {"label": "ROOF-01", "latitude": 52.52,
                                                               "longitude": 13.405, "altitude_m": 34.0}})

        # Started again, the daemon plans for the region and, once the
        # corrections are switched on again, uses the caster of the file.
        self.stop_daemon(daemon)
        self.start_daemon()
        plan = wait_until(lambda: PLAN.search(self.log()), what="the daemon's plan")
        self.assertEqual(plan.group(1), "DE")
        self.settings(page)
        self.wait_switch(page, "true")
        page.click("RTK Corrections", "[role=switch]")
        self.wait_switch(page, "false")
        page.click("RTK Corrections", "[role=switch]")
        wait_until(lambda: self.daemon_status()["rtk_connected"], what="the caster connection after the restart")

    def test_a_restarted_daemon_gets_the_stored_switches_again(self):
        caster_in, caster = free_port(), free_port()
        str2str = subprocess.Popen(["str2str", "-in", f"tcpsvr://:{caster_in}",
                                    "-out", f"ntripc://zuser:zpass@:{caster}/ZMNT"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (str2str.kill(), str2str.wait()))
        wait_until(lambda: listening(caster), what="the caster")
        feeding = CorrectionSource(caster_in)
        self.addCleanup(feeding.stop)

        config = small_plan_config(self.backend, self.KEY).replace("heartbeat_interval_secs = 3600",
                                                                   "heartbeat_interval_secs = 2")
        # The VPN node runs: network support is on as far as the owner can see.
        health_port, stop_vpn_node = vpn_health(self)
        partners = os.path.join(self.workdir, "partners.json")
        with open(partners, "w") as f:
            json.dump({"myst_healthcheck_url": f"http://127.0.0.1:{health_port}/healthcheck"}, f)
        app, page = self.open_window(key=self.KEY, config=config, env={"ZILVANE_TEST_PARTNER_SETTINGS": partners})
        # Both switches on, as the owner left them in an earlier run.
        for cmd, args in [("set_rtk_config", {"config": {"caster_url": "127.0.0.1", "port": caster, "mountpoint": "ZMNT",
                                                         "username": "zuser", "password": "zpass"}}),
                          ("set_rtk_enabled", {"enabled": True}), ("set_network_support", {"enabled": True})]:
            self.assertEqual(app.call(cmd, args), {"ok": None}, cmd)
        # Loaded anew, so the window starts with them stored.
        app.eval("window.__before_reload = true; location.reload()")
        wait_until(lambda: app.eval("return !window.__before_reload"), what="the reload")
        app.wait_loaded()
        self.settings(page)
        self.wait_switch(page, "true")

        def switched_on():
            status = self.daemon_status()
            return status and status["rtk_enabled"] and status["network_support_enabled"] and status

        def heartbeats():
            return self.backend.seen("POST", r"/api/nodes/[^/]+/heartbeat")

        for run in range(2):
            with self.subTest(run=run):
                if run:
                    self.stop_daemon(daemon)
                daemon = self.start_daemon()
                # The window tells a daemon it finds running within one status
                # poll (3 s) and its two requests; the sanitizer build on a
                # busy machine takes several times as long. A daemon nobody
                # told never turns them on.
                wait_until(switched_on, limit=20, what="the daemon to have both switches on")
                sent = len(heartbeats())
                # Its caster client relays the caster's corrections.
                wait_until(lambda: self.daemon_status()["rtk_messages_received"] > 0, what="corrections relayed")
                self.assertTrue(self.daemon_status()["rtk_connected"])
                # And the service hears of both with a heartbeat made since:
                # one already on its way when they came on carries the old.
                both = {"rtk_enabled": True, "network_support_enabled": True}
                wait_until(lambda: any({k: h.get(k) for k in both} == both for h in heartbeats()[sent:]),
                           what="a heartbeat with both switches on")
        # A daemon restarted two seconds after its start is told as well,
        # though at the window's next poll it can be older than the first one
        # was at its last. (One restarted within a second of its start cannot
        # be told apart from it by its status.)
        for _ in range(2):
            wait_until(lambda: self.daemon_status()["uptime_secs"] >= 2, what="two seconds of uptime")
            self.stop_daemon(daemon)
            daemon = self.start_daemon()
            wait_until(switched_on, limit=20, what="a daemon restarted soon after its start to have both switches on")
        # With the VPN node gone, a new daemon hears of RTK only: the service
        # is never told that network support runs while it does not, which
        # is what the switch itself would tell it.
        stop_vpn_node()
        wait_until(lambda: self.daemon_status()["uptime_secs"] >= 2, what="two seconds of uptime")
        self.stop_daemon(daemon)
        daemon = self.start_daemon()
        wait_until(lambda: self.daemon_status()["rtk_enabled"], limit=20, what="the daemon to have RTK on")
        sent = len(heartbeats())
        wait_until(lambda: len(heartbeats()) > sent + 1, what="two more heartbeats")
        self.assertFalse(self.daemon_status()["network_support_enabled"])
        self.assertFalse(any(h.get("network_support_enabled") for h in heartbeats()[sent:]), heartbeats()[sent:])
        # Settings shows the switch on and, from its next poll, the connection.
        self.wait_switch(page, "true")
        wait_until(lambda: "Messages:" in page.run("return document.querySelector('section[aria-label=\"RTK Provider\"]')"
                                                   ".innerText"), what="the connection on screen")

    def wait_switch(self, page, checked):
        wait_until(lambda: page.run("const t = document.querySelector('[role=switch][aria-label=\"RTK Corrections\"]');"
                                    f"return !!t && t.getAttribute('aria-checked') === '{checked}'"),
                   what=f"the RTK switch to read {checked}")


class LateStores(NodeTest):
    """The RTK and network-support sections while the keyring answers late
    and while the daemon does not answer: what they show is what the
    keyring holds and what the daemon reports, each said as such."""

    KEY = "zk_live_owner"

    def setUp(self):
        super().setUp()
        caster_in, self.caster = free_port(), free_port()
        str2str = subprocess.Popen(["str2str", "-in", f"tcpsvr://:{caster_in}",
                                    "-out", f"ntripc://zuser:zpass@:{self.caster}/ZMNT"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (str2str.kill(), str2str.wait()))
        wait_until(lambda: listening(self.caster), what="the caster")
        feeding = CorrectionSource(caster_in)
        self.addCleanup(feeding.stop)

    def open_with_both_on(self):
        """The window signed in with RTK and network support stored on, the
        VPN node running, and a daemon that was told both."""
        health_port, _ = vpn_health(self)
        partners = os.path.join(self.workdir, "partners.json")
        with open(partners, "w") as f:
            json.dump({"myst_healthcheck_url": f"http://127.0.0.1:{health_port}/healthcheck"}, f)
        app, page = self.open_window(key=self.KEY, config=small_plan_config(self.backend, self.KEY),
                                     env={"ZILVANE_TEST_PARTNER_SETTINGS": partners})
        for cmd, args in [("set_rtk_config", {"config": {"caster_url": "127.0.0.1", "port": self.caster,
                                                         "mountpoint": "ZMNT", "username": "zuser",
                                                         "password": "zpass"}}),
                          ("set_rtk_enabled", {"enabled": True}), ("set_network_support", {"enabled": True})]:
            self.assertEqual(app.call(cmd, args), {"ok": None}, cmd)
        reload(app)
        daemon = self.start_daemon()
        wait_until(lambda: (self.daemon_status() or {}).get("rtk_connected")
                   and self.daemon_status()["network_support_enabled"], what="the daemon to run both")
        return app, page, daemon

    def section(self, page, title):
        return page.run(f"const s = document.querySelector('section[aria-label=\"{title}\"]'); "
                        "return s ? s.innerText : ''")

    def switch(self, page, label):
        return page.run(f"const t = document.querySelector('[role=switch][aria-label=\"{label}\"]');"
                        "return t && t.getAttribute('aria-checked')")

    def test_after_a_late_keyring_settings_shows_what_the_keyring_holds_and_the_daemon_runs(self):
        app, page, daemon = self.open_with_both_on()
        # The keyring answers only after the page has loaded, as at an
        # autostart after an automatic login.
        keyring = keyring_pid()
        os.kill(keyring, signal.SIGSTOP)
        self.addCleanup(os.kill, keyring, signal.SIGCONT)
        reload(app)
        page.wait_text("Try again", limit=60)
        os.kill(keyring, signal.SIGCONT)
        page.click("Try again")
        page.wait_path("/")
        page.click("Settings", "nav a")
        page.wait_path("/settings")
        # Neither switch is shown off, nor the caster form empty: both are
        # read again and show what the keyring holds beside what the daemon runs.
        wait_until(lambda: self.switch(page, "RTK Corrections") == "true"
                   and self.switch(page, "Network Support") == "true",
                   what="both switches to read on")
        wait_until(lambda: page.run("return document.getElementById('rtk-mountpoint')?.value") == "ZMNT",
                   what="the stored caster form")
        wait_until(lambda: "Saved: on · Daemon: runs RTK" in self.section(page, "RTK Provider"),
                   what="the RTK section to say what is saved and what the daemon runs")
        wait_until(lambda: "Saved: on · Daemon: reports it on" in self.section(page, "Network Support"),
                   what="the network-support section to say what is saved and what the daemon reports")
        page.shot("settings-after-late-keyring")
        # Nothing was written or sent from what had not been read.
        status = self.daemon_status()
        self.assertTrue(status["rtk_enabled"] and status["network_support_enabled"], status)
        self.assertEqual(app.call("get_rtk_config")["ok"]["mountpoint"], "ZMNT")

    def test_an_rtk_switch_the_stopped_daemon_did_not_confirm_is_said_and_sent_again_until_it_is(self):
        app, page, daemon = self.open_with_both_on()
        page.click("Settings", "nav a")
        page.wait_path("/settings")
        wait_until(lambda: page.run("return document.getElementById('rtk-mountpoint')?.value") == "ZMNT",
                   what="the stored caster form")
        os.kill(daemon.pid, signal.SIGSTOP)
        self.addCleanup(lambda: daemon.poll() is None and os.kill(daemon.pid, signal.SIGCONT))
        # A new mountpoint saved, then RTK switched off, while the daemon does not answer.
        page.run("const m = document.getElementById('rtk-mountpoint');"
                 "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(m, 'ZMNT2');"
                 "m.dispatchEvent(new Event('input', {bubbles: true})); return true")
        wait_until(lambda: page.run("return document.getElementById('rtk-mountpoint').value") == "ZMNT2",
                   what="the typed mountpoint")
        page.run("const rtk = document.querySelector('section[aria-label=\"RTK Provider\"]');"
                 "[...rtk.querySelectorAll('button')].find(b => b.innerText.trim() === 'Save').click(); return true")
        wait_until(lambda: app.call("get_rtk_config")["ok"]["mountpoint"] == "ZMNT2", what="the mountpoint stored")
        page.click("RTK Corrections", "[role=switch]")
        # The keyring holds the switch off at once; the daemon's silence is said.
        wait_until(lambda: self.switch(page, "RTK Corrections") == "false", what="the switch to read off")
        self.assertEqual(app.call("get_rtk_enabled"), {"ok": False})
        wait_until(lambda: "The daemon did not confirm that RTK is off (no answer); it may still run RTK."
                   in self.section(page, "RTK Provider"), limit=60, what="the unconfirmed switch-off said")
        # Nor is a record from before the daemon stopped shown as what it runs.
        self.assertIn("Saved: off · Daemon: not answering", self.section(page, "RTK Provider"))
        page.shot("settings-rtk-off-unconfirmed")
        # The daemon answers again: the window keeps telling it until it
        # has RTK off as stored, and then says so.
        os.kill(daemon.pid, signal.SIGCONT)
        wait_until(lambda: (self.daemon_status() or {"rtk_enabled": True})["rtk_enabled"] is False,
                   limit=60, what="the daemon to have RTK off")
        wait_until(lambda: "Saved: off · Daemon: RTK off" in self.section(page, "RTK Provider")
                   and "did not confirm" not in self.section(page, "RTK Provider"),
                   limit=60, what="the section to show RTK off in the daemon and the note gone")
        # And it stays off: no late request turns it on again.
        time.sleep(4)
        self.assertFalse(self.daemon_status()["rtk_enabled"])


if __name__ == "__main__":
    unittest.main()
