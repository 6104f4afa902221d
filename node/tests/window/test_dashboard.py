"""The running node in the real window: the dashboard against the real
daemon scanning its simulated dongle, Start and Stop Daemon, and the
signals and rewards screens against the stand-in service."""
import json
import os
import signal
import socket
import threading
import time
import unittest
import urllib.parse
import urllib.request

from rig import (FIRST_EPOCH, SIDE_DAEMON, HoldingBackend, NodeTest, count_refusals, hold_service_calls,
                 long_reward_list, prove_refusals_counted, refusals, reload, reward_history, sign_out, small_plan_config, switch_screens)
from support import LIMIT, REPLY_TEXT, png_pixel, processes_running, wait_until

KEY = "zk_live_owner"
# Milliseconds a screen change or the arrival of a long reply may hold the
# page or the window's main loop, in any build on a busy machine. Held for
# seconds is the fault: a long reply built into values on the main loop
# held it for several, a rewards list that built all its rows held a screen
# change for more than a minute. How soon they answer on a quiet machine is
# what node/bench/long_history.sh and large_reply.sh measure.
HELD_MS = 2000


def status_at(port):
    """The status record of what serves at 127.0.0.1:`port`, or None."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=10) as r:
            return json.loads(r.read())
    except OSError:
        return None


class Dashboard(NodeTest):
    def test_start_shows_the_daemons_figures_and_signals_and_stop_ends_it(self):
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY))
        page.wait_text("Daemon Stopped")
        self.assertEqual(processes_running(SIDE_DAEMON), [])
        page.shot("dashboard-01-stopped")

        page.click("Start Daemon")
        wait_until(lambda: len(processes_running(SIDE_DAEMON)) == 1, what="the side program")
        # A scan cycle: the daemon registered, scanned the scene and sent a batch.
        wait_until(lambda: self.backend.seen("POST", "/api/observations"), what="a batch of observations")
        self.assertEqual(len(self.backend.seen("POST", "/api/nodes/register")), 1)

        # The cards, the activity and the latest signals carry the daemon's
        # own record. It changes each cycle and the page polls on its own
        # time, so what the page shows must be one of the records the daemon
        # gave while the test watched. (A cycle scans for a fraction of a
        # second between pauses of a second, so the page, polling every 3 s,
        # may show READY for a minute: which of the two it shows is the
        # daemon's to say.)
        records = set()

        def agree():
            status = self.daemon_status()
            if status:
                b = status["signal_breakdown"]
                activity = "SCANNING" if status["scanner_active"] else "READY" if status["scanning_enabled"] else "PAUSED"
                records.add((f"SIGNALS FOUND {status['signals_found']:,} {b['lte']} LTE · {b['fm']} FM",
                             f"↑ {status['observations_submitted']:,} total",
                             tuple((r["type"], f"{r['frequency_hz'] / 1e6:.3f} MHz") for r in status["recent_signals"]),
                             activity))
            total = page.card("OBS / MIN") or ""
            rows = page.run("return [...document.querySelectorAll('main tbody tr')].filter((tr) => tr.cells.length > 1)"
                            ".map((tr) => [tr.cells[0].innerText.trim(), tr.cells[1].innerText.trim()])")
            shown = (page.card("SIGNALS FOUND"), total[total.find("↑"):], tuple(tuple(r) for r in rows),
                     page.activity())
            return shown in records and shown[2] != ()
        wait_until(agree, what="the page to show the daemon's figures, activity and latest signals")
        self.assertIn("1 device active", page.card("SDR BONUS"))
        # The scan found the scene: each of its stations reached the service.
        def kinds():
            return {(o["signal_type"], o["frequency_hz"]) for batch in self.backend.seen("POST", "/api/observations")
                    for o in batch["observations"]}
        wait_until(lambda: {("fm_rds", 89000000), ("lte_pss", 796000000), ("dtv_atsc", 470000000)} <= kinds(),
                   what="the scene's stations")
        page.shot("dashboard-02-running")

        page.click("Stop Daemon")
        wait_until(lambda: not processes_running(SIDE_DAEMON), what="the side program to end")
        page.wait_text("Daemon Stopped")
        page.shot("dashboard-03-stopped-again")

    def test_a_page_script_starts_the_daemon_on_its_configuration_only(self):
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY))
        page.wait_text("Daemon Stopped")
        bashrc = os.path.join(self.workdir, ".bashrc")
        with open(bashrc, "w") as f:
            f.write("alias ll='ls -l'\n")
        before = os.stat(bashrc)
        config = os.path.join(self.config_dir, "config.toml")
        refused = "Operation plugin:shell|spawn not allowed: {} may not be started with these arguments"
        for program, args in [
            ("binaries/zilvane-daemon", ["--config", bashrc]),
            ("binaries/zilvane-daemon", ["--config", os.path.join(self.config_dir, "other.toml")]),
            ("binaries/zilvane-daemon", ["--config", os.path.join(self.config_dir, "..", "network.zilvane.node",
                                                                 "config.toml")]),
            ("binaries/zilvane-daemon", ["--config", config, "--setup"]),
            ("binaries/zilvane-daemon", ["--config=" + config]),
            ("binaries/zilvane-daemon", []),
            ("binaries/myst_supervisor", ["-install", "-uid", "0"]),
        ]:
            reply = app.call("plugin:shell|spawn", {"program": program, "args": args, "channel": "c"})
            self.assertEqual(reply, {"error": refused.format(program)}, args)
        # Nothing started, nothing written.
        time.sleep(0.5)
        self.assertEqual(processes_running(SIDE_DAEMON), [])
        self.assertEqual(os.stat(bashrc).st_mtime_ns, before.st_mtime_ns)

        # The front end's own start runs the daemon on config.toml.
        page.click("Start Daemon")
        pid = wait_until(lambda: processes_running(SIDE_DAEMON), what="the side program")[0]
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1:-1], [b"--config", config.encode()])
        page.wait_text("Stop Daemon")
        page.click("Stop Daemon")
        wait_until(lambda: not processes_running(SIDE_DAEMON), what="the side program to end")


class EndedByItself(NodeTest):
    def test_a_crashed_daemon_says_how_it_ended_and_shows_its_last_lines(self):
        # A sanitizer build's runtime would take the signal and exit with
        # its own code; the daemon is to die of it as a release build does.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0:handle_segv=0"}
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY), env=env)
        page.wait_text("Daemon Stopped")
        page.click("Start Daemon")
        page.wait_scanning()
        # A scan cycle has run, so the daemon has lines of its own to show.
        wait_until(lambda: self.backend.seen("POST", "/api/observations"), what="a batch of observations")
        [pid] = processes_running(SIDE_DAEMON)
        os.kill(pid, signal.SIGSEGV)
        wait_until(lambda: not processes_running(SIDE_DAEMON), what="the side program to end")

        page.wait_text("The daemon ended by SIGSEGV.")
        lines = page.run("const out = document.querySelector('section[aria-label=\"Last output\"] pre');"
                         "return out ? out.textContent.split('\\n') : []")
        # The daemon's own log lines, the newest last, as it printed them,
        # after the mark of this run's start while it is among them.
        if lines and lines[0].startswith("── Daemon started at "):
            lines = lines[1:]
        self.assertTrue(5 <= len(lines) <= 20, lines)
        self.assertTrue(all("zilvane_daemon" in line for line in lines), lines)
        self.assertFalse(page.has("Stop Daemon"))
        page.shot("dashboard-04-ended-by-sigsegv")

        # Whether it runs again is the owner's call.
        time.sleep(1)
        self.assertEqual(processes_running(SIDE_DAEMON), [])
        page.click("Start Daemon")
        page.wait_scanning()
        self.assertNotIn("ended by", page.text())


    def test_the_last_output_opens_at_this_runs_newest_line_below_the_mark_of_its_start(self):
        # A daemon that cannot serve from its configured address (a group
        # address takes no connection) exits after a few warnings: more
        # lines than the box shows at once. The window offers a start for
        # it, as for any bind it can read.
        config = small_plan_config(self.backend, KEY).replace('status_bind = "127.0.0.1:8420"',
                                                                'status_bind = "224.0.0.1:8420"')
        app, page = self.open_window(key=KEY, config=config)
        # The window cannot reach a daemon that serves there, and says so
        # beside its Start button.
        page.wait_text("Daemon out of reach")
        box = "document.querySelector('section[aria-label=\"Last output\"] pre')"
        for run in range(2):
            page.run(f"const b = {box}; if (b) b.__earlier = true; return true")
            page.click("Start Daemon")
            wait_until(lambda: page.run(f"const b = {box}; return !!b && !b.__earlier && "
                                        "b.textContent.includes('Status server cannot serve')"),
                       what=f"run {run + 1}'s last output")
        page.wait_text("The daemon exited with code")
        view = page.run(f"const b = {box}; return {{top: b.scrollTop, height: b.clientHeight, "
                        "whole: b.scrollHeight, lines: b.textContent.split('\\n')}")
        lines = view["lines"]
        page.shot("dashboard-05-last-output-of-this-run")
        # The box holds more than it shows, and shows its newest line.
        self.assertGreater(view["whole"], view["height"], view)
        self.assertGreaterEqual(view["top"] + view["height"], view["whole"] - 2, view)
        # This run's lines only, opened by the mark of its start; the
        # newest is the reason it ended.
        self.assertTrue(lines[0].startswith("── Daemon started at "), lines)
        self.assertEqual(sum(line.startswith("── Daemon started") for line in lines), 1, lines)
        self.assertIn("Status server cannot serve from its configured address", lines[-1])
        self.assertEqual(sum("Status server cannot serve" in line for line in lines), 1, lines)


class DaemonElsewhere(NodeTest):
    def test_a_daemon_configured_to_serve_elsewhere_is_said_to_be_out_of_reach_not_without_hardware(self):
        config = small_plan_config(self.backend, KEY).replace('status_bind = "127.0.0.1:8420"',
                                                                'status_bind = "127.0.0.1:8421"')
        app, page = self.open_window(key=KEY, config=config)
        page.wait_text("Start Daemon")
        page.click("Start Daemon")
        wait_until(lambda: len(processes_running(SIDE_DAEMON)) == 1, what="the side program")
        # The daemon runs and scans, where the window does not look.
        wait_until(lambda: (status_at(8421) or {}).get("sdr_connected"), what="the daemon on 8421 with its dongle")
        blamed = ["SDR disconnected", "No device", "PAUSED", "Daemon Stopped"]
        # Watched across several of the window's status polls.
        for _ in range(8):
            text = page.text()
            self.assertEqual([b for b in blamed if b in text], [], text)
            self.assertIn('status_bind to "127.0.0.1:8421"', text)
            self.assertIn("looks for its daemon at 127.0.0.1:8420", text)
            time.sleep(1)
        self.assertTrue(page.has("Stop Daemon"))
        page.shot("dashboard-06-daemon-out-of-reach")

        page.click("Settings", "nav a")
        page.wait_path("/settings")
        # Settings' own sections, and the bind among them.
        try:
            wait_until(lambda: all(t in page.text() for t in ("Edit Location", 'status_bind to "127.0.0.1:8421"')),
                       what="Settings with the bind")
        except AssertionError:
            raise AssertionError(f"no bind in Settings; the page shows:\n{page.text()}\n{app.log_text()[-3000:]}") from None
        self.assertIn("looks for its daemon at 127.0.0.1:8420", page.text())
        self.assertNotIn("Daemon out of reach", page.text())
        page.shot("settings-daemon-out-of-reach")

        page.click("Dashboard", "nav a")
        page.click("Stop Daemon")
        wait_until(lambda: not processes_running(SIDE_DAEMON), what="the side program to end")
        page.wait_text("Daemon out of reach")

    def test_a_daemon_at_its_old_bind_after_the_file_was_edited_back_is_said_to_serve_there_with_the_step(self):
        config = small_plan_config(self.backend, KEY)
        app, page = self.open_window(key=KEY, config=config.replace('status_bind = "127.0.0.1:8420"',
                                                                    'status_bind = "127.0.0.1:8421"'))
        page.wait_text("Start Daemon")
        page.click("Start Daemon")
        wait_until(lambda: len(processes_running(SIDE_DAEMON)) == 1, what="the side program")
        # Serving, so it has read the file: it serves at 8421. Once its node
        # id is published it has registered and written the id into the
        # file; an edit made while that write is under way can still be
        # lost, which is not what this case is about.
        wait_until(lambda: (status_at(8421) or {}).get("node_id") not in (None, "", "pending"),
                   what="the daemon on 8421, registered")
        # The file edited back; the daemon keeps the bind it started with.
        with open(self.config_path, "w") as f:
            f.write(config)
        pid = processes_running(SIDE_DAEMON)[0]
        said = (f"The daemon that runs (pid {pid}) serves at 127.0.0.1:8421, not at config.toml's status_bind "
                '"127.0.0.1:8420": it took its bind when it started, and this window looks for it at 127.0.0.1:8420. '
                "Stop the daemon and start it again to take the file's bind.")
        try:
            page.wait_text(said)
        except AssertionError:
            raise AssertionError(f"not said; the page shows:\n{page.text()}\n{app.log_text()[-3000:]}") from None
        for _ in range(4):
            text = page.text()
            self.assertEqual(text.count(said), 1, text)
            self.assertNotIn("(no reply)", text)
            self.assertNotIn("it gave no reply", text)
            self.assertFalse(page.has("Start Daemon"), text)
            time.sleep(1)
        page.shot("dashboard-12-daemon-at-its-old-bind")
        # The step: a restart takes the file's bind.
        page.click("Stop Daemon")
        wait_until(lambda: not processes_running(SIDE_DAEMON), what="the side program to end")
        page.wait_text("Start Daemon")
        page.click("Start Daemon")
        page.wait_scanning()
        self.assertNotIn(said, page.text())
        page.click("Stop Daemon")
        wait_until(lambda: not processes_running(SIDE_DAEMON), what="the side program to end")


class BindWords(NodeTest):
    def test_an_unreadable_bind_and_one_on_every_interface_are_said_as_they_are(self):
        with_bind = lambda bind: small_plan_config(self.backend, KEY).replace('status_bind = "127.0.0.1:8420"',
                                                                             f'status_bind = "{bind}"')
        # A bind the daemon cannot read: a daemon started with it serves nowhere.
        unreadable = 'status_bind to "127.0.0.1:99999", which cannot be read (invalid port value)'
        app, page = self.open_window(key=KEY, config=with_bind("127.0.0.1:99999"))
        page.wait_text("Daemon out of reach")
        page.wait_text(unreadable)
        self.assertNotIn("serves where the window cannot see it", page.text())
        # A start that would end at once is not offered; the word says what mends it.
        for _ in range(4):
            self.assertFalse(page.has("Start Daemon"), page.text())
            time.sleep(1)
        self.assertIn('Set status_bind = "127.0.0.1:8420" in config.toml and start the daemon again.', page.text())
        page.shot("dashboard-10-bind-unreadable")
        page.click("Settings", "nav a")
        page.wait_path("/settings")
        page.wait_text("Edit Location")
        page.wait_text(unreadable)
        self.assertNotIn("serves where the window cannot see it", page.text())
        page.shot("settings-bind-unreadable")

        # Every interface: the window reaches the daemon, and so does the network.
        with open(self.config_path, "w") as f:
            f.write(with_bind("0.0.0.0:8420"))
        open_word = ('The daemon\'s status_bind in config.toml, "0.0.0.0:8420", serves on every network interface of '
                     "this machine: every machine on the network can read the daemon's status and position.")
        page.click("Dashboard", "nav a")
        page.wait_path("/")
        page.wait_text("Start Daemon")
        page.click("Start Daemon")
        page.wait_scanning()
        page.wait_text(open_word)
        self.assertIn("Changes stay refused to callers on other machines.", page.text())
        page.shot("dashboard-11-bind-every-interface")
        page.click("Settings", "nav a")
        page.wait_path("/settings")
        page.wait_text("Edit Location")
        page.wait_text(open_word)
        page.shot("settings-bind-every-interface")
        page.click("Dashboard", "nav a")
        page.click("Stop Daemon")
        wait_until(lambda: not processes_running(SIDE_DAEMON), what="the side program to end")


class StandInOnThePort:
    """A program of the owner's on the daemon's port: it answers /status with
    `body`, or with None closes every connection without a word."""

    def __init__(self, body):
        self.body = body
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 8420))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                if self.body is None:
                    continue
                conn.settimeout(5)
                request = b""
                try:
                    while b"\r\n\r\n" not in request:
                        piece = conn.recv(4096)
                        if not piece:
                            break
                        request += piece
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                                 b"Connection: close\r\n\r\n" % len(self.body) + self.body)
                except OSError:
                    pass

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


# The shell's answer to a Start while a program of the owner's holds the port.
REFUSED = "The daemon already runs (a program of yours listens on port 8420); no second one was started"


class DaemonNotAnswering(NodeTest):
    """A daemon of the owner's that runs and does not answer is never called
    stopped: the dashboard says why it gave nothing, keeps what it last
    gave, offers no Start, and the shell starts no second daemon beside it."""

    # Words of a view that would take the daemon for stopped.
    STOPPED = ["Daemon Stopped", "Start the daemon to begin observing"]

    def spawn_refused(self, app):
        """Asks the shell for the side program as the page's Start does: the
        answer's error, or the whole answer when it has none."""
        config = app.call("plugin:path|resolve_directory", {"directory": "AppConfig"})["ok"] + "/config.toml"
        reply = app.call("plugin:shell|spawn",
                         {"program": "binaries/zilvane-daemon", "args": ["--config", config], "channel": "c"})
        return reply.get("error", json.dumps(reply))

    def assert_not_stopped(self, page):
        text = page.text()
        self.assertEqual([w for w in self.STOPPED if w in text], [], text)
        self.assertFalse(page.has("Start Daemon"), text)

    def test_each_way_of_not_answering_is_said_with_its_reason_and_nothing_is_started(self):
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY))
        page.wait_text("Daemon Stopped")
        too_long = b'{"node_id":"' + b"x" * (300 << 10) + b'"}'
        rows = [("an over-long /status reply", too_long, "reply too long",
                 "its status reply is too long for this window to read", "dashboard-08-not-answering-reply-too-long"),
                ("empty replies", None, "empty reply", "it closed each call without a reply",
                 "dashboard-09-not-answering-empty-reply")]
        for name, body, reason, words, shot in rows:
            with self.subTest(name):
                stand_in = StandInOnThePort(body)
                try:
                    page.wait_text(f"The daemon runs but does not answer: {words}.")
                    # Each reason once, in words.
                    self.assertNotIn(f"({reason})", page.text())
                    self.assert_not_stopped(page)
                    self.assertIn("Daemon not answering", page.text())
                    self.assertIn("It has given this window no figures yet.", page.text())
                    self.assertEqual(self.spawn_refused(app), REFUSED)
                    self.assertEqual(processes_running(SIDE_DAEMON), [])
                    page.shot(shot)
                finally:
                    stand_in.close()
                # Nothing of the owner's listens any more: now it is stopped.
                page.wait_text("Daemon Stopped")
                self.assertNotIn("Daemon not answering", page.text())

    def test_a_daemon_stopped_for_25_s_keeps_its_figures_and_is_never_called_stopped(self):
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY))
        daemon = self.start_daemon()
        page.wait_scanning()
        # The daemon's own figures on the page (a status has arrived).
        wait_until(lambda: "↑ -- total" not in (page.card("OBS / MIN") or "↑ -- total"), what="the daemon's figures")
        os.kill(daemon.pid, signal.SIGSTOP)
        stopped_at = time.monotonic()
        # As the last answer before the stop left them.
        time.sleep(1)
        figures = (page.card("SIGNALS FOUND"), page.card("OBS / MIN"))
        aged = None
        try:
            # Watched all through the stop: never stopped, never a Start;
            # and from the first missed call on (a call times out after 5 s,
            # some 8 s after the last answer), never shown as live.
            while time.monotonic() - stopped_at < 25 or "Daemon not answering" not in page.text():
                self.assert_not_stopped(page)
                text = page.text()
                if aged is None and "last answer" in text:
                    aged = time.monotonic() - stopped_at
                    self.assertNotIn("Daemon not answering", text)
                    self.assertIn("The daemon did not answer the last status call: the figures below are from its "
                                  "last answer", text)
                    page.shot("dashboard-13-last-answer-aged")
                if aged is not None:
                    self.assertRegex(page.card("SIGNAL ACTIVITY") or "", r"(SCANNING|READY|PAUSED) ?· last answer \d+ s ago")
                self.assertLess(time.monotonic() - stopped_at, 60, text)
                time.sleep(0.5)
            self.assertIsNotNone(aged, "the figures were never said to be old")
            self.assertLess(aged, 20, "the age came only with the word that the daemon does not answer")
            self.assertIn("it did not answer within 5 seconds.", page.text())
            self.assertNotIn("(timed out)", page.text())
            self.assertRegex(page.text(), r"The figures below are the last it gave \(last answer \d+ s ago\)\.")
            self.assertEqual((page.card("SIGNALS FOUND"), page.card("OBS / MIN")), figures)
            self.assertEqual(self.spawn_refused(app), REFUSED)
            self.assertEqual(processes_running(SIDE_DAEMON), [])
            page.shot("dashboard-07-not-answering-stopped-daemon")
        finally:
            os.kill(daemon.pid, signal.SIGCONT)
        # Once it answers again the word goes, and it was never a new daemon.
        wait_until(lambda: "Daemon not answering" not in page.text(), what="the word to go")
        page.wait_scanning()
        self.assertEqual(len(self.backend.seen("POST", "/api/nodes/register")), 1)


