"""The outside world of the running node, for the window suites: a stand-in
for the backend service over HTTPS, a simulated RTL2832U dongle for the real
daemon the window starts, and the page driven as its owner drives it.

The application's environment carries everything its side program needs:
the test CA (CURL_CA_BUNDLE), the dongle's USB entry in a sysfs of its own
(umockdev's preload library) and its radio scene (the simulated librtlsdr).
"""
import calendar
import json
import os
import re
import subprocess
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler

from support import APP, DAEMON, LIMIT, AppTest, HttpsServer, processes_running, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "..", "daemon", "tests", "data")
FAKE_RTLSDR = os.environ["ZILVANE_FAKE_RTLSDR"]
UMOCKDEV_PRELOAD = "libumockdev-preload.so.0"
NEW_KEY = "zk_live_7f3a9c2e51d84b6fa0e1c9d2b7e4f813"
ROTATED_KEY = "zk_live_rotated_0b8e4d2c6a1f"
NODE_ID = "node-5e1f0a"
SIDE_DAEMON = os.path.join(os.path.dirname(APP), "binaries", "zilvane-daemon")


class Backend:
    """The service: accounts, node registration, heartbeats and batches from
    the daemon, and the observations, rewards and points the screens read.
    Every request is kept as (method, path, query, headers, body)."""

    def __init__(self, folder, keys=(), observations=0, rewards=None):
        self.keys = set(keys)
        # A long-lived account's whole reward history instead of two rows:
        # `rewards`, or else ZILVANE_TEST_REWARDS, gives the number of
        # rewards (for benchmarks run on the rig). Bytes are sent as they are.
        count = rewards if rewards is not None else int(os.environ.get("ZILVANE_TEST_REWARDS") or 0)
        self.rewards = json.dumps(reward_history(count), separators=(",", ":")).encode() if count else REWARDS
        self.exchange_codes = {}
        self.requests = []
        self.answers = []  # (method, path, key, status)
        # The nodes as the service holds them: their id, label and position.
        self.nodes = {}
        self.lock = threading.Lock()
        self.observations = [observation(i) for i in range(observations)]
        backend = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _serve(self):
                url = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                with backend.lock:
                    backend.requests.append((self.command, url.path, url.query, dict(self.headers), body))
                auth = self.headers.get("Authorization", "")
                status, reply = backend.answer(self.command, url.path, urllib.parse.parse_qs(url.query), auth, body)
                with backend.lock:
                    backend.answers.append((self.command, url.path, auth[len("Bearer "):] or None, status))
                data = reply if isinstance(reply, bytes) else json.dumps(reply).encode() if reply is not None else b""
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _serve

        self.https = HttpsServer(folder, Handler)
        self.origin = self.https.origin
        self.ca = self.https.ca

    def close(self):
        self.https.close()

    def answered(self, method, path):
        """(status, key) of each request to `path` (a regular expression), in order."""
        with self.lock:
            return [(status, key) for m, p, key, status in self.answers if m == method and re.fullmatch(path, p)]

    def seen(self, method, path):
        """Bodies of the requests to `path` (a regular expression), parsed as JSON when they are."""
        with self.lock:
            found = [r for r in self.requests if r[0] == method and re.fullmatch(path, r[1])]
        out = []
        for r in found:
            try:
                out.append(json.loads(r[4]) if r[4] else None)
            except ValueError:
                out.append(r[4])
        return out

    def answer(self, method, path, query, auth, body):
        key = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        if (method, path) == ("POST", "/api/auth/register"):
            self.keys.add(NEW_KEY)
            return 201, {"user_id": "u-1", "api_key": NEW_KEY}
        if (method, path) == ("POST", "/api/auth/exchange"):
            code = json.loads(body).get("code")
            if code not in self.exchange_codes:
                return 400, {"error": "unknown code"}
            self.keys.add(self.exchange_codes[code][0])
            return 200, {"user_id": "u-2", "api_key": self.exchange_codes[code][0],
                         "email": self.exchange_codes[code][1]}
        if key not in self.keys:
            return 401, {"error": "invalid api key"}
        if (method, path) == ("POST", "/api/auth/rotate-key"):
            # The old key is refused from this answer on.
            self.keys.discard(key)
            self.keys.add(ROTATED_KEY)
            return 200, {"api_key": ROTATED_KEY}
        if (method, path) == ("GET", "/api/nodes/mine"):
            return 200, {"nodes": []}
        if (method, path) == ("POST", "/api/nodes/register"):
            asked = json.loads(body)
            self.nodes[NODE_ID] = {k: asked.get(k) for k in ("label", "latitude", "longitude", "altitude_m")}
            return 201, {"node_id": NODE_ID}
        if method == "PATCH" and re.fullmatch(r"/api/nodes/[^/]+", path):
            update = json.loads(body)
            self.nodes.setdefault(path[len("/api/nodes/"):], {}).update(
                {k: v for k, v in update.items() if k in ("label", "latitude", "longitude", "altitude_m")})
            return 200, None
        if method == "POST" and re.fullmatch(r"/api/nodes/[^/]+/heartbeat", path):
            return 200, None
        if (method, path) == ("POST", "/api/observations"):
            return 200, {"accepted": len(json.loads(body).get("observations", []))}
        if (method, path) == ("GET", "/api/observations/mine"):
            limit, offset = int(query["limit"][0]), int(query.get("offset", ["0"])[0])
            return 200, {"observations": self.observations[offset:offset + limit], "total": len(self.observations)}
        if (method, path) == ("GET", "/api/rewards/mine"):
            return 200, self.rewards
        if (method, path) == ("GET", "/api/points/mine"):
            return 200, {"balance": 1234.5, "history": []}
        return 404, {"error": "not found"}


