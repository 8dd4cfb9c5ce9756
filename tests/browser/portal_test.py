#!/usr/bin/python3
"""The customer portal in headless Chromium: the real binary over a scratch database, a real
SMTP server, the fake model and the fake Google, and the repository's own front end.

Usage (ctest runs it): portal_test.py [TestClass[.test_method] ...]
A failing step leaves <step>.png and <step>.log (console, address, server log) in
$KELTO_BROWSER_FAILURES. With $KELTO_SCREENSHOTS set, the main pages are also kept there."""

import contextlib
import functools
import os
import shutil
import tempfile
import unittest
import urllib.parse

import bcrypt
from selenium import webdriver
from selenium.common.exceptions import (NoSuchElementException, NoSuchFrameException,
                                        StaleElementReferenceException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from services import (SOURCE_DIR, FakeGoogle, FakeModel, Kelto, MailCatcher, ScratchDatabase,
                      free_port, links_of, local_url, sql_text, wait_for)

CHROMIUM = os.environ["KELTO_CHROMIUM"]
CHROMEDRIVER = os.environ["KELTO_CHROMEDRIVER"]
FAILURES = os.environ["KELTO_BROWSER_FAILURES"]
SCREENSHOTS = os.environ.get("KELTO_SCREENSHOTS", "")
# Generous for a loaded two-core machine; a wait ends as soon as its condition holds.
WAIT_SECONDS = 15

ME = "/api/v1/public/auth/me"
REFRESH = "/api/v1/public/auth/refresh"
PASSWORD = "Correct horse 1"
PRODUCT_ROW = {"name": "Oak table", "description": '<p class="lead">Solid oak.</p>',
               "description_short": "<p>Oak, oiled.</p>", "link_rewrite": "oak-table",
               "meta_keywords": "oak,table", "usage": "<p>Oil it once a year.</p>"}
# Every way stored markup could try to run: each first tells the page (which works even from a
# frame of another origin) and then sets the flag directly.
HOSTILE_MARKUP = (
    '<p id="safe">Safe text</p>'
    "<img src=\"x\" onerror=\"top.postMessage('img','*');top.__pwned='img'\"/>"
    "<script>top.postMessage('script','*');top.__pwned='script'</script>"
    "<a id=\"js-link\" href=\"javascript:top.postMessage('link','*');top.__pwned='link'\">link</a>")
HOSTILE_NAME = "Hopper <img src=x onerror=\"top.__pwned='name'\">"
TYPED_MARKUP = "<img src=x onerror=\"top.postMessage('typed','*');top.__pwned='typed'\">"

# Elements that show their key: a text the page uses that the language lacks.
KEYS_SHOWN_JS = """
const shown = [];
for (const node of document.querySelectorAll('[data-i18n]')) {
  if (node.textContent === node.dataset.i18n) shown.push(node.dataset.i18n);
}
for (const attribute of ['title', 'aria-label']) {
  for (const node of document.querySelectorAll(`[data-i18n-${attribute}]`)) {
    const text = node.getAttribute(attribute);
    const keys = node.getAttribute(`data-i18n-${attribute}`).split(' ');
    shown.push(...keys.filter((key) => text.includes(key)));
  }
}
return shown;
"""
# What axe-core finds wrong with the document: [rule id, [target, ...]] per broken rule. The
# preview frames run no script, so axe checks them from the outside only.
AXE_SCRIPT = os.path.join(SOURCE_DIR, "tools", "axe", "node_modules", "axe-core", "axe.min.js")
AXE_RUN_JS = """
const done = arguments[arguments.length - 1];
axe.run(document, { iframes: false, resultTypes: ['violations'] }).then(
  (results) => done(results.violations.map(
    (rule) => [rule.id, rule.nodes.map((node) => node.target.join(' '))])),
  (error) => done([['axe-failed', [String(error)]]]));
"""
# The element with focus, as a test names it: the message, a field by its name, a heading by
# its text, anything else by its tag and id.
FOCUSED_JS = """
const node = document.activeElement;
if (!node || node === document.body) return 'body';
if (node.id === 'notice') return 'notice';
if (node.name) return `field ${node.name}`;
if (/^H[1-6]$/.test(node.tagName)) return `heading ${node.textContent}`;
return `${node.tagName.toLowerCase()}#${node.id}`;
"""
# Elements that reach past the left or right edge of the viewport, with their extent.
WIDER_THAN_VIEWPORT_JS = """
const width = document.documentElement.clientWidth;
const wider = [];
if (document.documentElement.scrollWidth > width) {
  wider.push(`document ${document.documentElement.scrollWidth}px`);
}
for (const node of document.body.querySelectorAll('*')) {
  const box = node.getBoundingClientRect();
  if (box.width > 0 && (box.left < -0.5 || box.right > width + 0.5)) {
    const name = node.id ? `#${node.id}` : (node.className ? `.${node.className}` : '');
    const extent = `${Math.round(box.left)}..${Math.round(box.right)}`;
    wider.push(`${node.tagName.toLowerCase()}${name} ${extent}`);
  }
}
return wider;
"""
# The edges of the page's controls and their focus rings that stand out by less than 3:1 from
# the colours either side of them, each as [name, ratio].
WEAK_EDGES_JS = """
const channels = (color) => color.match(/[\\d.]+/g).map(Number);
const luminance = (color) => {
  const [r, g, b] = channels(color).slice(0, 3).map((value) => {
    const c = value / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const ratio = (a, b) => {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
};
const ground = (node) => {
  for (let n = node; n; n = n.parentElement) {
    const color = getComputedStyle(n).backgroundColor;
    if ((channels(color)[3] ?? 1) > 0) return color;
  }
  return 'rgb(255, 255, 255)';
};
const weak = [];
const check = (name, color, sides) => {
  const least = Math.min(...sides.map((side) => ratio(color, side)));
  if (least < 3) weak.push([name, Math.round(least * 100) / 100]);
};
for (const control of document.querySelectorAll('input, select, textarea')) {
  const around = ground(control.parentElement);
  check(`${control.name} edge`, getComputedStyle(control).borderTopColor,
        [around, ground(control)]);
  control.focus();
  check(`${control.name} focus ring`, getComputedStyle(control).outlineColor, [around]);
}
return weak;
"""
# Every request of the page as the browser counts it: the page, then what it loaded.
LOADED_JS = """
const entries = [...performance.getEntriesByType('navigation'),
                 ...performance.getEntriesByType('resource')];
return entries.map((e) => [new URL(e.name).pathname, e.transferSize]);
"""
WATCH_FOR_SCRIPTS_JS = """
window.__pwned = null;
window.addEventListener('message', (event) => { window.__pwned = String(event.data); });
"""


class Browser:
    """Headless Chromium with a fresh profile; keeps every console line it has seen."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="kelto-browser-profile-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                         "--no-proxy-server", "--no-first-run", "--lang=en-US",
                         "--window-size=1280,1000", f"--user-data-dir={self.profile}"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_page_load_timeout(60)
        self.driver.set_script_timeout(30)
        self.console = []

    def console_lines(self):
        self.console += self.driver.get_log("browser")
        return [f"{entry['level']} {entry['message']}" for entry in self.console]

    def console_errors(self):
        return [line for line in self.console_lines() if line.startswith("SEVERE ")]

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


class Portal:
    """The portal as a person sees it: headings, fields, buttons and the message line."""

    def __init__(self, driver, server):
        self.driver = driver
        self.server = server

    def wait(self, condition, what, seconds=WAIT_SECONDS):
        return WebDriverWait(
            self.driver, seconds, poll_frequency=0.1,
            # A preview frame is replaced on every change of its text.
            ignored_exceptions=(NoSuchElementException, NoSuchFrameException,
                                StaleElementReferenceException),
        ).until(lambda _: condition(), message=f"waiting {seconds} s for {what}")

    def script(self, source, *args):
        return self.driver.execute_script(source, *args)

    def open(self, path_or_url):
        self.driver.get(path_or_url if "://" in path_or_url else self.server.url(path_or_url))
        self.wait_settled()

    def wait_settled(self):
        self.wait(lambda: self.script(
            "const page = document.getElementById('page');"
            "return page !== null && !page.hasAttribute('aria-busy');"), "the page to be shown")

    def path(self):
        return self.script("return location.pathname + location.search;")

    def heading(self):
        return self.script("return document.querySelector('#page h1')?.textContent ?? null;")

    def wait_heading(self, text):
        self.wait(lambda: self.heading() == text, f"the heading {text!r}, not {self.heading()!r}")
        self.wait_settled()

    def notice(self):
        return self.script(
            "const n = document.getElementById('notice');"
            "return n && n.textContent !== '' ? [n.dataset.kind, n.textContent] : null;")

    def wait_notice(self, kind, text):
        self.wait(lambda: self.notice() == [kind, text],
                  f"the {kind} message {text!r}, not {self.notice()!r}")

    def element(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def control(self, name):
        return self.element(f'#page [name="{name}"]')

    def value(self, name):
        return self.control(name).get_property("value")

    def wait_value(self, name, value):
        self.wait(lambda: self.value(name) == value, f"{name} to read {value!r}")

    def text(self, css):
        return self.element(css).text

    def type(self, name, text):
        control = self.control(name)
        control.clear()
        control.send_keys(text)

    def fill(self, values):
        for name, text in values.items():
            self.type(name, text)

    def press(self, css):
        self.element(css).click()

    def choose(self, name, language, within="#page"):
        Select(self.element(f'{within} [name="{name}"]')).select_by_visible_text(language)

    def switch_language(self, language):
        self.choose("language", language, within="header")

    def keys_shown(self):
        return self.script(KEYS_SHOWN_JS)

    def cookie(self, name):
        found = self.driver.get_cookie(name)
        return found["value"] if found else None

    def sign_in(self, email, password):
        self.fill({"email": email, "password": password})
        self.press("#sign-in-form button[type=submit]")

    @contextlib.contextmanager
    def preview_frame(self, field):
        self.driver.switch_to.frame(self.element(f'iframe[data-preview="{field}"]'))
        try:
            yield
        finally:
            self.driver.switch_to.default_content()

    def in_preview(self, field, source):
        """What `source` returns when run inside the preview of `field` by the driver."""
        with self.preview_frame(field):
            return self.script(source)

    def click_in_preview(self, field, element_id):
        with self.preview_frame(field):
            link = self.driver.find_element(By.ID, element_id)
            self.wait(lambda: link.size["width"] > 0, f"{element_id} to be laid out")
            link.click()

    def focused(self):
        return self.script(FOCUSED_JS)

    def wait_focus(self, *names):
        """Focus on one of `names` (as FOCUSED_JS names elements)."""
        self.wait(lambda: self.focused() in names, f"focus on {names}, not {self.focused()!r}")

    def violations(self):
        if self.script("return typeof window.axe;") == "undefined":
            with open(AXE_SCRIPT, encoding="utf-8") as axe:
                self.script(axe.read())
        return self.driver.execute_async_script(AXE_RUN_JS)

    def wider_than_viewport(self):
        return self.script(WIDER_THAN_VIEWPORT_JS)

    def navigation(self):
        return self.script("return [...document.querySelectorAll('header nav a, header nav "
                           "button')].map((item) => item.textContent);")


class PortalTestCase(unittest.TestCase):
    """One server with its helpers and database per class; one fresh browser per test."""

    jwt_expiration = 900
    model_mode = "echo"
    google_sign_in = True
    customer = ("lin@shop.test", "Lin", "Ito")

    @classmethod
    def setUpClass(cls):
        cls.database = ScratchDatabase()
        cls.addClassCleanup(cls.database.drop)
        cls.mail = cls._started(MailCatcher)
        cls.model = cls._started(FakeModel)
        port = free_port()
        google = {}
        if cls.google_sign_in:
            cls.google = cls._started(FakeGoogle)
            google = cls.google.settings(local_url(port))
        cls.server = Kelto(port, {
            **cls.database.settings(), **cls.mail.settings(), **google,
            **cls.model.settings(cls.model_mode),
            "AUTH_JWT_SECRET": "browser-test-secret",
            "AUTH_JWT_EXPIRATION": str(cls.jwt_expiration),
            "AUTH_REFRESH_EXPIRATION": "3600",
        })
        cls.addClassCleanup(cls._stop_server)
        cls._seed()

    @classmethod
    def _started(cls, service):
        started = service()
        cls.addClassCleanup(started.stop)
        return started

    @classmethod
    def _stop_server(cls):
        stderr = cls.server.stderr()
        status = cls.server.stop()
        if status != 0:
            raise AssertionError(f"kelto exited with {status}:\n{stderr}")

    @classmethod
    def _seed(cls):
        cls.store_customer(*cls.customer)
        cls.store_description(7, 1, 1, PRODUCT_ROW)

    @classmethod
    def store_customer(cls, email, first_name, last_name):
        """A verified customer whose password is PASSWORD."""
        hashed = bcrypt.hashpw(PASSWORD.encode(), bcrypt.gensalt(rounds=10)).decode()
        cls.database.execute(
            "INSERT INTO kelto_customers (email, password, first_name, last_name, role, provider, "
            "is_active, email_verified, lang, created_at, updated_at) VALUES "
            f"({sql_text(email)}, {sql_text(hashed)}, {sql_text(first_name)}, "
            f"{sql_text(last_name)}, 'user', 'local', 1, 1, 'en', NOW(3), NOW(3))")

    @classmethod
    def store_description(cls, product, shop, lang, fields):
        columns = ", ".join(f"`{name}`" for name in fields)
        values = ", ".join(sql_text(value) for value in fields.values())
        updates = ", ".join(f"`{name}` = VALUES(`{name}`)" for name in fields)
        cls.database.execute(
            f"INSERT INTO ps_product_lang (id_product, id_shop, id_lang, {columns}) "
            f"VALUES ({product}, {shop}, {lang}, {values}) ON DUPLICATE KEY UPDATE {updates}")

    def stored_description(self, product, shop, lang, *names):
        columns = ", ".join(f"`{name}`" for name in names)
        return self.database.rows(
            f"SELECT {columns} FROM ps_product_lang "
            f"WHERE id_product = {product} AND id_shop = {shop} AND id_lang = {lang}")

    def mailed_link(self, address, path):
        """The one link to `path` in the first mail to `address`, once it has come."""
        mails = wait_for(lambda: self.mail.mails_to(address), WAIT_SECONDS, "the mail")
        prefix = self.server.url(path)
        links = [link for link in links_of(mails[0]) if link.startswith(prefix)]
        self.assertEqual(len(links), 1, links_of(mails[0]))
        return links[0]

    def setUp(self):
        self.browser = Browser()
        self.addCleanup(self.browser.quit)
        self.portal = Portal(self.browser.driver, self.server)

    @contextlib.contextmanager
    def step(self, name):
        try:
            yield
        except BaseException:
            self._keep_failure(name)
            raise

    def _keep_failure(self, name):
        os.makedirs(FAILURES, exist_ok=True)
        base = os.path.join(FAILURES, name)
        try:
            self.browser.driver.save_screenshot(base + ".png")
            address = self.browser.driver.current_url
            console = self.browser.console_lines()
        except Exception as error:  # the browser itself may be what failed
            address, console = "unknown", [f"browser unavailable: {error}"]
        with open(base + ".log", "w", encoding="utf-8") as log:
            log.write(f"step {name} of {self.id()}\naddress {address}\n\nconsole:\n")
            log.writelines(line + "\n" for line in console)
            log.write("\nserver stderr:\n" + self.server.stderr())

    def capture(self, name):
        """The whole page, for the documentation: the window is stretched to the page's height
        for a moment, since frames outside the window are not painted."""
        if not SCREENSHOTS:
            return
        driver = self.browser.driver
        window = driver.get_window_size()
        height = driver.execute_script("return document.documentElement.scrollHeight;")
        driver.set_window_size(window["width"], height + window["height"]
                               - driver.execute_script("return innerHeight;"))
        # Two animation frames: the stretched page has been painted.
        driver.execute_async_script(
            "requestAnimationFrame(() => requestAnimationFrame(arguments[0]));")
        os.makedirs(SCREENSHOTS, exist_ok=True)
        driver.save_screenshot(os.path.join(SCREENSHOTS, name + ".png"))
        driver.set_window_size(window["width"], window["height"])

    def assert_no_keys_shown(self):
        self.assertEqual(self.portal.keys_shown(), [], "texts missing from the translations")

    def sign_in_as_customer(self, language_code="en"):
        self.portal.open(f"/{language_code}/sign-in")
        self.portal.sign_in(self.customer[0], PASSWORD)
        self.portal.wait(lambda: self.portal.path() == f"/{language_code}/account", "the account")
        self.portal.wait_settled()

    def load(self, navigate, heading):
        """What a visit asked the server (from its log) and what the browser loaded."""
        seen = len(self.server.requests())
        navigate()
        self.portal.wait_heading(heading)
        loaded = self.portal.script(LOADED_JS)
        # The log line of an answer is written as it goes out: the last may still be on its way.
        wait_for(lambda: len(self.server.requests()) - seen >= len(
            [path for path, size in loaded if size > 0]), WAIT_SECONDS, "the request log")
        return self.server.requests()[seen:], loaded

    def requests_since(self, seen, paths):
        return [entry for entry in self.server.requests()[seen:] if entry[2] in paths]


class PortalFlowTest(PortalTestCase):
    def test_register_verify_translate_preview_sign_out_and_google(self):
        portal = self.portal
        address = "ada@example.test"

        with self.step("start-page-to-sign-up"):
            portal.open("/")
            portal.wait_heading("Sign in")
            self.assertEqual(portal.path(), "/en/sign-in")
            self.assertEqual(portal.text("#google-sign-in"), "Sign in with Google")
            self.capture("sign-in")
            portal.press('#page a[data-page="sign-up"]')
            portal.wait_heading("Create an account")
            self.assert_no_keys_shown()
            self.capture("sign-up")

        with self.step("password-rule-as-typed"):
            # The server's rule, as the server reads it: any decimal digit counts.
            for password, state in (("Abcdefgh1", "unmet"), ("abcdefghi1", "unmet"),
                                    ("ABCDEFGHI1", "unmet"), ("Abcdefghij", "unmet"),
                                    ("Abcdefghi\u0661", "met"), ("Abcdefghi1", "met")):
                portal.type("password", password)
                portal.wait(lambda: portal.element(".password-rule").get_attribute("data-state")
                            == state, f"{password} to be {state}")
            self.assertEqual(portal.text(".password-rule .rule-state"),
                             "The password meets the rule.")

        with self.step("server-refuses-registration"):
            portal.fill({"first_name": "Ada", "last_name": "Lovelace", "email": address,
                         "password": PASSWORD, "confirm_password": PASSWORD + "x"})
            portal.press("#sign-up-form button[type=submit]")
            portal.wait_notice("error", "The passwords do not match.")

        with self.step("register"):
            portal.type("confirm_password", PASSWORD)
            portal.press("#sign-up-form button[type=submit]")
            portal.wait_notice("success", "Registration successful. Please check your inbox "
                                          "and confirm your email address.")

        with self.step("verification-mail"):
            link = self.mailed_link(address, "/en/verify-email?token=")

        with self.step("open-verification-link"):
            portal.open(link)
            portal.wait_heading("My account")
            portal.wait_notice("success", "Your email address is confirmed and you are signed in.")
            # The used token is gone from the address, so a reload does not send it again.
            self.assertEqual(portal.path(), "/en/account")
            self.assertEqual(portal.text('[data-field="email"]'), address)
            self.assertEqual(portal.text('[data-field="name"]'), "Ada Lovelace")
            self.assertEqual(portal.cookie("is_authenticated"), "1")
            # Only the server's HttpOnly cookies carry the session: nothing a script can read.
            self.assertEqual(portal.script(
                "return [document.cookie.includes('access_token'),"
                " document.cookie.includes('refresh_token'), localStorage.length,"
                " sessionStorage.length];"), [False, False, 0, 0])
            self.capture("account")

        with self.step("switch-to-polish"):
            portal.switch_language("Polski")
            portal.wait_heading("Moje konto")
            self.assertEqual(portal.path(), "/pl/account")
            self.assertEqual(portal.script("return [document.documentElement.lang,"
                                           " document.documentElement.dir];"), ["pl", "ltr"])
            self.assertEqual(portal.cookie("lang_id"), "2")
            self.assertEqual(portal.text('header a[data-page="descriptions"]'), "Opisy produktów")
            self.assert_no_keys_shown()
            self.capture("account-pl")

        with self.step("translator-changes-a-text"):
            self.database.execute(
                "UPDATE kelto_translations t JOIN kelto_scopes s ON s.id = t.scope_id "
                "JOIN kelto_components c ON c.id = t.component_id SET t.data = 'Twoje konto' "
                "WHERE s.name = 'Portal' AND c.name = 'account' AND t.`key` = 'title' "
                "AND t.lang_id = 2")
            self.assertEqual(self.server.get("/api/v1/translations/reload")["items"],
                             {"status": "success"})
            self.browser.driver.refresh()
            portal.wait_heading("Twoje konto")

        with self.step("edit-and-save"):
            portal.press('header a[data-page="descriptions"]')
            portal.wait_heading("Opisy produktów")
            portal.fill({"product": "7", "shop": "1"})
            portal.choose("lang", "English")
            portal.press("#load")
            portal.wait_value("name", "Oak table")
            self.assertEqual(portal.value("description"), PRODUCT_ROW["description"])
            self.assertEqual(portal.text('#description [data-field="link_rewrite"]'), "oak-table")
            portal.type("name", "Oak table XL")
            portal.press("#save")
            portal.wait_notice("success", "Opis produktu został zapisany.")
            self.assertEqual(self.stored_description(7, 1, 1, "name", "description"),
                             [("Oak table XL", PRODUCT_ROW["description"])])

        with self.step("translate-with-fake-model"):
            portal.choose("translate_to", "Polski")
            portal.press("#translate")
            portal.wait_value("name", "[pl] Oak table XL")
            portal.wait_notice("success", "Tłumaczenie jest gotowe. Sprawdź je i zapisz, aby je "
                                          "zachować.")
            self.assertEqual(portal.value("description"), '<p class="lead">[pl] Solid oak.</p>')
            self.assertEqual(portal.text('#description [data-field="lang"]'), "Polski")
            self.assertEqual(self.stored_description(7, 1, 2, "name"), [])
            portal.press("#save")
            portal.wait_notice("success", "Opis produktu został zapisany.")
            self.assertEqual(self.stored_description(7, 1, 2, "name", "description"),
                             [("[pl] Oak table XL", '<p class="lead">[pl] Solid oak.</p>')])
            prompts = [request["input"] for request in self.model.requests()]
            self.assertEqual(len(prompts), 1)
            self.assertTrue(prompts[0].startswith("Translate to pl "), prompts[0])
            self.assert_no_keys_shown()

        with self.step("preview-runs-no-script"):
            self.store_description(7, 1, 1, {"description": HOSTILE_MARKUP})
            portal.script(WATCH_FOR_SCRIPTS_JS)
            portal.choose("lang", "English")
            portal.press("#load")
            portal.wait_value("description", HOSTILE_MARKUP)
            # Shown as markup, yet inert: once loaded, nothing of it has run.
            portal.wait(lambda: portal.in_preview(
                "description", "return document.readyState === 'complete' &&"
                " document.getElementById('safe')?.textContent === 'Safe text' &&"
                " document.images.length === 1;"), "the stored markup in the preview")
            portal.click_in_preview("description", "js-link")
            self.assertIsNone(portal.script("return window.__pwned;"))
            portal.control("description").send_keys(TYPED_MARKUP)
            portal.wait(lambda: portal.in_preview(
                "description", "return document.readyState === 'complete' &&"
                " document.images.length === 2;"), "the typed markup in the preview")
            self.assertIsNone(portal.script("return window.__pwned;"))

        with self.step("sign-out"):
            portal.press("#sign-out")
            portal.wait_heading("Logowanie")
            portal.wait_notice("success", "Wylogowano pomyślnie.")
            self.assertIsNone(portal.cookie("is_authenticated"))
            self.assertEqual(portal.script(
                f"return fetch('{ME}').then((answer) => answer.status);"), 401)
            # Still the same document, so a script of the preview would have left its mark.
            self.assertIsNone(portal.script("return window.__pwned;"))

        with self.step("sign-in-with-fake-google"):
            portal.press("#google-sign-in")
            portal.wait(lambda: portal.driver.current_url.startswith(
                local_url(self.google.port, "/o/oauth2/auth")), "the consent page")
            # A name from Google that holds markup is shown as text.
            for name, text in (("email", "grace@example.test"), ("given_name", "Grace"),
                               ("family_name", HOSTILE_NAME)):
                portal.element(f'[name="{name}"]').send_keys(text)
            portal.press('form button[type="submit"]:not([name="deny"])')
            portal.wait(lambda: portal.driver.current_url == self.server.url("/en/account"),
                        "the account after Google")
            portal.wait_heading("My account")
            self.assertEqual(portal.text('[data-field="email"]'), "grace@example.test")
            self.assertEqual(portal.text('[data-field="name"]'), "Grace " + HOSTILE_NAME)
            self.assertEqual(portal.script("return document.querySelectorAll('#page img').length;"),
                             0)


    def test_forgotten_password_is_reset_through_the_mailed_link(self):
        portal = self.portal
        address = "grace@shop.test"
        new_password = "Battery staple 2"
        self.store_customer(address, "Grace", "Brewster")

        with self.step("ask-for-reset-link"):
            portal.open("/en/sign-in")
            portal.press('#page a[data-page="forgot-password"]')
            portal.wait_heading("Reset your password")
            portal.type("email", address)
            portal.press("#forgot-password-form button[type=submit]")
            portal.wait_notice("success", "If an account with this email address exists, we have "
                                          "sent it a link to reset the password.")

        with self.step("reset-mail"):
            link = self.mailed_link(address, "/en/reset-password?token=")

        with self.step("choose-new-password"):
            portal.open(link)
            portal.wait_heading("Choose a new password")
            portal.fill({"password": new_password, "confirm_password": new_password + "x"})
            portal.press("#reset-password-form button[type=submit]")
            portal.wait_notice("error", "The passwords do not match.")
            portal.type("confirm_password", new_password)
            portal.press("#reset-password-form button[type=submit]")
            portal.wait_heading("Sign in")
            portal.wait_notice("success", "Your password has been reset. You can now sign in with "
                                          "your new password.")

        with self.step("sign-in-with-new-password"):
            portal.sign_in(address, PASSWORD)
            portal.wait_notice("error", "Invalid email or password.")
            portal.sign_in(address, new_password)
            portal.wait_heading("My account")
            self.assertEqual(portal.text('[data-field="email"]'), address)

        with self.step("used-reset-link"):
            portal.open(link)
            portal.fill({"password": new_password, "confirm_password": new_password})
            portal.press("#reset-password-form button[type=submit]")
            portal.wait_notice("error", "The password reset link is invalid.")


class SessionTest(PortalTestCase):
    # Access tokens that expire while the test watches; no Google client.
    jwt_expiration = 2
    google_sign_in = False

    def wait_until_access_expires(self):
        self.portal.wait(lambda: self.portal.cookie("is_authenticated") is None,
                         "the access token's cookies to expire")
        return len(self.server.requests())

    def test_expired_access_token_is_renewed_once_and_the_request_sent_again(self):
        with self.step("password-sign-in"):
            self.portal.open("/en/sign-in")
            self.portal.wait_heading("Sign in")
            self.assertEqual(self.portal.script(
                "return document.getElementById('google-sign-in');"), None)
            self.portal.sign_in(self.customer[0], PASSWORD)
            self.portal.wait_heading("My account")
        with self.step("access-token-expires"):
            seen = self.wait_until_access_expires()
        with self.step("renewed-and-retried"):
            self.portal.press('header a[data-page="account"]')
            self.portal.wait_heading("My account")
            self.assertEqual(self.portal.text('[data-field="email"]'), self.customer[0])
            expected = [(401, "GET", ME), (200, "POST", REFRESH), (200, "GET", ME)]
            wait_for(lambda: len(self.requests_since(seen, (ME, REFRESH))) >= 3, WAIT_SECONDS,
                     "the request log")
            self.assertEqual(self.requests_since(seen, (ME, REFRESH)), expected)
            self.assertEqual(self.portal.cookie("is_authenticated"), "1")

    def test_failed_renewal_goes_to_sign_in(self):
        with self.step("sign-in-before-revocation"):
            self.sign_in_as_customer()
        with self.step("session-revoked"):
            self.database.execute("DELETE FROM kelto_refresh_tokens")
            seen = self.wait_until_access_expires()
        with self.step("sign-in-again"):
            self.portal.press('header a[data-page="account"]')
            self.portal.wait_heading("Sign in")
            self.portal.wait_notice("error", "The token is invalid. Please sign in again.")
            wait_for(lambda: len(self.requests_since(seen, (ME, REFRESH))) >= 2, WAIT_SECONDS,
                     "the request log")
            self.assertEqual(self.requests_since(seen, (ME, REFRESH)),
                             [(401, "GET", ME), (401, "POST", REFRESH)])
            self.assertEqual(self.portal.navigation(), ["Sign in", "Register"])


class MessagesTest(PortalTestCase):
    # Every translation fails at the model.
    model_mode = "error"

    def open_editor_at(self, product, language_code="pl"):
        self.portal.open(f"/{language_code}/descriptions?product={product}&shop=1&lang=1")

    def test_server_error_shows_the_servers_own_text_in_the_page_language(self):
        with self.step("model-fails"):
            self.sign_in_as_customer("pl")
            self.open_editor_at(7)
            self.portal.wait_value("name", "Oak table")
            self.portal.press("#translate")
            self.portal.wait_notice("error", "Usługa tłumaczenia jest w tej chwili niedostępna. "
                                             "Spróbuj ponownie później.")
            self.assertEqual(self.portal.value("name"), "Oak table")
        with self.step("missing-row"):
            self.open_editor_at(404)
            self.portal.wait_notice("error", "Wystąpił błąd serwera. Spróbuj ponownie później.")
            self.assertTrue(self.portal.element("#start-empty").is_displayed())
            self.assertFalse(self.portal.element("#description").is_displayed())

    def test_network_failure_shows_a_readable_message(self):
        with self.step("offline"):
            self.sign_in_as_customer("pl")
            self.open_editor_at(7)
            self.portal.wait_value("name", "Oak table")
            self.browser.driver.set_network_conditions(
                offline=True, latency=0, download_throughput=-1, upload_throughput=-1)
            self.portal.press("#load")
            self.portal.wait_notice("error", "Nie można połączyć się z serwerem. Sprawdź "
                                             "połączenie i spróbuj ponownie.")
            self.assertEqual(self.portal.heading(), "Opisy produktów")

    def test_every_page_has_its_texts_in_both_languages(self):
        anonymous = ("sign-in", "sign-up", "forgot-password", "reset-password?token=t",
                     "verify-email", "no-such-page")
        for code in ("en", "pl"):
            with self.step(f"anonymous-pages-{code}"):
                for page in anonymous:
                    self.portal.open(f"/{code}/{page}")
                    self.assertEqual(self.portal.keys_shown(), [], page)
        with self.step("signed-in-pages"):
            self.sign_in_as_customer()
            for code in ("en", "pl"):
                self.portal.open(f"/{code}/account")
                self.assertEqual(self.portal.keys_shown(), [], code)
                self.open_editor_at(7, code)
                self.portal.wait_value("name", "Oak table")
                self.assertEqual(self.portal.keys_shown(), [], code)
                if code == "en":
                    self.capture("editor")

    def test_right_to_left_language_turns_the_page(self):
        with self.step("right-to-left"):
            self.database.execute(
                "INSERT INTO kelto_language (id, created_at, name, iso_code, lang_code, "
                "date_format, date_format_short, rtl, is_default, active, flag) VALUES "
                "(3, NOW(3), 'العربية', 'ar', 'ar-SA', 'd/m/Y', 'd/m/y', 1, 0, 1, 'sa')")
            self.database.execute(
                "INSERT INTO kelto_translations (lang_id, scope_id, component_id, `key`, data) "
                "SELECT 3, s.id, c.id, 'title', 'تسجيل الدخول' FROM kelto_scopes s, "
                "kelto_components c WHERE s.name = 'Portal' AND c.name = 'login'")
            self.server.get("/api/v1/translations/reload")
            self.portal.open("/ar/sign-in")
            self.portal.wait_heading("تسجيل الدخول")
            self.assertEqual(self.portal.script("return [document.documentElement.lang,"
                                                " document.documentElement.dir];"), ["ar", "rtl"])
            self.portal.switch_language("English")
            self.portal.wait_heading("Sign in")
            self.assertEqual(self.portal.script("return document.documentElement.dir;"), "ltr")


class PageLoadTest(PortalTestCase):
    google_sign_in = False

    def test_a_reload_is_answered_from_the_cache_or_with_304(self):
        # The small answers that carry no validators, and the session's own questions.
        uncached = ("/api/v1/settings", "/api/v1/langs", ME, REFRESH)
        with self.step("first-visit"):
            first_log, first = self.load(lambda: self.portal.open("/en/sign-in"), "Sign in")
            self.assertEqual([entry for entry in first_log
                              if entry[2] not in uncached and entry[0] != 200], [])
        with self.step("reload"):
            reload_log, again = self.load(self.browser.driver.refresh, "Sign in")
            # Files and translations are revalidated or taken from the cache, never sent again.
            self.assertEqual([entry for entry in reload_log
                              if entry[2] not in uncached and entry[0] != 304], [])
            revalidated = [path for status, _, path in reload_log if status == 304]
            self.assertTrue({"/en/sign-in", "/app.js", "/css/app.css",
                             "/api/v1/translations"} <= set(revalidated), reload_log)
            self.assertLess(sum(size for _, size in again), sum(size for _, size in first) / 4)
        print(f"\n/en/sign-in: first visit {len(first)} requests, "
              f"{sum(size for _, size in first)} bytes; reload {len(again)} requests, "
              f"{sum(size for _, size in again)} bytes, {len(revalidated)} answered 304",
              flush=True)


class AccessibilityTest(PortalTestCase):
    """What a keyboard, a screen reader and a phone meet: axe-core's rules on every page, where
    focus goes, the messages, the width of a phone, and the quiet of an anonymous visit."""

    maxDiff = None
    EDITOR = "descriptions?product=7&shop=1&lang=1"
    SIGNED_OUT_PAGES = ("sign-in", "sign-up", "forgot-password", "reset-password?token=t",
                        "reset-password", "verify-email", "no-such-page")
    SIGNED_IN_PAGES = ("account", "descriptions", EDITOR, "no-such-page")
    # The title of each preview frame, by its field, in each language of the page.
    PREVIEW_TITLES = {
        "pl": {"description_short": "Podgląd: Krótki opis", "description": "Podgląd: Opis",
               "usage": "Podgląd: Sposób użycia"},
        "en": {"description_short": "Preview: Short description",
               "description": "Preview: Description", "usage": "Preview: Usage"},
    }
    DESCRIPTION_FIELDS = ("name", "meta_title", "meta_description", "available_now",
                          "available_later", "description_short", "description", "usage")
    ROW_LANGUAGE_JS = """
    const fields = document.querySelectorAll('#description .description-fields [name]');
    const frames = document.querySelectorAll('#description iframe[data-preview]');
    return [Object.fromEntries([...fields].map((field) => [field.name, field.lang])),
            Object.fromEntries([...frames].map((frame) => [frame.dataset.preview, frame.title]))];
    """
    WATCH_RULE_JS = """
    window.__said = [];
    const state = document.querySelector('.password-rule .rule-state');
    new MutationObserver(() => window.__said.push(state.textContent))
      .observe(state, { childList: true, characterData: true, subtree: true });
    """

    def assert_accessible(self, where):
        self.assertEqual(self.portal.violations(), [], where)

    def assert_describes_error(self, name, described):
        """Whether field `name` is marked as named by the message."""
        self.assertEqual(self.portal.script(
            "const field = arguments[0];"
            "return [field.getAttribute('aria-invalid') === 'true',"
            " (field.getAttribute('aria-describedby') ?? '').split(' ').includes('notice')];",
            self.portal.control(name)), [described, described], name)

    def test_no_page_breaks_a_rule_signed_out_or_in_in_either_language(self):
        for state, pages in (("signed-out", self.SIGNED_OUT_PAGES),
                             ("signed-in", self.SIGNED_IN_PAGES)):
            if state == "signed-in":
                self.sign_in_as_customer()
            for code in ("en", "pl"):
                with self.step(f"rules-{state}-{code}"):
                    for page in pages:
                        self.portal.open(f"/{code}/{page}")
                        self.assertEqual(self.portal.path(), f"/{code}/{page}")
                        self.assert_accessible(f"/{code}/{page} {state}")
        with self.step("rules-console"):
            self.assertEqual(self.browser.console_errors(), [])

    def test_an_anonymous_visit_asks_nothing_that_fails(self):
        for path, heading in (("/", "Sign in"), ("/en/sign-in", "Sign in"),
                              ("/pl/sign-up", "Załóż konto"), (f"/pl/{self.EDITOR}", "Logowanie")):
            with self.step(f"anonymous-visit-{heading}"):
                log, _ = self.load(functools.partial(self.portal.open, path), heading)
                self.assertEqual([entry for entry in log
                                  if entry[0] >= 400 or entry[2] in (ME, REFRESH)], [], path)
        with self.step("anonymous-console"):
            self.assertEqual(self.browser.console_errors(), [])

    def test_sign_in_returns_to_the_guarded_page_it_was_asked_for(self):
        portal = self.portal
        with self.step("guarded-page-signed-out"):
            portal.open(f"/pl/{self.EDITOR}")
            portal.wait_heading("Logowanie")
        with self.step("back-after-sign-in"):
            portal.sign_in(self.customer[0], PASSWORD)
            portal.wait_heading("Opisy produktów")
            self.assertEqual(portal.path(), f"/pl/{self.EDITOR}")
            portal.wait_value("name", "Oak table")
            portal.wait_focus("heading Opisy produktów")
        with self.step("only-to-a-guarded-page"):
            for target in ("//elsewhere.test/account", "https://elsewhere.test/", "sign-up"):
                portal.open("/en/sign-in?" + urllib.parse.urlencode({"next": target}))
                portal.sign_in(self.customer[0], PASSWORD)
                portal.wait_heading("My account")
                self.assertEqual(portal.path(), "/en/account", target)

    def test_focus_stays_with_the_person_and_moves_with_the_page(self):
        portal = self.portal
        with self.step("failed-sign-in"):
            portal.open("/en/sign-in")
            region = portal.element("main #notice")
            portal.sign_in(self.customer[0], "Wrong horse 1")
            portal.wait_notice("error", "Invalid email or password.")
            portal.wait_focus("notice", "field email", "field password")
            # The live region was there before the message, so the message is announced.
            self.assertTrue(portal.script(
                "return arguments[0] === document.getElementById('notice');", region))
            self.assert_accessible("a failed sign-in")

        with self.step("own-check-names-its-field"):
            for path, values, named in (
                    ("/en/sign-up", {"first_name": "Ada", "last_name": "Lovelace",
                                     "email": "ada@shop.test", "password": "weak"}, "password"),
                    ("/en/reset-password?token=t", {"password": PASSWORD,
                                                    "confirm_password": PASSWORD + "x"},
                     "confirm_password")):
                portal.open(path)
                portal.fill(values)
                portal.press("#page form button[type=submit]")
                portal.wait_focus(f"field {named}")
                self.assert_describes_error(named, True)
                self.assert_accessible(path)

        with self.step("mark-gone-with-its-error"):
            portal.type("confirm_password", PASSWORD)
            portal.press("#page form button[type=submit]")
            portal.wait_notice("error", "The password reset link is invalid.")
            portal.wait_focus("notice")
            self.assert_describes_error("confirm_password", False)

        with self.step("requests-keep-focus"):
            self.sign_in_as_customer()
            portal.open(f"/en/{self.EDITOR}")
            portal.wait_value("name", "Oak table")
            portal.press("#save")
            portal.wait_notice("success", "The product description has been saved.")
            self.assertEqual(portal.focused(), "button#save")
            portal.type("product", "404")
            portal.control("product").send_keys(Keys.ENTER)
            portal.wait_notice("error", "Something went wrong on our side. Please try again later.")
            portal.wait_focus("notice")
            portal.press("#start-empty")
            portal.wait_focus("field name")
            portal.type("product", "7")
            portal.control("product").send_keys(Keys.ENTER)
            portal.wait_value("name", "Oak table")
            portal.wait(lambda: not portal.script(
                "return document.getElementById('description-choice').hasAttribute('aria-busy');"),
                        "the row to be loaded")
            self.assertEqual(portal.focused(), "field product")

        with self.step("moving-to-another-page"):
            portal.press('header a[data-page="account"]')
            portal.wait_heading("My account")
            portal.wait_focus("heading My account")
            portal.driver.back()
            portal.wait_heading("Product descriptions")
            portal.wait_focus("heading Product descriptions")

    def test_the_password_rule_speaks_only_when_its_verdict_changes(self):
        self.portal.open("/en/sign-up")
        self.portal.script(self.WATCH_RULE_JS)
        self.portal.control("password").send_keys("Abcdefghi1")
        self.portal.control("password").send_keys(Keys.BACKSPACE)
        unmet, met = "The password does not meet the rule yet.", "The password meets the rule."
        self.assertEqual(self.portal.script("return window.__said;"), [unmet, met, unmet])

    def test_control_edges_and_focus_rings_stand_out(self):
        # Text fields and choices in the page and in the header.
        self.portal.open("/en/sign-up")
        self.assertEqual(self.portal.script(WEAK_EDGES_JS), [])

    def test_nothing_is_wider_than_a_phone(self):
        self.sign_in_as_customer("pl")
        self.browser.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 375, "height": 812, "deviceScaleFactor": 2, "mobile": True})
        for page in (self.EDITOR, "account", "sign-up"):
            with self.step(f"phone-width-{page.partition('?')[0]}"):
                self.portal.open(f"/pl/{page}")
                self.assertEqual(self.portal.script(
                    "return document.documentElement.clientWidth;"), 375)
                self.assertEqual(self.portal.wider_than_viewport(), [], page)

    def test_editor_fields_and_previews_carry_the_rows_language(self):
        portal = self.portal
        with self.step("row-in-another-language"):
            self.sign_in_as_customer("pl")
            portal.open(f"/pl/{self.EDITOR}")
            portal.wait_value("name", "Oak table")
            self.assert_row_language("en", self.PREVIEW_TITLES["pl"])
        with self.step("translated-row"):
            portal.press("#translate")
            portal.wait_value("name", "[pl] Oak table")
            self.assert_row_language("pl", self.PREVIEW_TITLES["pl"])
        with self.step("page-language-changes"):
            portal.switch_language("English")
            portal.wait_heading("Product descriptions")
            self.assert_row_language("pl", self.PREVIEW_TITLES["en"])

    def assert_row_language(self, code, titles):
        fields, frames = self.portal.script(self.ROW_LANGUAGE_JS)
        self.assertEqual(fields, {name: code for name in self.DESCRIPTION_FIELDS})
        self.assertEqual(frames, titles)
        for name in titles:
            self.assertEqual(self.portal.in_preview(
                name, "return document.documentElement.lang;"), code, name)


if __name__ == "__main__":
    unittest.main()