class ServiceScreens(NodeTest):
    observations = 26

    def test_signals_and_rewards_show_the_services_data(self):
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY))
        page.click("Signals", "nav a")
        page.wait_path("/signals")
        page.wait_text("Page 1 / 2")
        self.assertEqual(page.run("return document.querySelectorAll('main tbody tr').length"), 25)
        for text in ["26 TOTAL", "98.10 MHz", "pi_D3C2", "pci_214", "atsc_ch32"]:
            page.wait_text(text)
        # Band coverage counts the page on display: 25 of the cycle FM, LTE, DTV.
        self.assertEqual(page.run("return [...document.querySelectorAll('[data-testid^=band-]')]"
                                  ".map((r) => r.innerText.replace(/\\s+/g, ' ').trim())"),
                         ["FM 87.5–108 MHz 9", "LTE 600–960 MHz 8", "DTV 470–608 MHz 8"])
        page.shot("signals-01-page-1")
        page.click("Next")
        page.wait_text("Page 2 / 2")
        self.assertEqual(page.run("return document.querySelectorAll('main tbody tr').length"), 1)
        page.shot("signals-02-page-2")
        asked = [urllib.parse.parse_qs(r[2]) for r in self.backend.requests if r[1] == "/api/observations/mine"]
        self.assertEqual([(q["limit"], q["offset"]) for q in asked[:2]], [(["25"], ["0"]), (["25"], ["25"])])

        page.click("Rewards", "nav a")
        page.wait_path("/rewards")
        for text in ["1,234.50\nZVP", "×1.3", "EP412", "12.50 ZVP", "1,500.00 ZVP"]:
            page.wait_text(text)
        page.shot("rewards-01")
        for r in self.backend.requests:
            if r[1] in ("/api/observations/mine", "/api/rewards/mine", "/api/points/mine"):
                self.assertEqual(r[3].get("Authorization"), f"Bearer {KEY}")


