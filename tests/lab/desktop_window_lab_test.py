"""The desktop program's window against the real service in the VPN lab (see
desktop_lab.py): the page connects, shows the session the service reports,
cancels an attempt and disconnects, with routing as it was afterwards; a
failed session shows in the card; saved settings reach the settings file.

Usage: desktop_window_lab_test.py ZANDRO_ENGINE ZANDRO_DESKTOP. Needs root,
xvfb-run, xauth and WebKitWebDriver (skipped otherwise). Screenshots go to
SCREENSHOT_DIR when set."""

import json
import os
import signal
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing left behind in the source tree

import desktop_lab  # noqa: E402
import lab  # noqa: E402
import vpn_lab  # noqa: E402
from vpn_lab import CLIENT_PUBLIC, EXITS, SERVERS, VpnLab, state_difference  # noqa: E402

ENGINE = None
DESKTOP = None
LABS = []


class DesktopWindowLab(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = VpnLab(ENGINE).__enter__()
        LABS.append(cls.lab)
        cls.addClassCleanup(cls.lab.__exit__, None, None, None)
        cls.shots = os.environ.get("SCREENSHOT_DIR") or tempfile.mkdtemp(prefix="shots-", dir=cls.lab.dir)
        os.makedirs(cls.shots, exist_ok=True)
        saved = desktop_lab.settings(cls.lab.broker.url)
        cls.window = desktop_lab.DesktopWindow(cls.lab, DESKTOP, cls.lab.client_service.socket, saved)
        cls.addClassCleanup(cls.window.__exit__, None, None, None)
        cls.window.__enter__()

    def setUp(self):
        for name in EXITS:
            self.lab.wait_exit_listening(name, timeout=120)

    def test_page_connects_and_disconnects_through_the_service(self):
        window, service = self.window, self.lab.client_service
        before = self.lab.routing_state()
        # Idle, or failed by the other test: the button connects from both.
        self.assertIn(window.card_state(), ("idle", "error"), window.text("main"))
        self.assertEqual(window.text("#sharing-phase"), "Sharing")
        window.screenshot(os.path.join(self.shots, "lab-start.png"))

        window.click("#connect")
        window.wait_card("connected", timeout=120)
        status = service.status()
        self.assertEqual(status["phase"], "connected")
        self.assertEqual(window.text("#phase"), "Connected")
        self.assertEqual(window.text("#connect-label"), "Disconnect")
        self.assertEqual(window.text("#local-ip"), status["localIp"])
        self.assertEqual(window.text("#peer"), status["peer"])
        self.assertIn(self.lab.source_seen(SERVERS[0]), EXITS.values())
        # The traffic figures follow the service's counters.
        window.wait("return document.querySelector('#received').textContent.trim() !== '0 B';",
                    "the received figure to move")
        window.screenshot(os.path.join(self.shots, "lab-connected.png"))

        window.click("#connect")
        window.wait_card("idle")
        self.assertEqual(service.status()["phase"], "stopped")
        self.assertEqual(window.text("#phase"), "Disconnected")
        self.assertEqual(state_difference(before, self.lab.routing_state()), "")
        self.assertEqual(self.lab.source_seen(SERVERS[0]), CLIENT_PUBLIC)
        self.assertIsNone(window.run("return document.querySelector('#notice').hidden ? null : 'shown';"))

    def test_cancel_while_connecting_ends_the_attempt(self):
        window, service = self.window, self.lab.client_service
        before = self.lab.routing_state()
        # Exit peers that drop every UDP packet keep the client connecting.
        for name in EXITS:
            self.lab.block_udp(self.lab.exit_ns[name], "silent")
        try:
            window.click("#connect")
            window.wait("return document.querySelector('#connect-label').textContent.trim() === 'Cancel connection';",
                        "the button to offer cancelling")
            self.assertEqual(window.card_state(), "connecting")
            self.assertIn(service.status()["phase"], ("starting", "connecting"))
            window.screenshot(os.path.join(self.shots, "lab-connecting.png"))
            window.click("#connect")
            window.wait_card("idle")
            self.assertEqual(service.status()["phase"], "stopped")
            self.assertEqual(state_difference(before, self.lab.routing_state()), "")
        finally:
            for name in EXITS:
                self.lab.unblock(self.lab.exit_ns[name], "silent")
                # Its negotiation with the client that left would hold it a while.
                self.lab.kill_exit(name)
                self.lab.start_exit(name)

    def test_failed_session_shows_in_the_card(self):
        window = self.window
        # With every exit peer gone the broker has none to offer.
        for name in EXITS:
            self.lab.kill_exit(name)
        try:
            window.click("#connect")
            window.wait_card("error", timeout=120)
            self.assertEqual(window.text("#phase"), "Connection failed")
            self.assertEqual(window.text("#connect-label"), "Try again")
            self.assertIn("No more peers available", window.text("#vpn-message"))
            window.screenshot(os.path.join(self.shots, "lab-error.png"))
        finally:
            for name in EXITS:
                self.lab.start_exit(name)


    def test_saved_settings_reach_the_file_and_redraw_the_page(self):
        window = self.window
        path = os.path.join(window.env["XDG_CONFIG_HOME"], desktop_lab.SETTINGS_DIR, "settings.json")
        with open(path) as f:
            before = json.load(f)
        try:
            window.navigate("settings")
            window.choose("#routing-mode", "include")
            window.type("#routing-addresses", "198.19.1.1, 198.19.2.7/24")
            window.choose("#language", "ko")
            window.click("#save-settings")
            window.wait("return document.documentElement.lang.startsWith('ko');", "the page in Korean")
            with open(path) as f:
                saved = json.load(f)
            self.assertEqual(saved, dict(before, language="ko",
                                         routing={"mode": "include", "cidrs": ["198.19.1.1/32", "198.19.2.0/24"]}))
            self.assertEqual(window.run("return document.querySelector('#routing-addresses').value;"),
                             "198.19.1.1\n198.19.2.0/24")
            # The form is drawn from what the back end stored: nothing left unsaved.
            self.assertTrue(window.run("return document.querySelector('#save-settings').disabled;"))
        finally:
            self.assertIn("ok", window.invoke("save_settings", {"settings": before}))
            window.reload()


def end_on_signal(*_):
    for lab_ in LABS:
        lab_.end_processes()
        lab_.__exit__(None, None, None)
    os._exit(1)


def main():
    global ENGINE, DESKTOP
    lab.require_root()
    missing = desktop_lab.missing_tool()
    if missing:
        print(f"{missing} is missing; skipped")
        sys.exit(lab.SKIP)
    vpn_lab.own_mounts(sys.argv)
    signal.signal(signal.SIGTERM, end_on_signal)
    signal.signal(signal.SIGINT, end_on_signal)
    ENGINE = os.path.abspath(sys.argv[1])
    DESKTOP = os.path.abspath(sys.argv[2])
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    if not result.wasSuccessful():
        window = getattr(DesktopWindowLab, "window", None)
        print("--- window and driver output ---\n" + (window.output if window else ""))
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
