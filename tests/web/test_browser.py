"""The page in a real headless Chromium, against orvaned on the emulated
transmitter and a real mosquitto."""

import os
import re
import shutil
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from orvaned_harness import Daemon, board_frame, wait_until, web_with_password

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-extensions", "--disable-default-apps", "--hide-scrollbars"]


class Browser:
    def __init__(self, width=1280, height=900, language="en-GB"):
        self.profile = tempfile.mkdtemp(prefix="orvane-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + self.profile, "--lang=" + language,
                                      "--window-size=%d,%d" % (width, height)]:
            options.add_argument(flag)
        options.add_experimental_option("prefs", {"intl.accept_languages": language})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


# A headless window is at least this wide, whatever --window-size says.
NARROWEST_WINDOW = 500


def use_viewport(driver, width, height):
    """The page's viewport exactly this size: a phone's width is emulated
    through DevTools, since the window cannot be made that narrow."""
    if width < NARROWEST_WINDOW:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    else:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        driver.set_window_size(width, height)
    wait_until(lambda: driver.execute_script("return window.innerWidth") == width, 3,
               what="a viewport %d px wide" % width)


def screenshot(driver, name):
    """The whole page as a picture in $ORVANE_SCREENSHOTS, when that is set."""
    folder = os.environ.get("ORVANE_SCREENSHOTS")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    full = driver.execute_script("return document.documentElement.scrollHeight")
    width, height = driver.execute_script("return [window.innerWidth, window.innerHeight]")
    use_viewport(driver, width, max(height, full + 140))
    driver.save_screenshot(os.path.join(folder, name))
    use_viewport(driver, width, height)


# The parts of a board's buttons that stand past the button's edges: a
# label centred in a button narrower than itself is cut on both sides.
OVERFLOWING_PARTS = """
const cut = [];
for (const button of document.querySelectorAll("section.board button")) {
  const box = button.getBoundingClientRect();
  for (const part of button.children) {
    const r = part.getBoundingClientRect();
    if (r.width > 0 && (r.left < box.left - 0.5 || r.right > box.right + 0.5))
      cut.push(part.textContent + " in " + button.textContent.trim());
  }
}
return cut;
"""


def press_the_gate(driver):
    """Board 1's S3, the gate's opener with a 1 s pulse: pressed, and running."""
    gate = driver.find_element(By.CSS_SELECTOR, 'section[data-board="1"] .pulse[data-output="3"]')
    gate.click()
    wait_until(lambda: "on" in gate.get_attribute("class").split(), 3, what="the pulse running")
    return gate


def switch(driver, board, output):
    return driver.find_element(By.CSS_SELECTOR, 'section[data-board="%d"] [role="switch"][data-output="%d"]'
                               % (board, output))


def displayed(driver, element_id):
    """Whether the element is shown, asked afresh: the page may be reloading under the question."""
    try:
        return driver.find_element(By.ID, element_id).is_displayed()
    except (NoSuchElementException, StaleElementReferenceException):
        return False


def checked(element):
    return element.get_attribute("aria-checked") == "true"