class HoldingBackend(Backend):
    """The stand-in service, which can be made slow and made to hang: it
    takes each request and holds its answer until it answers again (or its
    bound, so that no thread outlives the run)."""

    def __init__(self, folder, **kwargs):
        super().__init__(folder, **kwargs)
        self.delay = 0.0
        self.answering = threading.Event()
        self.answering.set()
        # A client that gave up on a held answer is no news.
        self.https.server.handle_error = lambda *args: None

    def answer(self, *args):
        if self.delay:
            time.sleep(self.delay)
        self.answering.wait(600)
        return super().answer(*args)

    def held(self):
        """Requests taken and not answered yet."""
        with self.lock:
            return len(self.requests) - len(self.answers)


KINDS = [("fm_rds", 98100000, "pi_D3C2", 25.0), ("lte_pss", 796000000, "pci_214", 14.5),
         ("dtv_atsc", 575000000, "atsc_ch32", 7.25)]


# The service's records carry fixed times, so the screens read the same in every run.
OBSERVED_FROM = calendar.timegm((2026, 12, 14, 10, 0, 0))


def observation(i):
    signal_type, frequency, source, snr = KINDS[i % len(KINDS)]
    at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(OBSERVED_FROM - 60 * i))
    return {"id": f"obs-{i}", "node_id": NODE_ID, "signal_type": signal_type, "observed_at": at,
            # The service sends the frequency as a text holding the number.
            "frequency_hz": str(frequency), "timestamp_ns": None, "tdoa_offset_ns": None, "signal_strength_dbm": -61.5,
            "snr_db": snr, "source_id": source, "raw_data": None, "created_at": at}


REWARDS = {
    "rewards": [
        {"id": "rw-1", "node_id": NODE_ID, "epoch": 412, "amount": "12.5", "reason": "observation",
         "status": "confirmed", "tx_hash": None, "created_at": "2026-12-14T09:00:00Z"},
        {"id": "rw-2", "node_id": NODE_ID, "epoch": 411, "amount": "1500", "reason": "streak_bonus",
         "status": "paid", "tx_hash": None, "created_at": "2026-12-13T09:00:00Z"},
    ],
    "total_earned": "1512.5",
    "multiplier": None,
    "recent_breakdowns": [{"amount": 12.5, "reason": "observation", "created_at": None,
                           "breakdown": {"sdr_multiplier": 1.25}}],
}


# The epoch of a long-lived account's newest reward: room for a million before it.
FIRST_EPOCH = 1000000


def reward(i):
    """The `i`th reward of a long-lived account, newest first."""
    return {"id": f"rw-{i}", "node_id": NODE_ID, "epoch": FIRST_EPOCH - i, "amount": "0.25", "reason": "observation",
            "status": "paid", "tx_hash": None, "created_at": "2026-12-14T09:00:00Z"}