class LongLivedAccount(NodeTest):
    def test_five_mib_of_rewards_show_whole(self):
        self.backend.rewards = long_reward_list(5 << 20)
        count = len(self.backend.rewards["rewards"])
        self.assertGreater(len(json.dumps(self.backend.rewards)), 5 << 20)
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY))
        page.click("Rewards", "nav a")
        page.wait_path("/rewards")
        rows = "return [...document.querySelectorAll('main li')]"
        text = ".map((li) => li.innerText.replace(/\\s+/g, ' ').trim())"
        wait_until(lambda: page.run(rows + ".length") > 0, limit=120, what="the rewards on screen")
        # Only the rows in view are built, the first reward first; the list
        # counts all of them.
        self.assertLess(page.run(rows + ".length"), 60)
        self.assertEqual(page.run(rows + ".slice(0, 1)" + text), [f"EP{FIRST_EPOCH} OBSERVATION paid 0.25 ZVP"])
        self.assertEqual(page.run(rows + "[0].getAttribute('aria-setsize')"), str(count))

        # Scrolled to the end, the last reward shows at the bottom of the view.
        page.run("const m = document.querySelector('main'); m.scrollTop = m.scrollHeight; return true")
        wait_until(lambda: page.run(rows + ".at(-1).getAttribute('aria-posinset')") == str(count),
                   what="the last reward")
        self.assertEqual(page.run(rows + ".slice(-1)" + text), [f"EP{FIRST_EPOCH - count + 1} OBSERVATION paid 0.25 ZVP"])
        self.assertTrue(page.run("const m = document.querySelector('main').getBoundingClientRect();"
                                 "const r = [...document.querySelectorAll('main li')].at(-1).getBoundingClientRect();"
                                 "return r.top >= m.top && r.bottom <= m.bottom + 1"))
        self.assertLess(page.run(rows + ".length"), 60)
        # The balance has a call of its own, which may still be on its way
        # while the page was busy with the list.
        balance = "return document.querySelector('[data-testid=points-balance]').innerText"
        wait_until(lambda: page.run(balance) == "1,234.50", limit=90, what="the points balance")
        page.shot("rewards-02-long-lived-account")
        # Large replies one after another reach the page whole, each time.
        for _ in range(2):
            self.assertEqual(app.eval("const r = await window.__gate.postMessage(JSON.stringify({cmd: "
                                      f"'fetch_rewards', args: {{apiUrl: {json.dumps(self.backend.origin)}, "
                                      f"apiKey: {json.dumps(KEY)}}}}})); return JSON.parse({REPLY_TEXT}).rewards.length"),
                             count)
        # A call that sends the tag of the text it holds gets {unchanged: true}
        # while the reply stays the same, and the whole reply once it differs.
        call = ("const h = window.__gate; const m = {cmd: 'fetch_rewards', args: "
                f"{{apiUrl: {json.dumps(self.backend.origin)}, apiKey: {json.dumps(KEY)}}}}};")
        tagged = app.eval(call + "const r = await h.postMessage(JSON.stringify(m));"
                          "const same = await h.postMessage(JSON.stringify({...m, unlessTag: r.tag}));"
                          "const other = await h.postMessage(JSON.stringify({...m, unlessTag: '0'.repeat(64)}));"
                          "return [/^[0-9a-f]{64}$/.test(r.tag), same, Object.keys(other).sort(), other.tag === r.tag];")
        self.assertEqual(tagged, [True, {"unchanged": True}, ["tag", "textAt"], True])

    def test_a_long_reply_reaches_the_page_whole_while_the_window_keeps_answering(self):
        # Twenty megabytes of rewards, some with text outside ASCII.
        history = reward_history(120000)
        for i in (0, 777, 119999):
            history["rewards"][i]["reason"] = f"observación {i} – 📡"
        self.backend.rewards = json.dumps(history).encode()
        self.backend.keys.add(KEY)
        app, page = self.open_window()
        page.wait_text("Continue with Google")
        app.hook({"op": "loop_gaps"})
        got = app.eval("const r = await window.__gate.postMessage(JSON.stringify({cmd: 'fetch_rewards', "
                       f"args: {{apiUrl: {json.dumps(self.backend.origin)}, apiKey: {json.dumps(KEY)}}}}}));"
                       f"const text = {REPLY_TEXT}; const rows = JSON.parse(text).rewards;"
                       "const again = await fetch(r.textAt).then((x) => x.status, (e) => String(e));"
                       "return [Object.keys(r), text.length, rows.length, rows[0].id, rows[rows.length - 1].id,"
                       " rows.filter((x) => x.reason !== 'observation').map((x) => x.reason), again];")
        longest = app.hook({"op": "loop_gaps", "stop": True})["longest_ms"]
        keys, length, rows, first, last, reasons, again = got
        # Handed over as an address on the page's origin, read once, with its tag.
        self.assertEqual(sorted(keys), ["tag", "textAt"])
        self.assertNotEqual(again, 200)
        self.assertEqual((rows, first, last), (120000, "rw-0", "rw-119999"))
        self.assertGreater(length, 18 << 20)
        self.assertEqual(reasons, [f"observación {i} – 📡" for i in (0, 777, 119999)])
        # Read from there, a reply this long holds the window's main loop for
        # a few milliseconds at a time; built into values there, it held it
        # for seconds.
        self.assertLess(longest, HELD_MS, "the main loop stalled")
        self.assertEqual(app.window()["title"], "Zilvane Node")


    def test_a_burst_of_calls_settles_each_with_its_reply_or_too_many_calls_in_flight(self):
        # Long replies, each read from the page's origin: far more called at
        # once than may be in flight.
        self.backend.rewards = long_reward_list(256 << 10)
        self.backend.keys.add(KEY)
        app, page = self.open_window()
        page.wait_text("Continue with Google")
        length, counts, again = app.eval(
            "const h = window.__gate; const m = {cmd: 'fetch_rewards', args: "
            f"{{apiUrl: {json.dumps(self.backend.origin)}, apiKey: {json.dumps(KEY)}}}}};"
            f"const read = async () => {{ const r = await h.postMessage(JSON.stringify(m)); return {REPLY_TEXT}; }};"
            "const one = await read();"
            "const all = await Promise.all(Array.from({length: 200}, () => read().then("
            " (t) => t === one ? 'reply' : 'another text', (e) => String(e && e.message !== undefined ? e.message : e))));"
            "const counts = {}; for (const a of all) counts[a] = (counts[a] || 0) + 1;"
            "return [one.length, counts, (await read()) === one];")
        self.assertGreater(length, 64 << 10)
        # Every call settled: with its reply (those in flight at once all
        # fit), or refused at once. Once they have, the next call is answered.
        self.assertEqual(sorted(counts), ["reply", "too many calls in flight"], counts)
        self.assertGreaterEqual(counts["reply"], 16)
        self.assertEqual(sum(counts.values()), 200)
        self.assertTrue(again)


