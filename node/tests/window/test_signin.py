"""The owner's first contact in the real window: registration and the key
shown once, sign-out, the setup wizard against the real daemon on its
simulated dongle, and sign-in links handed over by a second start."""
import ctypes
import os
import signal
import subprocess
import time
import unittest

from rig import NEW_KEY, NODE_ID, NodeTest, count_refusals, refusals, small_plan_config
from support import APP, LIMIT, opened_links, record_opened_links, wait_until


class SignIn(NodeTest):
    def test_registration_shows_the_key_once_then_the_dashboard_and_sign_out_returns(self):
        app, page = self.open_window()
        page.wait_text("Continue with Google")
        self.assertEqual(page.path(), "/login")
        page.shot("signin-01-login")

        page.click("Register", "[role=tab]")
        page.fill("Email", "owner@example.com")
        page.fill("Password", "a-long-password")
        page.click("Register", "button:not([role=tab])")
        wait_until(lambda: page.run("const k = document.querySelector('[data-testid=new-api-key]');"
                                    "return k && k.textContent") == NEW_KEY, what="the new key")
        page.shot("signin-02-key-shown-once")
        self.assertEqual(self.backend.seen("POST", "/api/auth/register"),
                         [{"email": "owner@example.com", "password": "a-long-password"}])
        # Kept in the keyring and in config.toml before the owner moves on;
        # the file is written while the key is already on screen.
        self.assertEqual(self.stored_key(app), NEW_KEY)
        config = self.wait_config(f'key = "{NEW_KEY}"')
        self.assertIn(f'url = "{self.backend.origin}"', config)

        page.click("Continue to Dashboard")
        page.wait_path("/")
        page.wait_text("Daemon Stopped")
        self.assertNotIn(NEW_KEY, page.text())
        page.shot("signin-03-dashboard")

        page.click("Sign out")
        page.wait_text("Continue with Google")
        self.assertEqual(page.path(), "/login")
        self.assertIsNone(self.stored_key(app))
        # Signed out, the screens stay behind the sign-in.
        page.app.eval("history.pushState({}, '', '/signals'); dispatchEvent(new PopStateEvent('popstate'))")
        page.wait_path("/login")