def reward_history(count):
    """The reward list of an account with `count` rewards."""
    return {**REWARDS, "rewards": [reward(i) for i in range(count)]}


def long_reward_list(size):
    """The reward list of a long-lived account: at least `size` bytes of
    JSON, sent whole as the service sends it."""
    rewards = []
    length = 0
    while length < size:
        rewards.append(reward(len(rewards)))
        length += len(json.dumps(rewards[-1])) + 2
    return {**REWARDS, "rewards": rewards}


def dongle(folder):
    """Environment entries that give a process one simulated RTL2832U: its
    USB entry in a sysfs of its own and its radio scene (an FM station, an
    LTE cell and an ATSC channel, each from a recording). A second call on
    the same folder gives the same dongle."""
    bed = os.path.join(folder, "usb")
    device = os.path.join(bed, "sys", "devices", "pci0000:00", "0000:00:14.0", "usb1", "1-1")
    os.makedirs(device, exist_ok=True)
    attributes = {"idVendor": "0bda", "idProduct": "2838", "manufacturer": "Realtek", "product": "RTL2838UHIDIR",
                  "serial": "00000001", "busnum": "1", "devnum": "4",
                  "uevent": "DEVTYPE=usb_device\nBUSNUM=001\nDEVNUM=004\n"}
    for name, value in attributes.items():
        with open(os.path.join(device, name), "w") as f:
            f.write(value + "\n")
    links = os.path.join(bed, "sys", "bus", "usb", "devices")
    os.makedirs(links, exist_ok=True)
    if not os.path.lexists(os.path.join(links, "1-1")):
        os.symlink("../../../devices/pci0000:00/0000:00:14.0/usb1/1-1", os.path.join(links, "1-1"))
    os.makedirs(os.path.join(bed, "sys", "class"), exist_ok=True)

    scene = os.path.join(folder, "scene.txt")
    with open(scene, "w") as f:
        f.write("devices 1\nnoise 2\n"
                f"source 89000000 {DATA}/fm/gr_station_1024k.iq\n"
                f"source 796000000 {DATA}/lte/f796_s1.92_nid2_0.iq\n"
                f"source 470309441 {DATA}/dtv/atsc_ch14_gnuradio.iq\n")
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {
        "UMOCKDEV_DIR": bed,
        "LD_PRELOAD": f"{UMOCKDEV_PRELOAD}:{FAKE_RTLSDR}",
        "FAKE_RTLSDR_SCENE": scene,
        # The preloaded libraries come before a sanitizer's runtime.
        "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0",
        "NO_COLOR": "1",
    }


def small_plan_config(backend, key, label="ROOF-01"):
    """A configured node whose scan plan covers just the scene, so a cycle
    ends within seconds."""
    return f"""[api]
url = "{backend.origin}"
key = "{key}"

[node]
id = ""
hardware_type = "tier1_rtlsdr"
label = "{label}"

[node.location]
latitude = 52.52
longitude = 13.405
altitude_m = 34.0

[daemon]
heartbeat_interval_secs = 3600
submit_interval_secs = 30
status_bind = "127.0.0.1:8420"

[sdr]
device_index = 0
sample_rate = 1024000
center_frequency = 100000000
gain = 0

[scanning]
mode = "both"
interval_seconds = 1
weight_lte = 1
weight_dtv = 1
weight_fm = 1
retune_delay_ms = 0
capture_retries = 0

[scanning.fm]
frequencies = []
sweep_start = 88000000
sweep_end = 90000000
sweep_step = 1000000

[scanning.lte]
frequencies = []
sweep_bands = [[793000000, 799000000, 3000000]]

[scanning.dtv]
frequencies = []
sweep_start = 470000000
sweep_end = 476000000
sweep_step = 6000000
"""


# The page as its owner uses it: controls are found by their visible name
# (text or aria-label) or their label, and worked with DOM events.
PAGE_HELPERS = r"""
const visible = (e) => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length);
const nameOf = (e) => (e.getAttribute('aria-label') || e.textContent || '').replace(/\s+/g, ' ').trim();
const control = (sel, name) => [...document.querySelectorAll(sel)].find((e) => visible(e) && nameOf(e) === name);
const labelled = (text) => {
  const label = [...document.querySelectorAll('label')].find((l) => visible(l) && l.textContent.replace(/\s+/g, ' ').trim() === text);
  return label && (label.control || document.getElementById(label.htmlFor));
};
"""


