"""axe-core on every view of the page (login, boards, transmitter offline), in
English and French, at desktop and phone widths, in the light and the dark
colour scheme, against orvaned on the emulated transmitter.

axe.min.js comes from the npm package pinned in axe/package-lock.json; ctest's
web.axe-core fixture installs it with npm ci and passes its path in AXE_CORE.
It is injected through WebDriver, which the page's Content-Security-Policy does
not govern; the test checks that the policy is served and that axe broke none
of it."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from orvaned_harness import Daemon, wait_until, web_with_password
from test_browser import Browser, checked, displayed, screenshot, switch, use_viewport

AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"]
FAILING_IMPACTS = ("serious", "critical")
WIDTHS = {"desktop": (1280, 900), "phone": (390, 844)}
SCHEMES = ("light", "dark")
PHONE_LAYOUT = "(max-width: 40rem)"  # style.css's one-column layout

RUN_AXE = """
const [tags, done] = arguments;
axe.run(document, {runOnly: {type: "tag", values: tags}, resultTypes: ["violations"]}).then(
  (results) => done(JSON.stringify({violations: results.violations, blocked: window.orvaneBlocked})),
  (error) => done(JSON.stringify({error: String(error)})));
"""

WATCH_POLICY = """
window.orvaneBlocked = [];
document.addEventListener("securitypolicyviolation",
  (e) => window.orvaneBlocked.push(e.violatedDirective + " blocked " + (e.blockedURI || "inline")));