def keyring_pid():
    """The process that answers for the Secret Service on the rig's bus."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                          "org.freedesktop.secrets"], capture_output=True, text=True, check=True).stdout
    return int(out.split()[1].rstrip(",)"))


def keyring_owned():
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                          "org.freedesktop.secrets"], capture_output=True, text=True, check=True).stdout
    return "true" in out


def login_collection(method, *args):
    return subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", *args,
                           "--method", method], capture_output=True, text=True, check=True).stdout


def login_locked():
    return "true" in login_collection("org.freedesktop.DBus.Properties.Get", "--object-path",
                                      "/org/freedesktop/secrets/collection/login",
                                      "org.freedesktop.Secret.Collection", "Locked")


class Owner:
    """The owner at the keyring's unlock prompt: gcr's mock prompter, which
    answers with the password, or dismisses the prompt, after a set delay."""

    _started = None

    def __init__(self):
        self.gcr = ctypes.CDLL("libgcr-base-3.so.1")
        self.gcr.gcr_mock_prompter_start.restype = ctypes.c_char_p
        if Owner._started is None:
            Owner._started = self.gcr.gcr_mock_prompter_start().decode()
        self.name = Owner._started

    def will(self, unlock, after):
        self.gcr.gcr_mock_prompter_set_delay_msec(ctypes.c_uint(int(after * 1000)))
        if unlock:
            self.gcr.gcr_mock_prompter_expect_password_ok(b"pass", None)
        else:
            self.gcr.gcr_mock_prompter_expect_password_cancel()

    def waiting(self):
        """Whether the owner has still to meet a prompt."""
        return self.gcr.gcr_mock_prompter_is_expecting() != 0


def restart_keyring(prompter=None, unlocked=True):
    """The running keyring goes, and a new one takes its place on the same
    file: unlocked with the password, or its login collection loaded locked
    (as after a login without a password), prompting through `prompter`."""
    if keyring_owned():
        os.kill(keyring_pid(), signal.SIGTERM)
        wait_until(lambda: not keyring_owned(), what="the keyring to go")
    env = dict(os.environ)
    if prompter:
        env["GNOME_KEYRING_TEST_PROMPTER"] = prompter
    subprocess.run(["gnome-keyring-daemon", "--daemonize", "--components=secrets"] + (["--unlock"] if unlocked else []),
                   input=b"pass" if unlocked else None, env=env, stdout=subprocess.DEVNULL, check=True)
    wait_until(keyring_owned, what="the new keyring")


class StuckKeyring(NodeTest):
    def test_a_keyring_that_stops_answering_holds_no_screen_and_a_failed_sign_out_says_so(self):
        key = "zk_live_owner"
        app, page = self.open_window(key=key, config=small_plan_config(self.backend, key))
        page.wait_text("Daemon Stopped")
        keyring = keyring_pid()
        os.kill(keyring, signal.SIGSTOP)
        self.addCleanup(os.kill, keyring, signal.SIGCONT)
        count_refusals(app)
        # A page script's sign-outs beside the owner's clicks on the rail.
        app.eval("window.__signouts = Promise.all(Array.from({length: 20}, () => window.__gate"
                 ".postMessage('{\"cmd\": \"clear_api_key\"}').then(() => 'done', (e) => e.message)));"
                 " return true;")
        app.eval("for (let i = 0; i < 5; i++) document.querySelector('button[aria-label=\"Sign out\"]').click();"
                 " return true;")
        time.sleep(0.5)
        # The configuration is read and Settings opens while the keyring
        # does not answer.
        self.assertEqual(app.call("read_config", {"path": self.config_path})["ok"]["api"]["key"], key)
        page.click("Settings", "nav a")
        page.wait_text("Edit Location")
        # Each keyring call ends within its own limit, with the reason; the
        # owner learns on screen that the sign-out failed.
        page.wait_text("Sign-out failed: you are still signed in", limit=60)
        self.assertEqual(page.path(), "/settings")
        signouts = app.eval("return await window.__signouts;")
        self.assertNotIn("done", signouts)
        # A burst of 20 goes past the 16 local calls in flight, whatever
        # they call; no other call was refused.
        self.assertTrue(all(s.startswith("Couldn't access platform secure storage: ") or s == "too many calls in flight"
                            for s in signouts), signouts)
        self.assertEqual(set(refusals(app)) - {"clear_api_key"}, set())
        # Answering again, the keyring still holds the key, and a sign-out
        # now goes through.
        os.kill(keyring, signal.SIGCONT)
        self.assertEqual(self.stored_key(app), key)
        page.click("Dismiss")
        page.click("Sign out")
        page.wait_text("Continue with Google")
        self.assertIsNone(self.stored_key(app))


class LockedKeyring(NodeTest):
    """A stored key in a locked keyring: the window says that it waits for
    the owner at the unlock prompt, as long as the owner takes, and signs in
    once the keyring is unlocked; a dismissed prompt is said, with a way to
    try again."""

    def test_the_window_waits_for_the_owner_at_the_unlock_prompt(self):
        key = "zk_live_owner"
        owner = Owner()
        # What the keyring holds is the owner's from here on; the suite's
        # next test gets the keyring unlocked again.
        self.addCleanup(restart_keyring)
        # (how the keyring was locked, whether the owner unlocks, after how many seconds)
        cases = [
            ("loaded", True, 5),
            ("loaded", True, 25),
            ("loaded", False, 1),
            ("Lock()", True, 25),
        ]
        for locked, unlocks, after in cases:
            with self.subTest(locked=locked, unlocks=unlocks, after=after):
                restart_keyring(owner.name, unlocked=True)
                app, _ = self.open_window(key=key, config=small_plan_config(self.backend, key))
                app.close()
                self.apps.remove(app)
                if locked == "loaded":
                    restart_keyring(owner.name, unlocked=False)
                else:
                    login_collection("org.freedesktop.Secret.Service.Lock", "--object-path",
                                     "/org/freedesktop/secrets", "['/org/freedesktop/secrets/collection/login']")
                self.assertTrue(login_locked())
                owner.will(unlocks, after)
                started = time.monotonic()
                app, page = self.open_window(keyring=False)
                try:
                    page.wait_text("Waiting for the keyring to be unlocked…")
                    shown = time.monotonic()
                    self.assertNotIn("Loading...", page.text())
                    if unlocks:
                        if after > 15:
                            # Past the page's start-step limit (which began
                            # before the prompt), still waiting.
                            time.sleep(max(0, shown + 17 - time.monotonic()))
                            self.assertIn("Waiting for the keyring to be unlocked…", page.text())
                            self.assertEqual(page.path(), "/")
                        if after == 25 and locked == "loaded":
                            page.shot("signin-07-keyring-waiting")
                        page.wait_text("Daemon Stopped", limit=after + LIMIT)
                        self.assertEqual(page.path(), "/")
                        self.assertGreater(time.monotonic() - started, after)
                        self.assertFalse(login_locked())
                    else:
                        page.wait_text("The keyring was not unlocked, so your stored sign-in was not read.")
                        self.assertEqual(page.path(), "/login")
                        self.assertTrue(page.has("Sign In", "button"))
                        page.shot("signin-08-keyring-not-unlocked")
                        # Trying again prompts again; this time the owner unlocks.
                        owner.will(True, 2)
                        page.click("Try again")
                        page.wait_text("Waiting for the keyring to be unlocked…")
                        page.wait_text("Daemon Stopped")
                        self.assertEqual(page.path(), "/")
                    self.assertFalse(owner.waiting())
                finally:
                    # A window left open would take the next one's start.
                    app.close()
                    self.apps.remove(app)


class SignInWithoutConfig(NodeTest):
    def read_only_config_folder(self):
        """A program that starts the application with its configuration
        folder read-only, as on a full or read-only disk: bound read-only
        over itself in a mount namespace of the application's own."""
        wrapper = os.path.join(self.workdir, "read-only-config")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    "exec unshare -m --propagation private sh -c "
                    "'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"' "
                    f'"{self.config_dir}" "{APP}" "$@"\n')
        os.chmod(wrapper, 0o755)
        return wrapper

    def test_a_sign_in_whose_key_config_toml_cannot_take_ends_signed_out_with_the_reason(self):
        first, second = "zk_live_account_a", "zk_live_account_b"
        app, page = self.open_window(key=first, config=small_plan_config(self.backend, first),
                                     program=self.read_only_config_folder())
        page.wait_path("/")
        page.click("Sign out")
        page.wait_text("Continue with Google")

        self.backend.keys.add(second)
        page.click("API Key", "[role=tab]")
        page.fill("Email", "b@example.com")
        page.fill("API Key", second)
        page.click("Sign In", "button:not([role=tab])")
        page.wait_text("Not signed in: config.toml could not be written (")
        page.shot("signin-06-config-read-only")
        # The owner stays where they acted, and learns why.
        self.assertEqual(page.path(), "/login")
        self.assertIn("Read-only file system", page.text())
        # Neither the keyring nor the file names the second account.
        self.assertIsNone(self.stored_key(app))
        with open(self.config_path) as f:
            self.assertIn(f'key = "{first}"', f.read())