# How long a screen opened may take to show what a test waits for, by the
# page's clock: a wait in the page answers the test hook within its own limit.
SHOWN_LIMIT = LIMIT / 2


class Page:
    def __init__(self, app):
        self.app = app

    def run(self, script):
        return self.app.eval(PAGE_HELPERS + script)

    def text(self):
        return self.app.eval("return document.body.innerText")

    def wait_text(self, text, limit=LIMIT):
        try:
            wait_until(lambda: text in self.text(), limit=limit, what=repr(text))
        except AssertionError:
            raise AssertionError(f"{text!r} not shown; the page shows:\n{self.text()}") from None

    def card(self, label):
        """The text of the card (section) labelled `label`, its white space
        collapsed, or None where there is none."""
        return self.run(f"const c = document.querySelector('section[aria-label=\"{label}\"]');"
                        "return c ? c.innerText.replace(/\\s+/g, ' ').trim() : null")

    def activity(self):
        """The dashboard's activity label (SCANNING, READY or PAUSED), or
        None off the dashboard."""
        card = self.card("SIGNAL ACTIVITY")
        return card.split(" ")[2] if card else None

    def wait_scanning(self):
        """Waits until the dashboard shows a daemon that answers with its
        scanning on. Whether a poll finds it in a scan or in the pause
        between two is chance, so both count."""
        try:
            wait_until(lambda: self.activity() in ("SCANNING", "READY"), what="a scanning daemon")
        except AssertionError:
            raise AssertionError(f"no scanning daemon shown; the page shows:\n{self.text()}") from None

    def path(self):
        return self.app.eval("return location.pathname + location.search")

    def wait_path(self, path):
        try:
            wait_until(lambda: self.path() == path, what=f"the route {path}")
        except AssertionError:
            raise AssertionError(f"the route is {self.path()}, not {path}; the page shows:\n{self.text()}") from None

    def has(self, name, sel="button, a, [role=tab]"):
        return self.run(f"return !!control({json.dumps(sel)}, {json.dumps(name)})")

    def click(self, name, sel="button, a, [role=tab]"):
        # Found and clicked in one step: the page may render anew in between.
        try:
            wait_until(lambda: self.run(f"const c = control({json.dumps(sel)}, {json.dumps(name)});"
                                        "if (!c || c.disabled) return false; c.click(); return true;"),
                       what=f"the control {name!r}")
        except AssertionError:
            raise AssertionError(f"no control {name!r} to click; the page shows:\n{self.text()}") from None

    def change_screen(self, label, path, shown):
        """Clicks the rail's `label` and waits in the page until the screen
        at `path` shows `shown` (or one of the texts it parts with "|") and
        has been drawn: the milliseconds from the click until then, by the
        page's own clock. The page waits for it SHOWN_LIMIT seconds at most,
        well within the test hook's own limit: a screen that never shows it
        fails with what it shows instead of leaving the hook without an
        answer."""
        ms = wait_until(lambda: self.run(f"""
            const link = control('nav a', {json.dumps(label)});
            if (!link) return false;
            const start = performance.now();
            link.click();
            const main = () => document.querySelector('main');
            const marks = {json.dumps(shown.split("|"))};
            while (location.pathname !== {json.dumps(path)} || !main() || !marks.some((m) => main().innerText.includes(m))) {{
              if (performance.now() - start > {SHOWN_LIMIT * 1000}) return -1;
              await new Promise((r) => setTimeout(r, 1));
            }}
            await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
            return Math.max(performance.now() - start, 0.001);"""), what=f"the {label} screen")
        if ms < 0:
            raise AssertionError(f"the {label} screen at {self.path()} does not show {shown!r} after {SHOWN_LIMIT} s; "
                                 f"the page shows:\n{self.text()}")
        return ms

    def fill(self, label, value):
        wait_until(lambda: self.run(f"""
            const input = labelled({json.dumps(label)});
            if (!input) return false;
            const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value').set;
            setter.call(input, {json.dumps(value)});
            input.dispatchEvent(new Event('input', {{bubbles: true}}));
            return true;"""), what=f"the field {label!r}")

    def shot(self, name):
        self.app.eval("await document.fonts.ready; await new Promise(r => requestAnimationFrame(() => r()))")
        return self.app.snapshot(name)


