#!/usr/bin/env python3
"""Drives the shell's real window, with the test page, through WebKitWebDriver
under Xvfb: the desktop mark, commands and their answers, events, refused
module commands, and the origin rules that keep other pages away from the
bridge.

shell_window_test.py PATH-TO-zandro-desktop-test-window PATH-TO-zandro-desktop

Exits 77 (skipped) where xvfb-run or WebKitWebDriver is missing.
"""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

PROGRAM = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
PRODUCT = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
DRIVER = shutil.which("WebKitWebDriver")
XVFB_RUN = shutil.which("xvfb-run")
LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "default_signals.py")
OWN_PAGE = "zandro://app/"
# Bounds on waiting, so that a lost answer fails the test instead of hanging it.
PATIENCE = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ForeignSite:
    """A page of another origin, counting the requests it gets."""

    def __init__(self):
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append(self.path)
                body = b"<!doctype html><title>foreign</title><p>foreign page</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Driver:
    """A minimal WebDriver client over urllib."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def request(self, method, path, body=None, timeout=PATIENCE):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as reply:
                return json.loads(reply.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise RuntimeError("%s %s: %d %s" % (method, path, e.code, detail)) from None

    def wait_until_up(self, driver_process):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if driver_process.poll() is not None:
                raise RuntimeError("WebKitWebDriver ended early")
            try:
                self.request("GET", "/status", timeout=2)
                return
            except (OSError, RuntimeError):
                time.sleep(0.1)
        raise RuntimeError("WebKitWebDriver did not start")

    def start(self, program):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "zandro-desktop",
            "webkitgtk:browserOptions": {"binary": LAUNCHER, "args": [program]},
            "timeouts": {"script": PATIENCE * 1000, "pageLoad": PATIENCE * 1000},
        }}}
        self.session = self.request("POST", "/session", caps, timeout=PATIENCE * 2)["sessionId"]

    def url(self):
        return self.request("GET", "/session/%s/url" % self.session)

    def navigate(self, url):
        return self.request("POST", "/session/%s/url" % self.session, {"url": url})

    def run(self, script, *args):
        """Runs an async script body; it ends by calling done(value)."""
        body = "const done = arguments[arguments.length - 1];\n" + script
        return self.request("POST", "/session/%s/execute/async" % self.session,
                            {"script": body, "args": list(args)})

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", "/session/%s" % self.session, timeout=10)
            except (OSError, RuntimeError):
                pass  # the driver answers "no such window" once the program has gone
            self.session = None


def settle(promise_expr):
    """Script text that reports how a promise settled."""
    return ("Promise.resolve().then(() => %s).then("
            "(value) => done({ok: value === undefined ? '<undefined>' : value}),"
            " (error) => done({error: String(error)}));" % promise_expr)


class DriverRun:
    """WebKitWebDriver under Xvfb, in a process group of its own that takes
    the program it starts down with it."""

    def __init__(self, env):
        port = free_port()
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [XVFB_RUN, "-a", "-s", "-screen 0 1024x768x24", DRIVER, "--port=%d" % port, "--host=127.0.0.1"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.driver = Driver(port)
        try:
            self.driver.wait_until_up(self.process)
        except Exception:
            self.close()
            raise

    def output(self):
        return os.pread(self.log.fileno(), 1 << 20, 0).decode(errors="replace")

    def close(self):
        self.driver.stop()
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        output = self.output()
        self.log.close()
        return output


def program_env(**extra):
    env = {k: v for k, v in os.environ.items() if k != "ZANDRO_DESKTOP_AUTOMATION"}
    env.update(extra)
    return env


class AutomationTest(unittest.TestCase):
    def test_program_refuses_automation_unless_the_environment_allows_it(self):
        run = DriverRun(program_env())
        try:
            with self.assertRaisesRegex(RuntimeError, "session not created"):
                run.driver.start(PROGRAM)
        finally:
            run.close()


class ProductWindowTest(unittest.TestCase):
    def test_program_shows_its_own_page_in_its_window(self):
        run = DriverRun(program_env(ZANDRO_DESKTOP_AUTOMATION="1"))
        try:
            run.driver.start(PRODUCT)
            self.assertEqual(run.driver.url(), OWN_PAGE)
            # The page draws itself once its script has run.
            seen = run.driver.run("const look = () => { const brand = document.querySelector('#app .brand');"
                                  " if (!brand) return setTimeout(look, 50);"
                                  " done({title: document.title, mark: typeof window.__ZANDRO_DESKTOP__,"
                                  " brand: brand.getAttribute('aria-label')}); }; look();")
            self.assertEqual(seen, {"title": "Zandro", "mark": "object", "brand": "Zandro"})
            rect = run.driver.request("GET", "/session/%s/window/rect" % run.driver.session)
            self.assertEqual((rect["width"], rect["height"]), (900, 640))
        finally:
            run.close()


class ShellWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.foreign = ForeignSite()
        try:
            cls.driver_run = DriverRun(program_env(ZANDRO_DESKTOP_AUTOMATION="1",
                                                   ZANDRO_DESKTOP_TEST_FOREIGN_PAGE=cls.foreign.url))
        except Exception:
            cls.foreign.close()
            raise
        cls.driver = cls.driver_run.driver
        try:
            cls.driver.start(PROGRAM)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.output = cls.driver_run.close()
        cls.foreign.close()

    def setUp(self):
        if not self.driver.url().startswith(OWN_PAGE):
            self.driver.navigate(OWN_PAGE)
        self.assertTrue(self.driver.url().startswith(OWN_PAGE))

    def wait_for_output(self, line):
        """Waits until the program has written `line`."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if line in self.driver_run.output():
                return
            time.sleep(0.05)
        self.fail("the program never wrote: " + line)

    def invoke(self, name, args=None):
        return self.driver.run(settle("window.__ZANDRO_DESKTOP__.invoke(arguments[0], arguments[1])"),
                               name, args if args is not None else {})

    def test_page_carries_the_desktop_mark_under_its_policy(self):
        seen = self.driver.run("done({mark: window.markAtLoad, module: window.moduleScriptRan === true,"
                               " inline: window.inlineScriptRan === true,"
                               " text: document.getElementById('app').textContent});")
        # The module script runs (script-src 'self' and its digest), the
        # page's inline script does not (its digest is listed nowhere).
        self.assertEqual(seen, {"mark": True, "module": True, "inline": False, "text": "desktop"})

    def test_commands_answer_with_their_results(self):
        cases = [
            ("echo", {"text": "hello", "n": 7, "list": [1, None, True]},
             {"ok": {"text": "hello", "n": 7, "list": [1, None, True]}}),
            ("echo_inline", {"unicode": "\uc548\ub155"}, {"ok": {"unicode": "\uc548\ub155"}}),
            ("echo_text", {"text": "from the blocking pool"}, {"ok": "from the blocking pool"}),
            ("fail", {}, {"error": "The command failed as asked"}),
            ("write_to_closed_pipe", {}, {"ok": "Broken pipe"}),
            ("raw_nul_answer", {}, {"error": "The command's answer is not valid JSON"}),
            ("echo_text", {"text": "a\u0000b"},
             {"error": "Invalid argument `text` of command `echo_text`: "
                       "the text contains a NUL character, which is not allowed"}),
            ("echo_text", {}, {"error": "Invalid argument `text` of command `echo_text`: missing"}),
            ("no_such_command", {}, {"error": "Command no_such_command was not found"}),
            ("Echo", {}, {"error": "Command Echo was not found"}),
            ("ech\u0000o", {}, {"error": "A command name cannot contain a NUL character"}),
        ]
        for name, args, expected in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(self.invoke(name, args), expected)

    def test_events_reach_listeners_until_they_unlisten(self):
        got = self.driver.run("""
            const shell = window.__ZANDRO_DESKTOP__;
            const seen = [];
            let wake;
            const unlisten = await shell.listen("test-event", (e) => { seen.push(e.payload); wake(); });
            const first = new Promise((resolve) => { wake = resolve; });
            await shell.invoke("emit", {payload: {phase: "connected", n: 1}});
            await first;
            await unlisten();
            // An event after unlisten must not arrive; the echo after it is
            // answered only once the event has had its turn on the main thread.
            await shell.invoke("emit", {payload: {phase: "late"}});
            await shell.invoke("echo", {});
            await new Promise((resolve) => setTimeout(resolve, 0));
            done(seen);
        """)
        self.assertEqual(got, [{"phase": "connected", "n": 1}])

    def test_module_commands_outside_event_subscription_are_refused(self):
        for name in ["plugin:window|set_title", "plugin:event|emit", "plugin:app|version", "plugin:unknown|x"]:
            with self.subTest(name=name):
                self.assertEqual(self.invoke(name, {"title": "x", "event": "e"}),
                                 {"error": "Command %s is not allowed" % name})
        self.assertEqual(self.invoke("plugin:event|listen", {"event": "e", "handler": 99}), {"ok": None})

    def test_window_opens_at_its_size_and_keeps_its_minimum(self):
        rect = "/session/%s/window/rect" % self.driver.session
        self.assertEqual(self.driver.request("GET", rect), {"x": 0, "y": 0, "width": 900, "height": 640})
        cases = [((600, 500), (740, 620)), ((700, 900), (740, 900)), ((1000, 700), (1000, 700)), ((900, 640), (900, 640))]
        for asked, got in cases:
            with self.subTest(asked=asked):
                size = self.driver.request("POST", rect, {"width": asked[0], "height": asked[1]})
                self.assertEqual((size["width"], size["height"]), got)

    def test_new_windows_are_refused(self):
        opened = self.driver.run("done(window.open('zandro://app/other') === null);")
        self.assertTrue(opened)
        handles = self.driver.request("GET", "/session/%s/window/handles" % self.driver.session)
        self.assertEqual(len(handles), 1)

    def test_navigation_to_another_origin_is_refused(self):
        requests_before = len(self.foreign.requests)
        # A foreign page this program does not allow (another host name for the
        # same server), opened by the page itself.
        refused = self.foreign.url.replace("127.0.0.1", "localhost") + "page"
        self.driver.run("location.href = arguments[0]; done(null);", refused)
        self.wait_for_output("Refused to open %s: the window shows only the application's own page." % refused)
        self.assertTrue(self.driver.url().startswith(OWN_PAGE))
        self.assertEqual(self.driver.run("done(window.markAtLoad);"), True)
        self.assertEqual(len(self.foreign.requests), requests_before)

    def test_foreign_page_gets_no_bridge_and_no_answer(self):
        # Only this test program lets the window show the foreign page at all.
        self.driver.navigate(self.foreign.url)
        self.assertEqual(self.driver.url(), self.foreign.url)
        seen = self.driver.run("""
            const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zandro;
            const mark = typeof window.__ZANDRO_DESKTOP__;
            if (!channel) { done({mark, channel: false}); return; }
            channel.postMessage(JSON.stringify({name: "echo", args: {secret: 1}})).then(
                (answer) => done({mark, channel: true, answer: answer === undefined ? "<undefined>" : answer}),
                (error) => done({mark, channel: true, error: String(error)}));
        """)
        # The message is ignored: WebKit settles the promise with nothing, and
        # no command ran to produce an answer.
        self.assertEqual(seen, {"mark": "undefined", "channel": True, "answer": "<undefined>"})
        self.wait_for_output("Ignored a command message from %s: only the application's own page may call commands."
                             % self.foreign.url)


def main():
    if not XVFB_RUN or not DRIVER or not shutil.which("xauth"):
        print("skipped: xvfb-run, xauth or WebKitWebDriver is missing")
        return 77
    if not os.path.exists(PROGRAM) or not os.path.exists(PRODUCT):
        print("usage: shell_window_test.py TEST-PROGRAM PROGRAM")
        return 2
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    if not result.wasSuccessful():
        print("--- program and driver output ---\n" + getattr(ShellWindowTest, "output", ""))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