def board_error(driver, board):
    return driver.find_element(By.CSS_SELECTOR, 'section[data-board="%d"] .error' % board).text


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()
        cls.browser = Browser()
        cls.driver = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.daemon.stop()

    def setUp(self):
        self.driver.get(self.daemon.url())
        wait_until(lambda: self.driver.find_elements(By.CSS_SELECTOR, 'section[data-board="7"]'), 10,
                   what="the boards on the page")
        wait_until(lambda: switch(self.driver, 7, 1).is_enabled(), 5, what="usable switches")

    def test_switch_shows_on_only_after_the_acknowledgement(self):
        driver, daemon = self.driver, self.daemon
        s1 = switch(driver, 7, 1)
        self.assertFalse(checked(s1))
        self.assertEqual(s1.tag_name, "button")

        # A transmitter that takes the frame but never answers: the switch stays
        # off while pending, then says so.
        daemon.control("silent")
        try:
            frames = len(board_frame(daemon.frames(), 7))
            s1.click()
            wait_until(lambda: "pending" in s1.get_attribute("class"), 2, what="the pending mark")
            self.assertFalse(checked(s1), "the switch moved before any acknowledgement")
            wait_until(lambda: len(board_frame(daemon.frames(), 7)) > frames, 3, what="the frame")
            wait_until(lambda: board_error(driver, 7), 10, what="the error after no answer")
            self.assertFalse(checked(s1))
            self.assertNotIn("pending", s1.get_attribute("class"))
        finally:
            daemon.control("ack")

        daemon.wait_for_transmitter()
        wait_until(s1.is_enabled, 5, what="S1 usable again")

        # Acknowledged, from the keyboard alone: on, and the frame is already there.
        s1.send_keys(Keys.SPACE)
        self.assertEqual(driver.switch_to.active_element, s1, "the pending switch lost the keyboard's focus")
        wait_until(lambda: checked(s1), 5, what=lambda: "S1 of board 7 on: %r\n%s" % (board_error(driver, 7),
                                                                                       daemon.log()[-1500:]))
        self.assertIn("board 7: S1 on, S2 off, S3 off, S4 off", board_frame(daemon.frames(), 7)[-1])
        self.assertEqual(driver.switch_to.active_element, s1, "the switch lost the keyboard's focus")
        wait_until(lambda: not board_error(driver, 7), 2, what="the error to clear")

        s1.click()
        wait_until(lambda: not checked(s1), 5, what="S1 of board 7 off again")

    def test_outputs_show_their_names_a_pulse_button_and_a_countdown(self):
        driver, daemon = self.driver, self.daemon
        board1 = driver.find_element(By.CSS_SELECTOR, 'section[data-board="1"]')
        gate = board1.find_element(By.CSS_SELECTOR, '.pulse[data-output="3"]')
        self.assertIn("Ouvrir", gate.text)
        self.assertIsNone(gate.get_attribute("role"), "a pulse is a press button, not a switch")
        self.assertIn("1 s", gate.text)
        lamp = switch(driver, 32, 1)
        self.assertIn("Lampe", lamp.text)

        # Pressed: the gate's output on while the pulse runs, then off by itself.
        frames = len(board_frame(daemon.frames(), 1))
        self.assertEqual(gate.accessible_name.lower().count("pulse"), 1, gate.accessible_name)
        press_the_gate(driver)
        self.assertEqual(gate.get_attribute("aria-busy"), "true")
        # Its name says the pulse once, running or not.
        self.assertEqual(gate.accessible_name.lower().count("pulse"), 1, gate.accessible_name)
        wait_until(lambda: "on" not in gate.get_attribute("class").split(), 4, what="the pulse to end")
        sent = board_frame(daemon.frames(), 1)[frames:]
        self.assertEqual(len(sent), 2, sent)
        self.assertIn("S3 on", sent[0])
        self.assertIn("S3 off", sent[1])

        # The heater's time limit counts down on its switch.
        pump = switch(driver, 3, 4)
        self.assertIn("Chauffage", pump.text)
        daemon.request("POST", "/api/boards/3", {"s4": "ON"})
        wait_until(lambda: checked(pump), 3, what="the heater on")
        left = pump.find_element(By.CSS_SELECTOR, ".left")
        wait_until(lambda: re.search(r"(off in|arrêt dans) (29:5\d|30:00)", left.text), 3,
                   what=lambda: "the time left, not %r" % left.text)
        first = left.text
        wait_until(lambda: left.text != first, 3, what="the countdown to move")
        daemon.request("POST", "/api/boards/3", {"s4": "OFF"})
        wait_until(lambda: not checked(pump) and not left.text, 3, what="no countdown once off")

    def test_refused_command_goes_back_and_says_so(self):
        driver, daemon = self.driver, self.daemon
        s2 = switch(driver, 7, 2)
        self.assertFalse(checked(s2))
        daemon.control("nak")
        try:
            s2.click()
            wait_until(lambda: board_error(driver, 7), 5, what="the refusal on the page")
        finally:
            daemon.control("ack")
        self.assertIn("acknowledge", board_error(driver, 7))
        self.assertFalse(checked(s2))
        self.assertNotIn("pending", s2.get_attribute("class"))
        self.assertIn("board 7:", daemon.frames()[-1], "the frame never reached the transmitter")

    def test_change_over_mqtt_shows_without_reload(self):
        driver = self.driver
        driver.execute_script("window.stillTheSamePage = true;")
        s3 = switch(driver, 3, 3)
        self.assertFalse(checked(s3))
        self.daemon.broker.publish("orvane/garage/board/03/set", '{"s3":"ON"}')
        wait_until(lambda: checked(switch(driver, 3, 3)), 3, what="board 3's S3 on the open page")
        self.assertTrue(driver.execute_script("return window.stillTheSamePage === true;"))
        self.daemon.broker.publish("orvane/garage/board/03/set", '{"s3":"OFF"}')
        wait_until(lambda: not checked(switch(driver, 3, 3)), 3, what="board 3's S3 off again")

    def test_unplugged_transmitter_disables_the_switches(self):
        driver = self.driver
        banner = driver.find_element(By.ID, "offline")
        self.assertFalse(banner.is_displayed())
        self.daemon.control("unplug")
        try:
            wait_until(banner.is_displayed, 4, what="the offline banner")
            self.assertIn("offline", banner.text)
            self.assertFalse(switch(driver, 7, 1).is_enabled())
            self.assertFalse(driver.find_element(By.CSS_SELECTOR, 'section[data-board="7"] .all-off').is_enabled())
        finally:
            self.daemon.control("replug")
        wait_until(lambda: not banner.is_displayed(), 5, what="the banner to go")
        wait_until(lambda: switch(driver, 7, 1).is_enabled(), 3, what="the switches back")
        self.daemon.wait_for_transmitter()

    def test_all_off_and_resend(self):
        driver, daemon = self.driver, self.daemon
        daemon.request("POST", "/api/boards/32", {"s1": "ON", "s2": "ON"})
        wait_until(lambda: checked(switch(driver, 32, 2)), 3, what="board 32 on")
        frames = len(board_frame(daemon.frames(), 32))
        driver.find_element(By.CSS_SELECTOR, 'section[data-board="32"] .all-off').click()
        wait_until(lambda: not any(checked(switch(driver, 32, n)) for n in range(1, 5)), 3, what="all off")
        driver.find_element(By.CSS_SELECTOR, 'section[data-board="32"] .resend').click()
        wait_until(lambda: len(board_frame(daemon.frames(), 32)) == frames + 2, 3, what="two more frames")
        self.assertIn("board 32: S1 off, S2 off, S3 off, S4 off", board_frame(daemon.frames(), 32)[-1])

    def test_desktop_layout(self):
        use_viewport(self.driver, 1280, 900)
        self.show_some_outputs_on()
        sections = self.driver.find_elements(By.CSS_SELECTOR, "section.board")
        self.assertGreater(len({s.location["x"] for s in sections}), 1, "the desktop shows one column only")
        self.screenshot("web-desktop.png")

    def test_phone_width_is_one_column_with_big_targets(self):
        driver = self.driver
        use_viewport(driver, 390, 844)
        try:
            wait_until(lambda: len({s.location["x"] for s in driver.find_elements(By.CSS_SELECTOR, "section.board")})
                       == 1, 3, what="one column")
            for button in driver.find_elements(By.CSS_SELECTOR, "section.board button"):
                self.assertGreaterEqual(button.size["height"], 44, button.text)
                self.assertGreaterEqual(button.size["width"], 44, button.text)
            width = driver.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(width, driver.execute_script("return window.innerWidth"), "sideways scrolling")
            self.assertEqual(driver.execute_script(OVERFLOWING_PARTS), [])
            self.show_some_outputs_on()
            self.screenshot("web-phone.png")
        finally:
            use_viewport(driver, 1280, 900)

    def show_some_outputs_on(self):
        """A picture with every output off says little; the other tests start from all off again."""
        self.addCleanup(lambda: [self.daemon.request("POST", "/api/boards/%d" % board,
                                                     {"s1": "OFF", "s2": "OFF", "s3": "OFF", "s4": "OFF"})
                                 for board in (1, 7)])
        self.daemon.request("POST", "/api/boards/1", {"s2": "ON"})
        self.daemon.request("POST", "/api/boards/7", {"s1": "ON", "s4": "ON"})
        wait_until(lambda: checked(switch(self.driver, 7, 4)) and checked(switch(self.driver, 1, 2)), 3,
                   what="the outputs on the page")

    def screenshot(self, name):
        screenshot(self.driver, name)