"""


# What the policy forbids the page itself, to show that it is in force where axe runs.
INLINE_SCRIPT = """
const script = document.createElement("script");
script.textContent = "window.inlineScriptRan = true;";
document.head.append(script);
script.remove();
return window.inlineScriptRan;
"""


def axe_source():
    path = os.environ.get("AXE_CORE", "")
    if not os.path.isfile(path):
        raise AssertionError("axe-core's axe.min.js is not at AXE_CORE=%r: run the browser tests through ctest, "
                             "whose web.axe-core fixture installs it (npm ci in tests/web/axe)" % path)
    with open(path, encoding="utf-8") as f:
        return f.read()


def describe(violations):
    """Each violation with its rule, impact, the elements and what to fix: enough to act on without a browser."""
    lines = []
    for violation in violations:
        lines.append("  %s (%s): %s  <%s>" % (violation["id"], violation["impact"], violation["help"],
                                              violation["helpUrl"]))
        for node in violation["nodes"]:
            lines.append("    at %s" % " ".join(json.dumps(target) for target in node["target"]))
            lines.extend("      " + line for line in node.get("failureSummary", "").splitlines())
    return "\n".join(lines)


class EveryView:
    """One daemon behind a password and one browser in LANGUAGE; widths change
    with the window, schemes through the DevTools protocol."""

    LANGUAGE = None
    PICTURES = {}  # (width, scheme) → file name, of the boards view, when $ORVANE_SCREENSHOTS is set
    PASSWORD = "correct horse battery"
    TOKEN = "script-token-0123456789abcdef"

    @classmethod
    def setUpClass(cls):
        cls.axe = axe_source()
        cls.reported = set()
        cls.secrets = tempfile.mkdtemp(prefix="orvaned-secrets-")
        cls.daemon = Daemon(web=web_with_password(cls.secrets, cls.PASSWORD, cls.TOKEN))
        try:
            cls.browser = Browser(language=cls.LANGUAGE)
        except BaseException:
            cls.daemon.stop()
            raise
        cls.driver = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.daemon.stop()
        shutil.rmtree(cls.secrets, ignore_errors=True)

    def api(self, method, path, body=None):
        status, _, _ = self.daemon.request(method, path, body, headers={"Authorization": "Bearer " + self.TOKEN})
        self.assertEqual(status, 200, "%s %s" % (method, path))

    def test_every_view_passes_axe(self):
        driver, daemon = self.driver, self.daemon
        _, _, response = daemon.request("GET", "/")
        self.assertIn("script-src 'self'", response.getheader("Content-Security-Policy") or "",
                      "axe must run under the page's own policy")

        driver.get(daemon.url())
        self.assertIsNone(driver.execute_script(INLINE_SCRIPT), "the page's policy is not in force in the browser")
        wait_until(lambda: displayed(driver, "login"), 10, what="the login form")
        self.assertFalse(displayed(driver, "transmitter"), "before the login, a pill claims a transmitter state")
        self.assertTrue(driver.execute_script("return document.getElementById('login').closest('main') !== null"),
                        "the login form is outside the main landmark")
        password = driver.find_element(By.ID, "password")
        password.send_keys("not the password")
        password.send_keys(Keys.ENTER)
        wait_until(lambda: driver.find_element(By.ID, "login-error").text, 5, what="the wrong-password message")
        self.check_view("login")

        time.sleep(1.2)  # the slow-down after one failure
        password.send_keys(self.PASSWORD)
        password.send_keys(Keys.ENTER)
        wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, 'section[data-board="7"]'), 10,
                   what=lambda: "the boards after logging in: %r" % driver.find_element(By.ID, "login-error").text)
        wait_until(lambda: switch(driver, 7, 1).is_enabled(), 5, what="usable switches")
        self.assertIn("online", driver.find_element(By.ID, "transmitter").get_attribute("class"))
        self.api("POST", "/api/boards/1", {"s2": "ON"})
        self.api("POST", "/api/boards/7", {"s1": "ON", "s4": "ON"})
        wait_until(lambda: checked(switch(driver, 7, 4)) and checked(switch(driver, 1, 2)), 3,
                   what="the outputs on the page")
        self.check_view("boards", self.PICTURES)

        daemon.control("unplug")
        try:
            wait_until(lambda: displayed(driver, "offline"), 5, what="the offline banner")
            self.check_view("offline")
        finally:
            daemon.control("replug")

    def check_view(self, view, pictures=None):
        for width, size in WIDTHS.items():
            self.use_width(*size)
            for scheme in SCHEMES:
                self.use_scheme(scheme)
                with self.subTest(view=view, width=width, scheme=scheme, language=self.LANGUAGE):
                    self.assert_no_serious_violation("%s · %s · %s · %s" % (view, width, scheme, self.LANGUAGE))
                if pictures and (width, scheme) in pictures:
                    screenshot(self.driver, pictures[(width, scheme)])

    def use_width(self, width, height):
        use_viewport(self.driver, width, height)
        phone = width < 640
        wait_until(lambda: self.driver.execute_script("return matchMedia(arguments[0]).matches", PHONE_LAYOUT)
                   == phone, 3, what="the %s layout" % ("phone" if phone else "desktop"))

    def use_scheme(self, scheme):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "media": "", "features": [{"name": "prefers-color-scheme", "value": scheme}]})
        wait_until(lambda: self.driver.execute_script("return matchMedia('(prefers-color-scheme: dark)').matches")
                   == (scheme == "dark"), 3, what="the %s scheme" % scheme)

    def assert_no_serious_violation(self, where):
        driver = self.driver
        if not driver.execute_script("return typeof axe === 'object'"):
            driver.execute_script(WATCH_POLICY + self.axe)
        driver.set_script_timeout(30)
        result = json.loads(driver.execute_async_script(RUN_AXE, AXE_TAGS))
        self.assertNotIn("error", result, "axe-core failed on %s: %s" % (where, result.get("error")))
        self.assertEqual(result["blocked"], [], "the page's policy blocked something while axe ran on " + where)
        serious = [v for v in result["violations"] if v["impact"] in FAILING_IMPACTS]
        lesser = [v for v in result["violations"] if v["impact"] not in FAILING_IMPACTS]
        if lesser and describe(lesser) not in self.reported:
            self.reported.add(describe(lesser))
            print("\n%s: lesser axe-core findings, not failing:\n%s" % (where, describe(lesser)), file=sys.stderr)
        if serious:
            self.fail("\n%s: %d serious or critical axe-core violations:\n%s" % (where, len(serious), describe(serious)))


class English(EveryView, unittest.TestCase):
    LANGUAGE = "en-GB"
    PICTURES = {("desktop", "dark"): "web-desktop-dark.png"}


class French(EveryView, unittest.TestCase):
    LANGUAGE = "fr-FR"


if __name__ == "__main__":
    unittest.main()
