"""The desktop program's real window in the VPN lab (see vpn_lab.py): the
program runs as a local user in the service's group, inside the client
host's namespace, under Xvfb, and WebKitWebDriver drives its page.

The driver talks to the program over loopback, so both run in the client's
namespace, and every WebDriver request is made from a socket opened there.
The user's settings file points at the lab's broker; the user's data holds
one application entry for the launch panel."""

import base64
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import lab
import vpn_lab
from fake_broker import in_namespace

DESKTOP_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "desktop", "tests")
sys.path.insert(0, DESKTOP_TESTS)
from shell_window_test import DRIVER, XVFB_RUN, Driver  # noqa: E402

PAGE = "zandro://app/"
# Bounds on waiting, so that a lost answer fails the test instead of hanging it.
PATIENCE = 60
SETTINGS_DIR = "net.quorin.zandro"
APPLICATION_ID = "zandro-lab-mail.desktop"
APPLICATION = "[Desktop Entry]\nType=Application\nName=Lab Mail\nExec=/bin/true %U\n"


def missing_tool():
    """The first tool the window needs that this machine lacks, or None."""
    for name, path in (("xvfb-run", XVFB_RUN), ("WebKitWebDriver", DRIVER), ("xauth", shutil.which("xauth"))):
        if not path:
            return name
    return None


def app_user():
    """The uid of the local user the program runs as. Labs running at once
    race to create the user or to add it to the group; the loser's command
    fails, and its next look finds the work done."""
    for attempt in range(3):
        try:
            return vpn_lab.ensure_user(vpn_lab.APP_USER, [lab.SERVICE_USER])
        except subprocess.CalledProcessError:
            if attempt == 2:
                raise
            time.sleep(0.5)


def settings(api_url, language="en"):
    """A settings file's contents with the lab's broker."""
    return {"language": language, "country": "NN", "mtu": vpn_lab.MTU, "apiUrl": api_url,
            "routing": {"mode": "all", "cidrs": []}}


class NamespaceDriver(Driver):
    """WebDriver requests from a socket in the namespace the driver listens in."""

    def __init__(self, port, namespace):
        super().__init__(port)
        self.namespace = namespace

    def request(self, *args, **kwargs):
        with in_namespace(self.namespace):
            return super().request(*args, **kwargs)


