"""The signed-in application kept busy the way an owner leaves it: the
daemon scanning its simulated dongle while the window walks the dashboard,
signals, rewards and settings screens over and over. Every screen polls the
daemon and the service through the bridge, so replies cross from the
command threads to the window's thread thousands of times; the window must
stay up through all of it.

ZILVANE_WALK_SECONDS sets how long it walks (default 30); the soak script
(node/bench/soak.sh) runs it for ten minutes.
"""
import os
import time
import unittest

from rig import SIDE_DAEMON, NodeTest, small_plan_config
from support import processes_running, wait_until

KEY = "zk_live_owner"
SCREENS = [("Dashboard", "/", "Start Daemon|Stop Daemon"), ("Signals", "/signals", "TOTAL"),
           ("Rewards", "/rewards", "ZVP"), ("Settings", "/settings", "Settings")]


class Walk(NodeTest):
    observations = 40

    def test_the_window_stays_up_walking_every_screen_with_the_daemon_running(self):
        seconds = float(os.environ.get("ZILVANE_WALK_SECONDS", "30"))
        app, page = self.open_window(key=KEY, config=small_plan_config(self.backend, KEY))
        page.click("Start Daemon")
        wait_until(lambda: len(processes_running(SIDE_DAEMON)) == 1, what="the side program")
        wait_until(lambda: self.backend.seen("POST", "/api/observations"), limit=120, what="a batch of observations")

        rounds = 0
        calls_before = len(self.backend.requests)
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                for label, path, shown in SCREENS:
                    page.click(label, "nav a")
                    page.wait_path(path)
                    wait_until(lambda: any(s in page.text() for s in shown.split("|")), what=f"the {label} screen")
                    # Long enough for the screen's polls to run a few times.
                    time.sleep(1.5)
                    self.assertIsNone(app.proc.poll(), "the application ended")
                rounds += 1
        except Exception as e:
            raise AssertionError(f"{e} after {rounds} rounds; the application's log:\n{app.log_text()[-6000:]}") from e
        # The bridge answered throughout, and the node kept working.
        self.assertEqual(app.call("get_api_key"), {"ok": KEY})
        self.assertGreater(len(self.backend.requests), calls_before)
        if len(processes_running(SIDE_DAEMON)) != 1:
            # The dashboard says how the side program ended, with its last lines.
            page.click("Dashboard", "nav a")
            page.wait_path("/")
            self.fail(f"the side program ended with the walk; the dashboard shows:\n{page.text()}")
        status = self.daemon_status()
        self.assertIsNotNone(status)
        self.assertGreater(status["observations_submitted"], 0)
        print(f"walked {rounds} rounds in {seconds:.0f} s", flush=True)

        # An orderly end still ends the side program with the window.
        self.assertEqual(app.terminate(), 0, app.log_text()[-4000:])
        wait_until(lambda: not processes_running(SIDE_DAEMON), what="the side program to end")


if __name__ == "__main__":
    unittest.main()
