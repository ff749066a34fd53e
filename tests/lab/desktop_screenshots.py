"""Screenshots of the desktop program's real window in the VPN lab, in Korean
and in English: the connection screen stopped, connecting, connected and
failed, the launch panel, the settings, the audit viewer with records and
the problem report. What `./dev screenshots DIR` runs.

Usage (as root): desktop_screenshots.py DIR ZANDRO_ENGINE ZANDRO_DESKTOP

Each state is a real one: connected through an exit peer, connecting to
exit peers whose UDP is dropped, failed with no exit peer left, records from
the journal of the exit peer that carried the session."""

import os
import signal
import sys
import time

sys.dont_write_bytecode = True  # nothing left behind in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_lab  # noqa: E402
import lab  # noqa: E402
import vpn_lab  # noqa: E402
from vpn_lab import EXITS, SERVERS, App, VpnLab  # noqa: E402

LANGUAGES = ("ko", "en")


def say(line):
    print(line, flush=True)


class Shooter:
    """Takes each state in both languages: the language is saved from the
    page, which is then loaded again, as after a restart of the program."""

    def __init__(self, directory, window, saved):
        self.dir = directory
        self.window = window
        self.saved = dict(saved)

    def save(self, **changes):
        self.saved.update(changes)
        reply = self.window.invoke("save_settings", {"settings": self.saved})
        assert "ok" in reply, reply

    def both(self, name, show=lambda: None):
        """`show` brings the freshly loaded page to the state worth seeing."""
        for language in LANGUAGES:
            self.save(language=language)
            self.window.reload()
            show()
            path = self.window.screenshot(os.path.join(self.dir, f"{language}-{name}.png"))
            say(f"   {path}")


def connect(window, state="connected", timeout=120):
    window.navigate("connection")
    window.click("#connect")
    window.wait_card(state, timeout)


def disconnect(window):
    window.click("#connect")
    window.wait_card("idle")


def open_audit(window):
    window.navigate("settings")
    window.run("document.querySelector('#advanced-settings').open = true;")
    window.click("#open-audit")
    window.click("#audit-search")
    window.wait("return document.querySelectorAll('.audit-table .audit-detail').length > 0;", "the records")


def fill_report(window):
    window.navigate("report")
    window.run("""
        const set = (id, value) => {
          const field = document.getElementById(id);
          field.value = value;
          field.dispatchEvent(new Event("input", {bubbles: true}));
        };
        set("report-username", "lab-tester");
        set("report-description", "The connection drops every few minutes while sharing is on.");
    """)


def shoot(directory, engine, desktop):
    started = time.monotonic()
    say("Building the lab: broker, two exit peers, the client's service.")
    with VpnLab(engine) as lab_:
        saved = desktop_lab.settings(lab_.broker.url, language="ko")
        with desktop_lab.DesktopWindow(lab_, desktop, lab_.client_service.socket, saved) as window, App(lab_):
            shots = Shooter(directory, window, saved)
            say("Disconnected:")
            shots.both("connection-stopped")

            say("Connected:")
            connect(window)
            carrier = lab_.exit_of(lab_.source_seen(SERVERS[0]))
            lab_.download(1 << 20)
            shots.both("connection-connected")
            disconnect(window)

            say("Launch panel, connected in application mode:")
            shots.save(routing={"mode": "apps", "cidrs": []})
            window.reload()
            connect(window)

            def panel():
                entry = desktop_lab.APPLICATION_ID
                window.wait("return [...document.querySelectorAll('#application option')]"
                            ".some((o) => o.value === arguments[0]);", "the lab's application", 60, entry)
                window.choose("#application", entry)

            shots.both("launch-panel", panel)
            disconnect(window)
            shots.save(routing={"mode": "include", "cidrs": ["198.19.1.0/24", "198.19.3.1/32"]})

            say("Settings and problem report:")
            def settings_screen():
                window.navigate("settings")
                window.run("document.querySelector('#advanced-settings').open = true;")

            shots.both("settings", settings_screen)
            shots.both("report", lambda: fill_report(window))

            say(f"Audit viewer, on the journal of exit peer {carrier}:")
            with desktop_lab.DesktopWindow(lab_, desktop, lab_.exit_services[carrier].socket, saved) as viewer:
                Shooter(directory, viewer, saved).both("audit", lambda: open_audit(viewer))

            say("Connecting, to exit peers that drop every UDP packet:")
            for name in EXITS:
                lab_.wait_exit_listening(name, timeout=120)
                lab_.block_udp(lab_.exit_ns[name], "silent")
            connect(window, "connecting")
            shots.both("connection-connecting", lambda: window.wait_card("connecting"))
            disconnect(window)

            say("Failed, with no exit peer left:")
            for name in EXITS:
                lab_.kill_exit(name)
            connect(window, "error")

            def cause():
                window.wait_card("error")
                window.run("document.querySelector('.connection-details').open = true;")

            shots.both("connection-error", cause)
    say(f"Done in {time.monotonic() - started:.0f} s.")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    lab.require_root()
    missing = desktop_lab.missing_tool()
    if missing:
        sys.exit(f"{missing} is missing: ./dev setup installs it")
    vpn_lab.own_mounts(sys.argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    directory = os.path.abspath(sys.argv[1])
    os.makedirs(directory, exist_ok=True)
    shoot(directory, os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))


if __name__ == "__main__":
    main()