# The shell's error text for a call over its bound of calls in flight.
TOO_MANY_CALLS = "too many calls in flight"

# Counts, by command, the page's calls that the shell refuses for the calls
# in flight, whoever in the page makes them: the bridge makes such a call
# again by itself, so the screens never show it.
COUNT_REFUSALS = r"""
if (!window.__refused) {
  window.__refused = {};
  // Each call on its way to the gate, and each answer of the gate's.
  const named = new Map();
  document.addEventListener('zilvane-call', (event) => {
    const d = event.detail;
    if (typeof d !== 'string') return;
    const colon = d.indexOf(':');
    try {
      const message = JSON.parse(d.slice(colon + 1));
      if (message && typeof message.cmd === 'string') named.set(d.slice(0, colon), message.cmd);
    } catch (e) {}
  });
  document.addEventListener('zilvane-reply', (event) => {
    const d = event.detail;
    if (typeof d !== 'string') return;
    const colon = d.indexOf(':');
    const cmd = named.get(d.slice(0, colon));
    named.delete(d.slice(0, colon));
    if (cmd !== undefined && d.slice(colon + 1) === 'e' + %s)
      window.__refused[cmd] = (window.__refused[cmd] || 0) + 1;
  });
}
return true;
""" % json.dumps(TOO_MANY_CALLS)


def count_refusals(app):
    """From now on the page counts the calls refused for load; refusals() reads them."""
    app.eval(COUNT_REFUSALS)


def refusals(app):
    """{command: calls refused for load} since count_refusals() in this page."""
    return app.eval("return window.__refused")


# The rail's screens, in the order a walk round them takes.
RAIL = [("Signals", "/signals"), ("Rewards", "/rewards"), ("Settings", "/settings"), ("Dashboard", "/")]


def switch_screens(page, count, gap):
    """`count` changes of screen from the rail, `gap` seconds apart, round its screens."""
    for i in range(count):
        page.click(RAIL[i % len(RAIL)][0], "nav a")
        time.sleep(gap)


def reload(app):
    """Loads the page anew; the old document is marked so that it is not
    mistaken for the new one."""
    app.eval("window.__before_reload = true; location.reload()")
    wait_until(lambda: app.eval("return !window.__before_reload"), what="the reload")
    app.wait_loaded()


def hold_service_calls(app, backend, key, count, cmd="fetch_rewards"):
    """Calls `cmd` from a page script, which never gives a call up, until
    the service holds `count` requests unanswered (the screens' own among
    them)."""
    call = (f"window.__gate.postMessage(JSON.stringify({{cmd: {json.dumps(cmd)}, args: "
            f"{{apiUrl: {json.dumps(backend.origin)}, apiKey: {json.dumps(key)}}}}}))"
            ".catch(() => {}); return true")
    for _ in range(4 * count):
        if backend.held() >= count:
            return
        app.eval(call)
        time.sleep(0.1)
    wait_until(lambda: backend.held() >= count, what=f"{count} calls held by the service")


# Calls the proof of prove_refusals_counted makes at once: more than there
# are places among the service calls (kCallsInFlight in common/bounds.hpp).
PROOF_CALLS = 24


def prove_refusals_counted(app, backend, key):
    """Starts refusals() counting in this page, and first has one call
    refused for load and sees it counted, so that a count that then stays
    empty says that nothing was refused. Leaves the service answering and
    the count empty."""
    count_refusals(app)
    backend.answering.clear()
    try:
        # More calls at once than there are places among the service calls,
        # while the service answers none: some are refused however many of
        # the screens' own calls come and go meanwhile. (Calls with short
        # replies, which let their place go once answered.)
        app.eval(f"window.__proof = []; for (let i = 0; i < {PROOF_CALLS}; i++) "
                 "window.__gate.postMessage(JSON.stringify({cmd: 'fetch_points', "
                 f"args: {{apiUrl: {json.dumps(backend.origin)}, apiKey: {json.dumps(key)}}}}}))"
                 ".then(() => window.__proof.push('answered'), "
                 "(e) => window.__proof.push(String(e && e.message !== undefined ? e.message : e))); "
                 "return true;")
        wait_until(lambda: TOO_MANY_CALLS in app.eval("return window.__proof"), what="a call refused for load")
        wait_until(lambda: refusals(app).get("fetch_points", 0) >= 1, what="the refusal to be counted")
    finally:
        backend.answering.set()
    # Every one of them settled in the page, so none holds a place among
    # the window's calls: one that the service had not yet taken when it
    # answered again is not among those it held, and would otherwise reach
    # it after the test had made it hang, and hold its place until the
    # window's limit of a call.
    wait_until(lambda: len(app.eval("return window.__proof")) == PROOF_CALLS, what="the proof's calls to settle")
    app.eval("window.__refused = {}; return true")