class DesktopWindow:
    """zandro-desktop on `service_socket`, started by WebKitWebDriver, with
    what a test or the screenshots ask of its page."""

    def __init__(self, lab_, program, service_socket, saved):
        self.lab = lab_
        self.uid = app_user()
        self.dir = tempfile.mkdtemp(prefix="desktop-", dir=lab_.dir)
        os.chmod(self.dir, 0o755)
        home = os.path.join(self.dir, "home")
        config = os.path.join(home, "config", SETTINGS_DIR)
        applications = os.path.join(home, "data", "applications")
        runtime = os.path.join(home, "runtime")
        for d in (config, applications, runtime):
            os.makedirs(d)
        with open(os.path.join(config, "settings.json"), "w") as f:
            json.dump(saved, f)
        with open(os.path.join(applications, APPLICATION_ID), "w") as f:
            f.write(APPLICATION)
        # The user reaches its copy of the program wherever the tree lies.
        self.program = os.path.join(self.dir, "zandro-desktop")
        shutil.copy2(program, self.program)
        for root, dirs, files in os.walk(home):
            for name in dirs + files + ["."]:
                os.chown(os.path.join(root, name), self.uid, self.uid)
        os.chmod(runtime, 0o700)
        self.launcher = os.path.join(self.dir, "launch")
        with open(self.launcher, "w") as f:
            f.write(f'#!/bin/sh\nexec setpriv --reuid={self.uid} --regid={self.uid} --init-groups "$@"\n')
        os.chmod(self.launcher, 0o755)
        self.env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_DATA_DIRS": os.path.join(home, "data") + ":/usr/share", "XDG_RUNTIME_DIR": runtime,
            "ZANDRO_SOCKET": service_socket, "ZANDRO_DESKTOP_AUTOMATION": "1", "GSETTINGS_BACKEND": "memory",
            "GTK_USE_PORTAL": "0", "NO_AT_BRIDGE": "1", "ASAN_OPTIONS": "detect_leaks=0",
        }
        self.process = None
        self.log_path = os.path.join(self.dir, "window.log")
        self.output = ""

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def start(self):
        with in_namespace(self.lab.client.name), socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        # -ac: the program runs as another user, who cannot read root's
        # X authority file.
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                ["nsenter", f"--net=/run/netns/{self.lab.client.name}", XVFB_RUN, "-a", "-s",
                 "-screen 0 1024x768x24 -ac", DRIVER, f"--port={port}", "--host=127.0.0.1"],
                env=self.env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.driver = NamespaceDriver(port, self.lab.client.name)
        self.driver.wait_until_up(self.process)
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "zandro-desktop",
            "webkitgtk:browserOptions": {"binary": self.launcher, "args": [self.program]},
            "timeouts": {"script": PATIENCE * 1000, "pageLoad": PATIENCE * 1000},
        }}}
        self.driver.session = self.driver.request("POST", "/session", caps, timeout=PATIENCE * 2)["sessionId"]
        self.wait_ready()

    def __exit__(self, *exc):
        if not self.process:
            return
        with contextlib.suppress(Exception):
            self.driver.stop()
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # The program and its web processes share the group, whoever ended first.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.process = None
        self.output = self.log()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()[-6000:]

    # The page.

    def run(self, script, *args):
        """A script body's return value."""
        return self.driver.request("POST", f"/session/{self.driver.session}/execute/sync",
                                   {"script": script, "args": list(args)})

    def invoke(self, name, args=None):
        """A command called from the page, as {"ok": value} or {"error": text}."""
        return self.driver.run("window.__ZANDRO_DESKTOP__.invoke(arguments[0], arguments[1]).then("
                               "(value) => done({ok: value === undefined ? null : value}),"
                               " (error) => done({error: String(error)}));", name, args or {})

    def wait(self, script, what, timeout=PATIENCE, *args):
        """The first truthy value of a script body, tried until `timeout`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.run(script, *args)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"gave up waiting for {what}; the page reads:\n{self.text('main')}")

    def text(self, selector):
        return self.run("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;",
                        selector)

    def card_state(self):
        return self.run("const c = document.querySelector('.connection-card'); return c ? c.dataset.state : null;")

    def wait_card(self, state, timeout=PATIENCE):
        return self.wait("const c = document.querySelector('.connection-card');"
                         " return c && c.dataset.state === arguments[0];", f"the card in state {state}", timeout, state)

    def wait_ready(self):
        """Waits for the bootstrap reply: the card's button is usable (in every
        state the lab brings about) or the start-up failed."""
        self.wait("const b = document.querySelector('#connect'); const c = document.querySelector('.connection-card');"
                  " return b && c && !b.disabled || (c && c.dataset.state === 'error');", "the page's bootstrap")

    def element(self, selector):
        found = self.driver.request("POST", f"/session/{self.driver.session}/element",
                                    {"using": "css selector", "value": selector})
        return f"/session/{self.driver.session}/element/{next(iter(found.values()))}"

    def type(self, selector, text):
        """Types into a field as a user would, key by key."""
        self.driver.request("POST", self.element(selector) + "/value", {"text": text})

    def choose(self, selector, value):
        """Picks an option of a selector, as its change event reports it."""
        self.run("const s = document.querySelector(arguments[0]); s.value = arguments[1];"
                 " s.dispatchEvent(new Event('change', {bubbles: true}));", selector, value)

    def click(self, selector):
        """A real click on the element, as WebDriver performs it, once it is
        enabled (a button waits out the call its last press started)."""
        # Centred, so that the page's sticky top bar does not cover it.
        self.wait("const e = document.querySelector(arguments[0]);"
                  " if (!e || e.disabled) return false; e.scrollIntoView({block: 'center'}); return true;",
                  f"{selector} to be enabled", PATIENCE, selector)
        self.driver.request("POST", self.element(selector) + "/click", {})

    def navigate(self, screen):
        self.click(f'nav button[data-page="{screen}"]')
        self.wait("const b = document.querySelector(`nav [data-page='${arguments[0]}']`);"
                  " return b && b.classList.contains('selected');", f"the {screen} screen", PATIENCE, screen)

    def reload(self):
        self.driver.navigate(PAGE)
        self.wait_ready()

    def screenshot(self, path):
        """Writes a PNG of the whole page: the window is made as tall as the
        page for the shot, then given back its size."""
        rect = f"/session/{self.driver.session}/window/rect"
        size = self.driver.request("GET", rect)
        height = self.run("return document.documentElement.scrollHeight;")
        self.driver.request("POST", rect, {"width": size["width"], "height": max(size["height"], height)})
        # Two animation frames: the web view has painted what the page holds.
        self.driver.run("requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
        png = base64.b64decode(self.driver.request("GET", f"/session/{self.driver.session}/screenshot"))
        self.driver.request("POST", rect, {"width": size["width"], "height": size["height"]})
        with open(path, "wb") as f:
            f.write(png)
        return path
