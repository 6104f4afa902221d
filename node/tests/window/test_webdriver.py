"""WebKitWebDriver drives the test build's window (--automation)."""
import os
import unittest

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

from support import APP, ARTIFACTS, GATE, LIMIT, free_port, processes_running, wait_until


def children_running(parent, path):
    found = []
    for pid in processes_running(path):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if int(f.read().split(")")[-1].split()[1]) == parent:
                    found.append(pid)
        except OSError:
            pass
    return found


class WebDriver(unittest.TestCase):
    def test_a_session_drives_the_window(self):
        options = Options()
        options.binary_location = APP
        options.add_argument("--automation")
        options.set_capability("browserName", "zilvane-node")
        driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", port=free_port(), options=options)
        app = children_running(driver.service.process.pid, APP)
        try:
            driver.set_script_timeout(LIMIT)
            wait_until(lambda: driver.execute_script(
                "return document.readyState === 'complete' && document.getElementById('root').childElementCount > 0"))
            self.assertEqual(driver.title, "Zilvane Node")
            self.assertTrue(driver.current_url.startswith("zilvane-app://localhost/"), driver.current_url)
            size = driver.get_window_size()
            self.assertGreaterEqual((size["width"], size["height"]), (1024, 768))
            self.assertEqual(driver.execute_async_script(
                GATE + "const done = arguments[0];"
                "window.__gate.postMessage('{\"cmd\": \"plugin:app|version\"}').then(done);"),
                '"0.3.3"')
            driver.execute_async_script("document.fonts.ready.then(() => arguments[0]())")
            os.makedirs(ARTIFACTS, exist_ok=True)
            self.assertTrue(driver.save_screenshot(os.path.join(ARTIFACTS, "zilvane-node-webdriver.png")))
        finally:
            driver.quit()
        # Closing the session's window ends the application.
        self.assertEqual(len(app), 1)
        wait_until(lambda: app[0] not in processes_running(APP), what="the application to end")


if __name__ == "__main__":
    unittest.main()