class SetupWizard(NodeTest):
    def test_the_wizard_sets_the_node_up_through_the_daemon(self):
        key = "zk_live_owner"
        # Signed in, no configuration yet but the key that the sign-in
        # writes into config.toml: the started daemon registers the node
        # with the file's defaults and asks for setup.
        if os.path.exists(self.config_path):
            os.remove(self.config_path)
        app, page = self.open_window(key=key)
        config = app.call("read_config", {"path": self.config_path})["ok"]
        config["api"] = {"url": self.backend.origin, "key": key}
        self.assertEqual(app.call("write_config", {"path": self.config_path, "config": config}), {"ok": None})
        page.wait_text("Daemon Stopped")
        page.click("Start Daemon")
        page.wait_text("Setup needed")
        wait_until(lambda: self.backend.nodes, what="the registration")
        self.assertEqual(self.backend.nodes, {NODE_ID: {"label": "My Node", "latitude": 0.0, "longitude": 0.0,
                                                        "altitude_m": 0.0}})
        page.shot("setup-00-setup-needed")
        page.click("Go to Setup")
        page.wait_path("/setup")

        page.wait_text("Tier 1 node setup")
        page.shot("setup-01-welcome")
        page.click("Get started →")
        page.fill("API Key", key)
        page.click("Validate")
        page.wait_text("Account verified")
        page.shot("setup-02-account")
        page.click("Next")

        page.fill("Node name", "ROOFTOP-01")
        page.fill("Latitude", "52.52")
        page.fill("Longitude", "13.405")
        page.shot("setup-03-node")
        page.click("Next")

        # The dongle as the daemon lists it, then opened by the daemon's test.
        page.wait_text("Serial: 00000001")
        page.shot("setup-04-device-listed")
        page.click("Test")
        page.wait_text("Device opened successfully")
        page.shot("setup-04-device-tested")
        page.click("Next")

        page.wait_text("Ready to launch")
        page.shot("setup-05-launch")
        page.click("⬡ Start mining")
        page.wait_path("/")

        # The daemon wrote the file the page handed it, and scans.
        with open(self.config_path) as f:
            config = f.read()
        for line in [f'key = "{key}"', f'url = "{self.backend.origin}"', 'label = "ROOFTOP-01"',
                     "latitude = 52.52", "longitude = 13.405", "device_index = 0"]:
            self.assertIn(line, config)
        self.assertTrue(wait_until(self.daemon_status)["scanning_enabled"])
        # The node registered at the first start with the defaults; the
        # service now holds the wizard's name and position too.
        self.assertEqual(self.backend.nodes, {NODE_ID: {"label": "ROOFTOP-01", "latitude": 52.52,
                                                        "longitude": 13.405, "altitude_m": 0.0}})
        # The dashboard leaves the setup view: the daemon's problem was the
        # file it has now replaced.
        wait_until(lambda: "Setup needed" not in page.text(), what="the dashboard to leave the setup view")
        self.assertIsNone(self.daemon_status()["config_error"])
        page.shot("setup-06-after-launch")