class HangingService(NodeTest):
    """A service that takes every request and never answers keeps the owner
    from nothing local: the calls it holds are bounded apart from the local
    ones, given up with their screen, and dropped with their page."""

    service = HoldingBackend

    def hang(self):
        self.backend.answering.clear()
        self.addCleanup(self.backend.answering.set)

    def test_forty_screen_switches_have_no_call_refused_and_stop_sign_out_and_quit_work(self):
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY))
        page.click("Start Daemon")
        page.wait_text("Stop Daemon", limit=120)
        prove_refusals_counted(app, self.backend, KEY)
        self.hang()
        # Each screen's calls to the service hang until the owner leaves it.
        switch_screens(page, 40, 0.3)
        self.assertEqual(refusals(app), {})
        # Stop, and sign-out straight after, while the screens' calls may
        # still be in flight.
        page.click("Dashboard", "nav a")
        page.click("Stop Daemon")
        sign_out(page)
        self.assertEqual(app.call("get_api_key"), {"ok": None})
        wait_until(lambda: not processes_running(SIDE_DAEMON), what="the side program to end")
        self.assertEqual(refusals(app), {})
        app.hook({"op": "tray", "id": "quit"})
        self.assertEqual(app.proc.wait(LIMIT), 0, app.log_text())

    def test_after_a_reload_with_sixteen_long_calls_in_flight_the_new_pages_calls_are_answered(self):
        self.backend.rewards = long_reward_list(256 << 10)
        count = len(self.backend.rewards["rewards"])
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY))
        page.wait_text("Daemon Stopped")
        prove_refusals_counted(app, self.backend, KEY)
        self.hang()
        hold_service_calls(app, self.backend, KEY, 16)
        reload(app)
        count_refusals(app)
        # The calls of the page that went still hang at the service; the
        # new page's local calls are answered at once all the same.
        self.assertEqual(app.call("get_api_key"), {"ok": KEY})
        self.assertEqual(app.call("read_config", {"path": self.config_path})["ok"]["api"]["key"], KEY)
        # Once the service answers (within the window's 10-s limit of a
        # call), the old page's long replies are dropped, and the new
        # page's calls to it are answered.
        self.backend.answering.set()
        rewards = app.call("fetch_rewards", {"apiUrl": self.backend.origin, "apiKey": KEY})["ok"]["rewards"]
        self.assertEqual(len(rewards), count)
        page.click("Rewards", "nav a")
        wait_until(lambda: page.run("return document.querySelectorAll('main li').length") > 0,
                   what="the rewards listed")
        self.assertEqual(refusals(app), {})