class FrenchPage(unittest.TestCase):
    def test_texts_follow_the_browser_language(self):
        daemon = Daemon(control=False)
        browser = Browser(language="fr-FR")
        try:
            browser.driver.get(daemon.url())
            wait_until(lambda: browser.driver.find_elements(By.CSS_SELECTOR, "section.board"), 10)
            body = browser.driver.find_element(By.TAG_NAME, "body").text
            for text in ("Tout éteindre", "Renvoyer", "Carte n°7", "Éclairage cour", "Émetteur en ligne"):
                self.assertIn(text, body)
            self.assertEqual(browser.driver.find_element(By.TAG_NAME, "html").get_attribute("lang"), "fr")
        finally:
            browser.quit()
            daemon.stop()

    def test_a_running_pulse_fits_its_button_on_a_phone_and_is_said_once(self):
        daemon = Daemon(control=False)
        browser = Browser(language="fr-FR")
        driver = browser.driver
        try:
            use_viewport(driver, 390, 844)
            driver.get(daemon.url())
            wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, 'section[data-board="1"] .pulse'), 10)
            wait_until(lambda: switch(driver, 7, 1).is_enabled(), 5, what="usable switches")
            self.assertEqual(driver.execute_script(OVERFLOWING_PARTS), [])
            gate = press_the_gate(driver)
            self.assertEqual(driver.execute_script(OVERFLOWING_PARTS), [])
            self.assertEqual(gate.accessible_name.lower().count("impulsion"), 1, gate.accessible_name)
        finally:
            browser.quit()
            daemon.stop()