class SignInLinks(NodeTest):
    def second_start(self, app, *links):
        env = dict(app.env)
        env.pop("ZILVANE_TEST_HOOK")
        done = subprocess.run([APP, *links], env=env, timeout=LIMIT, capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)

    def delivered(self, app, link):
        return any(e["name"] == "single-instance-url" and link in e["payload"] for e in app.events())

    def test_a_link_signs_in_only_while_a_browser_sign_in_is_pending(self):
        opened = record_opened_links(self.workdir)
        self.backend.exchange_codes["c0de-1"] = ("zk_live_google", "owner@example.com")
        app, page = self.open_window()
        page.wait_text("Continue with Google")

        # Nothing pending: a link is handed to the page and ignored.
        self.second_start(app, "zilvane://auth/callback?code=c0de-1")
        wait_until(lambda: self.delivered(app, "zilvane://auth/callback?code=c0de-1"), what="the first link")
        app.eval("await new Promise(r => setTimeout(r, 500))")
        self.assertEqual(page.path(), "/login")
        self.assertEqual(self.backend.seen("POST", "/api/auth/exchange"), [])
        self.assertIsNone(self.stored_key(app))
        # The owner learns why nothing happened.
        page.wait_text("A sign-in link from the browser was ignored: this window was not waiting for one.")
        page.shot("signin-04-link-ignored")

        page.click("Continue with Google")
        self.assertEqual(opened_links(opened), f"{self.backend.origin}/api/auth/web/google/redirect?client=desktop\n")
        wait_until(lambda: "sign-in link from the browser was ignored" not in page.text(), what="the note to go")
        page.shot("signin-05-google-pending")

        self.second_start(app, "zilvane://auth/callback?code=c0de-1")
        page.wait_path("/")
        self.assertEqual(self.backend.seen("POST", "/api/auth/exchange"), [{"code": "c0de-1"}])
        self.assertEqual(self.stored_key(app), "zk_live_google")
        # The page signs in first and writes config.toml after.
        self.wait_config('key = "zk_live_google"')

        # That sign-in is over: a further link is not exchanged.
        self.second_start(app, "zilvane://auth/callback?code=c0de-2")
        wait_until(lambda: self.delivered(app, "zilvane://auth/callback?code=c0de-2"), what="the last link")
        app.eval("await new Promise(r => setTimeout(r, 500))")
        self.assertEqual(len(self.backend.seen("POST", "/api/auth/exchange")), 1)


if __name__ == "__main__":
    unittest.main()