class FailingService(NodeTest):
    """A service that stops answering while the owner walks the screens:
    each shows this sign-in's last figures with the failure beside them,
    never a zero or an empty list that the service did not send, and the
    failure stays until a call succeeds."""

    service = HoldingBackend
    observations = 26

    BANDS = ["FM 87.5–108 MHz 9", "LTE 600–960 MHz 8", "DTV 470–608 MHz 8"]

    def bands(self, page):
        return page.run("return [...document.querySelectorAll('[data-testid^=band-]')]"
                        ".map((r) => r.innerText.replace(/\\s+/g, ' ').trim())")

    def notice(self, page):
        """The failure notice in the screen, or None."""
        return page.run("const a = document.querySelector('main [role=alert]'); return a ? a.innerText.trim() : null")

    def signals_as_known(self, page):
        text = page.text()
        self.assertIn("26 TOTAL", text)
        self.assertIn("26 observations", text)
        self.assertEqual(self.bands(page), self.BANDS, text)

    def rewards_as_known(self, page):
        text = page.text()
        self.assertIn("1,234.50\nZVP", text)
        self.assertIn("×1.3", text)
        self.assertNotIn("No rewards yet", text)
        self.assertGreater(page.run("return document.querySelectorAll('main li').length"), 0, text)

    def passes(self, check, page):
        try:
            check(page)
            return True
        except AssertionError:
            return False

    def watch(self, page, seconds, check):
        """Runs `check` every half second for `seconds`."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            check()
            time.sleep(0.5)

    def test_each_screen_keeps_its_last_figures_and_the_failure_until_the_service_answers(self):
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY))
        page.click("Start Daemon")
        page.wait_text("Stop Daemon", limit=120)
        page.change_screen("Signals", "/signals", "26 TOTAL")
        wait_until(lambda: self.bands(page) == self.BANDS, what="the band coverage")
        page.change_screen("Rewards", "/rewards", "EP412")
        page.wait_text("1,234.50\nZVP")
        page.change_screen("Dashboard", "/", "1,513")

        self.backend.answering.clear()
        self.addCleanup(self.backend.answering.set)
        # Each screen opened now asks the service, which holds the call past
        # the window's limit: meanwhile the screen shows what it last had.
        page.change_screen("Signals", "/signals", "TOTAL")
        self.watch(page, 3, lambda: self.signals_as_known(page))
        wait_until(lambda: self.notice(page), what="the failure beside the signals")
        # What failed: the service does not answer; the key is good.
        self.assertEqual(self.notice(page), "Network unavailable — check your connection")
        self.signals_as_known(page)
        page.shot("failing-service-01-signals")
        page.change_screen("Rewards", "/rewards", "POINTS BALANCE")
        # The list last read is read again from the text kept of it, in the
        # moments after the screen opened.
        self.assertNotIn("No rewards yet", page.text())
        wait_until(lambda: page.run("return document.querySelectorAll('main li').length") > 0, limit=2,
                   what="the rewards last listed")
        self.watch(page, 3, lambda: self.rewards_as_known(page))
        wait_until(lambda: self.notice(page), what="the failure beside the rewards")
        self.rewards_as_known(page)
        page.shot("failing-service-02-rewards")

        # Back and forth: each screen shows its failure from the start, and
        # keeps it while its own call is held again.
        for label, path, mark, known in [("Dashboard", "/", "1,513", None),
                                         ("Signals", "/signals", "TOTAL", self.signals_as_known),
                                         ("Rewards", "/rewards", "POINTS BALANCE", self.rewards_as_known),
                                         ("Dashboard", "/", "1,513", None)]:
            page.change_screen(label, path, mark)
            self.assertTrue(self.notice(page), f"no failure shown on {label} at once:\n{page.text()}")
            if known:
                wait_until(lambda: self.passes(known, page), limit=2, what=f"{label} as last known")
            self.watch(page, 2, lambda: self.assertTrue(self.notice(page), page.text()))
        self.assertIn("1,513", page.card("POINTS EARNED"))
        self.assertIn("×1.25", page.card("SDR BONUS"))
        page.shot("failing-service-03-dashboard")

        # The service answers again: the next call that succeeds clears it.
        self.backend.answering.set()
        page.change_screen("Signals", "/signals", "TOTAL")
        wait_until(lambda: not self.notice(page), what="the signals' failure to clear")
        self.signals_as_known(page)


class LongHistory(NodeTest):
    rewards = 40_000

    def test_every_screen_change_answers_at_once_with_forty_thousand_rewards(self):
        # By the page's own clock, from the click until the new screen is
        # drawn.
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY))
        page.click("Start Daemon")
        page.wait_text("Stop Daemon", limit=120)
        # The dashboard's totals come from the whole history.
        page.wait_text("1,513", limit=120)
        listed = "return document.querySelectorAll('main li').length"
        walk = [("Signals", "/signals", "TOTAL"), ("Rewards", "/rewards", "POINTS BALANCE"),
                ("Settings", "/settings", "Loading configuration|SDR HARDWARE"), ("Dashboard", "/", "Stop Daemon"),
                ("Rewards", "/rewards", "POINTS BALANCE"), ("Dashboard", "/", "Stop Daemon")]
        times = []
        for label, path, shown in walk * 2:
            times.append((label, round(page.change_screen(label, path, shown))))
            # Each screen settles before the next change: the rewards
            # listed, the settings read.
            if path == "/rewards":
                wait_until(lambda: page.run(listed) > 0, limit=120, what="the rewards listed")
            if path == "/settings":
                page.wait_text("SDR HARDWARE")
            time.sleep(0.5)
        print(f"screen changes (ms): {times}", flush=True)
        self.assertEqual([t for t in times if t[1] > HELD_MS], [], f"changes over {HELD_MS} ms of {times}")
        self.assertIsNone(app.proc.poll(), "the application ended")


class IdleWindow(NodeTest):
    # The sidebar's dot, dimmed while no daemon runs: 30 % pulsing to 15 %.
    DOT = "document.querySelector('nav [data-pulse]')"
    # The opacity drawn at the dot's centre: one of its levels, give or take
    # the rounding of a pixel's alpha, or else as it is.
    LEVEL = (f"((d) => {{ const a = d.getContext('2d').getImageData(d.width >> 1, d.height >> 1, 1, 1).data[3] / 255;"
             " return [0.15, 0.225, 0.3].find((q) => Math.abs(q - a) < 0.01) ?? a; })"
             f"({DOT})")

    def watch_dot(self, app, seconds):
        """The dot's opacity, read every 20 ms in the page for `seconds`."""
        return app.eval(f"const seen = []; const end = performance.now() + {seconds * 1000};"
                        f"while (performance.now() < end) {{ seen.push({self.LEVEL});"
                        "await new Promise((r) => setTimeout(r, 20)); } return seen;")

    def shot_at(self, app, opacity, name):
        """A snapshot taken while the dot shows `opacity`, and the dot's centre."""
        for _ in range(5):
            app.eval(f"while ({self.LEVEL} !== {json.dumps(opacity)}) "
                     "await new Promise((r) => setTimeout(r, 5));")
            path = app.snapshot(name)
            if app.eval(f"return {self.LEVEL}") == opacity:
                box = app.eval(f"const r = {self.DOT}.getBoundingClientRect(); "
                               "return [r.x + r.width / 2, r.y + r.height / 2].map((v) => Math.floor(v * devicePixelRatio))")
                return path, box
        self.fail(f"no snapshot while the dot showed {opacity}")

    def test_the_status_dot_pulses_in_steps_while_shown_and_stands_still_while_hidden(self):
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY))
        page.wait_text("Daemon Stopped")

        # Over a whole pulse: from 30 % to 15 % and back, in steps of half
        # a second rather than a new value each frame.
        # (A step may be missed while the page is busy, never added.)
        seen = self.watch_dot(app, 2.6)
        self.assertTrue({0.15, 0.3} <= set(seen) <= {0.15, 0.225, 0.3}, seen)
        changes = sum(1 for a, b in zip(seen, seen[1:]) if a != b)
        self.assertTrue(2 <= changes <= 6, f"{changes} changes in 2.6 s: {seen}")

        # And drawn: the dot's pixel on screen is brighter at the top of the
        # pulse than at its bottom.
        full, (x, y) = self.shot_at(app, 0.3, "pulse-1-full")
        half, _ = self.shot_at(app, 0.15, "pulse-2-half")
        self.assertGreater(png_pixel(full, x, y)[1], png_pixel(half, x, y)[1] + 10)

        for hide, show in [({"op": "hide"}, {"op": "tray", "id": "show"}),
                           ({"op": "iconify"}, {"op": "tray", "id": "show"})]:
            app.hook(hide)
            wait_until(lambda: app.eval("return document.visibilityState") == "hidden",
                       what=f"the page to be hidden after {hide['op']}")
            self.assertEqual(len(set(self.watch_dot(app, 1.0))), 1, f"the dot moved after {hide['op']}")
            app.hook(show)
            wait_until(lambda: app.eval("return document.visibilityState") == "visible", what="the page to show")
            time.sleep(0.3)
            self.assertGreater(len(set(self.watch_dot(app, 0.6))), 1, f"the dot stands still after {hide['op']}")


if __name__ == "__main__":
    unittest.main()