def sign_out(page):
    """Signs out from the rail: the seconds until the sign-in screen shows."""
    start = time.monotonic()
    page.click("Sign out", "button")
    page.wait_text("Continue with Google")
    return time.monotonic() - start


class NodeTest(AppTest):
    """A window against the stand-in service, its side program against the
    simulated dongle; the daemon it started is ended with the window."""

    observations = 0
    # The stand-in service's class.
    service = Backend
    # The rewards the service holds: a number for the history of a
    # long-lived account, None for the two of REWARDS.
    rewards = None

    def setUp(self):
        super().setUp()
        self.backend = self.service(self.workdir, observations=self.observations, rewards=self.rewards)
        self.addCleanup(self.backend.close)
        self.config_path = os.path.join(self.config_dir, "config.toml")
        # Daemons the test started itself, beside the window.
        self.daemons = []

    def tearDown(self):
        for daemon in self.daemons:
            if daemon.poll() is None:
                daemon.kill()
                daemon.wait()
        super().tearDown()
        wait_until(lambda: not processes_running(SIDE_DAEMON), what="the side program to end")

    def start_daemon(self):
        """The real daemon on the application's own config.toml (so on 8420),
        started by hand rather than by the window."""
        self.daemon_log = os.path.join(self.workdir, f"daemon-{len(self.daemons)}.log")
        env = dict(os.environ, ProgramData=os.path.join(self.workdir, "programdata"), CURL_CA_BUNDLE=self.backend.ca)
        env.update(dongle(os.path.join(self.workdir, f"dongle-{len(self.daemons)}")))
        with open(self.daemon_log, "wb") as out:
            daemon = subprocess.Popen([DAEMON, "--config", self.config_path], env=env, stdout=out, stderr=out)
        self.daemons.append(daemon)
        wait_until(lambda: self.daemon_status() or daemon.poll() is not None, what="the daemon to answer")
        self.assertIsNone(daemon.poll(), self.log())
        return daemon

    def stop_daemon(self, daemon):
        daemon.terminate()
        daemon.wait(60)

    def log(self):
        with open(self.daemon_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def open_window(self, key=None, config=None, env=None, program=APP, keyring=True):
        """The window, signed in with `key` when given, config.toml holding `config`;
        with `keyring` False, the page starts on the keyring as it is."""
        if config is not None:
            os.makedirs(self.config_dir, exist_ok=True)
            with open(self.config_path, "w") as f:
                f.write(config)
        # An owner's English locale, so figures show grouped as they would for them.
        full = {"ZILVANE_TEST_SERVICE_ORIGIN": self.backend.origin, "CURL_CA_BUNDLE": self.backend.ca,
                "LANG": "en_US.UTF-8"}
        full.update(dongle(self.workdir))
        full.update(env or {})
        app = self.start(env=full, program=program)
        if not keyring:
            return app, Page(app)
        # The keyring outlives a test: each starts from the state it asks for.
        if key is not None:
            self.backend.keys.add(key)
            self.assertEqual(app.call("store_api_key", {"key": key, "email": "owner@example.com"}), {"ok": None})
        else:
            self.assertEqual(app.call("clear_api_key"), {"ok": None})
        # Loaded anew with that state.
        reload(app)
        return app, Page(app)

    def stored_key(self, app):
        return app.call("get_api_key")["ok"]

    def wait_config(self, line):
        """config.toml once it holds `line`; the page writes it in the background."""
        def holding():
            try:
                with open(self.config_path) as f:
                    text = f.read()
            except FileNotFoundError:
                return None
            return text if line in text else None
        return wait_until(holding, what=f"config.toml to hold {line}")

    def daemon_status(self):
        """The daemon's /status, or None while it does not answer."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:8420/status", timeout=10) as r:
                return json.loads(r.read())
        except OSError:
            return None