class Login(unittest.TestCase):
    PASSWORD = "correct horse battery"
    TOKEN = "script-token-0123456789abcdef"

    def setUp(self):
        self.secrets = tempfile.mkdtemp(prefix="orvaned-secrets-")
        self.daemon = Daemon(web=web_with_password(self.secrets, self.PASSWORD, self.TOKEN), control=False)
        self.browser = Browser()

    def tearDown(self):
        self.browser.quit()
        self.daemon.stop()
        shutil.rmtree(self.secrets, ignore_errors=True)

    def api_status(self, headers):
        request = urllib.request.Request(self.daemon.url("/api/boards"), headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status
        except urllib.error.HTTPError as error:
            return error.code

    def test_login_required_and_the_api_refuses_without_cookie_or_token(self):
        driver = self.browser.driver
        driver.get(self.daemon.url())
        form = driver.find_element(By.ID, "login")
        wait_until(form.is_displayed, 5, what="the login form")
        self.assertFalse(driver.find_elements(By.CSS_SELECTOR, "section.board"))

        self.assertEqual(self.api_status({}), 401)
        self.assertEqual(self.api_status({"Authorization": "Bearer wrong-token-0123456789abcdef"}), 401)
        self.assertEqual(self.api_status({"Authorization": "Bearer " + self.TOKEN}), 200)

        password = driver.find_element(By.ID, "password")
        password.send_keys("not the password")
        password.send_keys(Keys.ENTER)
        wait_until(lambda: driver.find_element(By.ID, "login-error").text, 5, what="the wrong-password message")
        time.sleep(1.2)  # the slow-down after one failure
        password.send_keys(self.PASSWORD)
        password.send_keys(Keys.ENTER)
        wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, 'section[data-board="7"]'), 5,
                   what="the boards after logging in")
        self.assertFalse(form.is_displayed())
        self.assertEqual(driver.execute_script("return document.cookie"), "", "the session cookie is readable")
        cookie = driver.get_cookie("orvane_session")
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie["sameSite"], "Strict")
        self.assertEqual(self.api_status({"Cookie": "orvane_session=" + cookie["value"]}), 200)

        driver.find_element(By.ID, "logout").click()
        wait_until(lambda: displayed(driver, "login"), 5, what="the login form again")
        self.assertEqual(self.api_status({"Cookie": "orvane_session=" + cookie["value"]}), 401)


if __name__ == "__main__":
    unittest.main()
