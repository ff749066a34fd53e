#!/usr/bin/env python3
"""Drives the product's own window through WebKitWebDriver under Xvfb and
calls each of its commands from the page, against stand-ins for everything
outside the program: the local service, the broker, the report server's
proxy, the user session's systemd-run and the desktop's URL opener.

product_window_test.py PATH-TO-zandro-desktop

Exits 77 (skipped) where xvfb-run, xauth or WebKitWebDriver is missing.
"""

import ctypes
import ctypes.util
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

sys.dont_write_bytecode = True  # leaves no cache beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_window_test import DRIVER, PATIENCE, XVFB_RUN, DriverRun, program_env, settle  # noqa: E402

PRODUCT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
XDOTOOL = shutil.which("xdotool")
REPORT_TARGET = "report.zandro.net:443"
CHOOSER_TITLE = "Select an executable"  # the English chooser's title


def wait_for(condition, what):
    """Waits until condition() is true, failing after PATIENCE seconds."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


def side(phase, **fields):
    """A status side with every key, as the program passes it on."""
    record = {"phase": phase, "message": "", "mode": None, "localIp": None, "peer": None, "peers": 0,
              "bytesSent": 0, "bytesReceived": 0, "connectionAttempt": 0, "connectionAttemptLimit": 0,
              "routing": None}
    record.update(fields)
    return record


CONNECTED = {"sharing": side("listening", peers=2),
             "vpn": side("connected", message="ok", mode="client", localIp="10.155.0.7", peer="203.0.113.9:51820",
                         peers=1, bytesSent=10, bytesReceived=20, connectionAttempt=1, connectionAttemptLimit=10,
                         routing={"mode": "apps", "cidrs": []})}
STOPPED = {"sharing": side("listening"), "vpn": side("stopped", mode="client")}
AUDIT_PAGE = {"records": [{"event": "flow_end", "session_id": "s1", "timestamp": "2026-01-02T03:04:05.000Z"}],
              "nextCursor": {"date": "2026-01-02", "head": "0123456789abcdef", "offset": 77}, "skipped": 3}


class FakeService:
    """The local service on a Unix socket: one request line a connection,
    answered as the real service would; a watch connection is held open and
    told of every status change, which a disconnect causes."""

    def __init__(self, directory, held=()):
        self.path = os.path.join(directory, "control.sock")
        self.requests = []
        self.watchers = []
        # Requests of these commands are never answered: held until close().
        self.held = set(held)
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(16)
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.converse, args=(connection,), daemon=True).start()

    def converse(self, connection):
        reader = connection.makefile("rb")
        line = reader.readline()
        if not line.endswith(b"\n"):
            connection.close()
            return
        request = json.loads(line)
        with self.lock:
            self.requests.append(request)
        command = request.get("command")
        if command == "watch" or command in self.held:
            with self.lock:
                self.watchers.append(connection)
            if command == "watch":
                self.send(connection, {"type": "status", "status": CONNECTED})
            return  # held until the program or close() ends it
        replies = {
            "status": {"type": "status", "status": CONNECTED},
            "diagnostics": {"type": "diagnostics", "log": "engine: a line from the log ring"},
            "auditQuery": {"type": "auditPage", "page": AUDIT_PAGE},
        }
        self.send(connection, replies.get(command, {"type": "accepted"}))
        connection.close()
        if command == "disconnect":
            with self.lock:
                watchers = list(self.watchers)
            for watcher in watchers:
                self.send(watcher, {"type": "status", "status": STOPPED})

    @staticmethod
    def send(connection, message):
        try:
            connection.sendall(json.dumps(message).encode() + b"\n")
        except OSError:
            pass

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.listener.close()
        with self.lock:
            for watcher in self.watchers:
                watcher.close()


class Web:
    """The broker's country list on plain HTTP, and a proxy that refuses
    every tunnel, so that the report upload ends at once and says where it
    was going."""

    def __init__(self):
        self.requests = []
        web = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                web.requests.append(("GET", self.path))
                body = json.dumps({"country_codes": ["US", "de", "DE", "KR", "XYZ", "US"]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_CONNECT(self):
                web.requests.append(("CONNECT", self.path))
                self.send_response(403)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def write_program(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def x_environment(group):
    """DISPLAY and XAUTHORITY of the Xvfb that xvfb-run started for the
    process group, read from the environment of a process in it."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.getpgid(int(pid)) != group:
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
        except (OSError, ValueError):
            continue
        if b"DISPLAY" in env:
            return {key: env[key.encode()].decode() for key in ("DISPLAY", "XAUTHORITY") if key.encode() in env}
    return None


class ProductWindow(unittest.TestCase):
    """The product's window with its stand-ins; subclasses hold the tests."""

    # Commands the stand-in service never answers.
    HELD = ()

    @classmethod
    def stand_ins(cls):
        """Scripts put first on PATH, by name: each records how it was run."""
        return {
            "systemd-run": '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/systemd-run"\necho \'{"started":4242}\'\n' % cls.record,
            "xdg-open": '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/xdg-open"\n' % cls.record,
        }

    @classmethod
    def program_environment(cls):
        """What the program's environment adds to the arrangement's."""
        return {}

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.mkdtemp(prefix="zandro-product-window-")
        try:
            cls.arrange()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def arrange(cls):
        temp = cls.temp
        cls.bin = os.path.join(temp, "bin")
        cls.record = os.path.join(temp, "record")
        for d in (cls.bin, cls.record, os.path.join(temp, "config"), os.path.join(temp, "data", "applications")):
            os.makedirs(d)
        for name, text in cls.stand_ins().items():
            write_program(os.path.join(cls.bin, name), text)
        write_program(os.path.join(cls.bin, "probe-app"), "#!/bin/sh\nexit 0\n")
        with open(os.path.join(temp, "data", "applications", "zandro-probe.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Probe\nExec=%s/probe-app --flag %%U\n" % cls.bin)
        # The program looks for its launcher beside its own executable: a link
        # keeps /proc/self/exe in this directory without copying the program.
        cls.program_dir = os.path.join(temp, "program")
        os.makedirs(cls.program_dir)
        cls.program = os.path.join(cls.program_dir, "zandro-desktop")
        try:
            os.link(PRODUCT, cls.program)
        except OSError:
            shutil.copy2(PRODUCT, cls.program)
        cls.launcher = os.path.join(cls.program_dir, "zandro-engine")
        write_program(cls.launcher, "#!/bin/sh\nexit 1\n")

        # The system's data without its applications: GLib needs the settings
        # schemas, and the file chooser the icons and the MIME database.
        shared = os.path.join(temp, "share")
        os.makedirs(shared)
        for part in ("glib-2.0", "icons", "mime"):
            if os.path.exists("/usr/share/" + part):
                os.symlink("/usr/share/" + part, os.path.join(shared, part))

        cls.service = FakeService(temp, cls.HELD)
        cls.web = Web()
        env = {k: v for k, v in program_env(ZANDRO_DESKTOP_AUTOMATION="1").items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env.update(PATH=cls.bin + ":" + env.get("PATH", "/usr/bin:/bin"),
                   XDG_CONFIG_HOME=os.path.join(temp, "config"), XDG_CACHE_HOME=os.path.join(temp, "cache"),
                   XDG_DATA_HOME=os.path.join(temp, "data"),
                   XDG_DATA_DIRS=os.path.join(temp, "data") + ":" + shared,
                   ZANDRO_SOCKET=cls.service.path, HTTPS_PROXY=cls.web.url, GTK_USE_PORTAL="0",
                   GSETTINGS_BACKEND="memory")
        env.pop("WSL_DISTRO_NAME", None)
        env.update(cls.program_environment())
        cls.driver_run = DriverRun(env)
        cls.driver = cls.driver_run.driver
        cls.driver.start(cls.started_program())

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "driver_run"):
            cls.output = cls.driver_run.close()
        for part in ("web", "service"):
            if hasattr(cls, part):
                getattr(cls, part).close()
        shutil.rmtree(cls.temp, ignore_errors=True)

    @classmethod
    def started_program(cls):
        """What the driver starts."""
        return cls.program

    def invoke(self, name, args=None):
        return self.driver.run(settle("window.__ZANDRO_DESKTOP__.invoke(arguments[0], arguments[1])"),
                               name, args if args is not None else {})

    def recorded(self, name):
        path = os.path.join(self.record, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read().splitlines()


class ProductCommandsTest(ProductWindow):
    def test_1_commands_answer_from_the_page(self):
        broker = self.web.url
        defaults = {"language": "ko", "country": "NN", "mtu": 1350, "apiUrl": "https://broker.zandro.net",
                    "routing": {"mode": "all", "cidrs": []}}
        chosen = {"language": "en", "country": "DE", "mtu": 1280, "apiUrl": broker,
                  "routing": {"mode": "apps", "cidrs": []}}
        query = {"date": "2026-01-02", "clientIp": None, "destinationIp": None, "port": None, "protocol": None,
                 "sessionId": None, "cursor": None}
        # In order: the settings saved by one case are read by the later ones.
        # Each case: command, arguments, answer, and the requests the service
        # gets meanwhile (the watch stream's aside).
        cases = [
            ("bootstrap", {}, {"ok": {"settings": defaults, "status": CONNECTED, "version": "2.0.0",
                                      "applicationRouting": True, "platform": "linux"}},
             [{"command": "status"}]),
            ("save_settings", {"settings": chosen}, {"ok": chosen}, []),
            ("save_settings", {"settings": {"country": "de"}},
             {"error": "Country must be a two-letter uppercase code"}, []),
            ("countries", {"apiUrl": broker}, {"ok": ["DE", "KR", "US"]}, []),
            ("countries", {}, {"error": "Invalid argument `apiUrl` of command `countries`: missing"}, []),
            ("connect_vpn", {}, {"ok": None},
             [{"command": "connectApps", "config": {"mode": "client", "country": "DE", "mtu": 1280, "apiUrl": broker,
                                                     "routing": {"mode": "apps", "cidrs": []}}}]),
            ("disconnect_vpn", {}, {"ok": None}, [{"command": "disconnect"}]),
            ("query_audit", {"query": {"date": "2026-01-02"}}, {"ok": AUDIT_PAGE},
             [{"command": "auditQuery", "query": query}]),
            ("list_applications", {}, {"ok": [{"id": "zandro-probe.desktop", "name": "Probe",
                                               "executable": self.bin + "/probe-app"}]}, []),
            ("launch_application", {"selection": "zandro-probe.desktop", "arguments": "--x 'a b'"}, {"ok": None},
             [{"command": "status"}]),
            ("launch_application", {"selection": "gone.desktop", "arguments": ""},
             {"error": "The selected app is no longer installed"}, []),
            ("open_problem_report", {"forumId": 3, "topicId": 41}, {"ok": None}, []),
            ("open_problem_report", {"forumId": 0, "topicId": 41}, {"error": "Invalid report reference."}, []),
            ("submit_problem_report", {"username": "tester", "description": "It broke", "uiLog": "ui: clicked"},
             {"error": "CONNECT tunnel failed, response 403"},
             [{"command": "diagnostics"}, {"command": "status"}]),
        ]
        # The page's own start-up bootstraps and then asks the default broker
        # for its countries; the cases count requests only after that.
        own_countries = ("CONNECT", "broker.zandro.net:443")
        wait_for(lambda: own_countries in self.web.requests, "the page's own start-up")
        for name, args, expected, requests in cases:
            with self.subTest(name=name, args=args):
                before = len(self.service.seen())
                self.assertEqual(self.invoke(name, args), expected)
                sent = [r for r in self.service.seen()[before:] if r != {"command": "watch"}]
                self.assertEqual(sorted(sent, key=json.dumps), sorted(requests, key=json.dumps))

        with open(os.path.join(self.temp, "config", "net.quorin.zandro", "settings.json")) as f:
            self.assertEqual(json.load(f), chosen)
        self.assertEqual(self.web.requests, [own_countries, ("GET", "/c/country_code"), ("CONNECT", REPORT_TARGET)])
        unit = r"zandro-app-\d+-\d+\.scope"
        argv = self.recorded("systemd-run")
        self.assertEqual(len(argv), 17, argv)
        self.assertRegex(argv[6], "^%s$" % unit)
        self.assertEqual(argv[:6] + argv[7:],
                         ["--user", "--scope", "--slice=rirurived.slice", "--quiet", "--collect", "--unit",
                          "--", self.launcher, "--socket", self.service.path, "--launch-app", "--",
                          self.bin + "/probe-app", "--flag", "--x", "a b"])
        # The opener runs detached; its record comes when it has run.
        opened = wait_for(lambda: self.recorded("xdg-open"), "the URL opener")
        self.assertEqual(opened, ["https://forum.zandro.net/forums/3/topics/41"])

    def test_2_status_changes_reach_the_page(self):
        wait_for(lambda: {"command": "watch"} in self.service.seen(), "the status watch")
        got = self.driver.run("""
            const shell = window.__ZANDRO_DESKTOP__;
            let arrived;
            const stopped = new Promise((resolve) => { arrived = resolve; });
            await shell.listen("engine-status", (e) => { if (e.payload.vpn.phase === "stopped") arrived(e.payload); });
            await shell.invoke("disconnect_vpn", {});
            done(await stopped);
        """)
        self.assertEqual(got, STOPPED)

    def test_3_chooser_answers_when_cancelled_and_refuses_a_second(self):
        # The English title is what the window is found by.
        self.assertIn("ok", self.invoke("save_settings", {"settings": {"language": "en"}}))
        if not XDOTOOL:
            # Without a way to close the dialog only the refusal can be seen:
            # of two calls at once, one opens the dialog and the other is
            # refused, whichever the program took first.
            first = self.driver.run("""
                const shell = window.__ZANDRO_DESKTOP__;
                const call = () => shell.invoke("choose_application", {}).then(
                    (value) => ({ok: value}), (error) => ({error: String(error)}));
                done(await Promise.race([call(), call()]));
            """)
            self.assertEqual(first, {"error": "An application chooser is already open"})
            self.skipTest("xdotool is missing: the dialog cannot be cancelled")
        display = wait_for(lambda: x_environment(self.driver_run.process.pid), "the X display")
        env = dict(os.environ, **display)

        def xdotool(*args):
            return subprocess.run([XDOTOOL, *args], env=env, capture_output=True, text=True, timeout=PATIENCE)

        def dialogs():
            return xdotool("search", "--onlyvisible", "--name", "^%s$" % CHOOSER_TITLE).stdout.split()

        # The second round shows that a cancelled chooser can be opened again.
        for attempt in (1, 2):
            with self.subTest(attempt=attempt):
                self.open_chooser()
                windows = wait_for(dialogs, "the chooser dialog")
                self.assertEqual(self.invoke("choose_application"),
                                 {"error": "An application chooser is already open"})
                self.assertEqual(xdotool("windowfocus", windows[0]).returncode, 0)
                self.assertEqual(xdotool("key", "Escape").returncode, 0)
                self.assertEqual(self.driver.run("window.firstChooser.then(done);"), {"ok": None})
                wait_for(lambda: not dialogs(), "the chooser dialog to close")

    def open_chooser(self):
        """Calls choose_application and keeps how it settles in the page."""
        self.driver.run("window.firstChooser = window.__ZANDRO_DESKTOP__.invoke('choose_application', {})"
                        ".then((value) => ({ok: value}), (error) => ({error: String(error)})); done(null);")

class ClientMessage(ctypes.Structure):
    """XClientMessageEvent, padded to the size of an XEvent."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def close_window(display, window):
    """Asks `window` to close as a window manager's close button does: the
    WM_DELETE_WINDOW message of the ICCCM."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(ClientMessage)]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    saved = {key: os.environ.get(key) for key in ("DISPLAY", "XAUTHORITY")}
    os.environ.update(display)
    try:
        connection = x11.XOpenDisplay(display["DISPLAY"].encode())
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
    if not connection:
        raise AssertionError("cannot open the display " + display["DISPLAY"])
    try:
        message = ClientMessage(type=33, window=window, format=32,  # 33: ClientMessage
                                message_type=x11.XInternAtom(connection, b"WM_PROTOCOLS", 0))
        message.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        if not x11.XSendEvent(connection, window, 0, 0, ctypes.byref(message)):
            raise AssertionError("the close message could not be sent")
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


def alive(pid):
    """Whether `pid` runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class ProductExitTest(ProductWindow):
    """Closing the window: what the program launched runs on, and replies still
    pending are dropped without a GLib warning (which this program may not
    print: each one aborts it here)."""

    HELD = ("connect",)

    @classmethod
    def stand_ins(cls):
        record = cls.record
        return {
            # The launcher reports its program and stays in the foreground
            # until the program ends, as zandro-engine does in a scope.
            "systemd-run": ('#!/bin/sh\necho $$ > "%s/launcher.pid"\nsleep 600 &\necho $! > "%s/program.pid"\n'
                            'echo \'{"started":4242}\'\nwait\n' % (record, record)),
            # An opener that has not yet handed the address on.
            "xdg-open": '#!/bin/sh\necho $$ > "%s/opener.pid"\nexec sleep 600\n' % record,
        }

    @classmethod
    def program_environment(cls):
        # A leak report at exit would be GTK's, not the program's.
        return {"G_DEBUG": "fatal-warnings", "NO_AT_BRIDGE": "1", "ASAN_OPTIONS": "detect_leaks=0"}

    @classmethod
    def started_program(cls):
        # Runs the program and writes down how it ended.
        wrapper = os.path.join(cls.temp, "run-and-record")
        write_program(wrapper, '#!/bin/sh\n"%s"\necho $? > "%s/exit-status"\n' % (cls.program, cls.record))
        return wrapper

    def pid(self, name):
        lines = wait_for(lambda: self.recorded(name), name)
        return int(lines[0])

    def tearDown(self):
        for name in ("launcher.pid", "program.pid", "opener.pid"):
            lines = self.recorded(name)
            if lines:
                try:
                    os.kill(int(lines[0]), signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def test_closing_the_window_leaves_launched_programs_running(self):
        if not XDOTOOL:
            self.skipTest("xdotool is missing: the window cannot be found to be closed")
        self.assertEqual(self.invoke("launch_application", {"selection": "zandro-probe.desktop", "arguments": ""}),
                         {"ok": None})
        self.assertEqual(self.invoke("open_problem_report", {"forumId": 3, "topicId": 41}), {"ok": None})
        launched = [self.pid("launcher.pid"), self.pid("program.pid"), self.pid("opener.pid")]
        # A slow command in flight: the service holds the connect request.
        self.driver.run("window.pending = window.__ZANDRO_DESKTOP__.invoke('connect_vpn', {}); done(null);")
        wait_for(lambda: {"command": "connect", "config": {
            "mode": "client", "country": "NN", "mtu": 1350, "apiUrl": "https://broker.zandro.net",
            "routing": {"mode": "all", "cidrs": []}}} in self.service.seen(), "the connect request")

        display = wait_for(lambda: x_environment(self.driver_run.process.pid), "the X display")
        env = dict(os.environ, **display)
        found = subprocess.run([XDOTOOL, "search", "--onlyvisible", "--name", "^Zandro$"], env=env,
                               capture_output=True, text=True, timeout=PATIENCE).stdout.split()
        self.assertEqual(len(found), 1, found)
        close_window(display, int(found[0]))

        status = wait_for(lambda: self.recorded("exit-status"), "the program to end")
        self.assertEqual(status, ["0"], self.driver_run.output())
        self.assertEqual([alive(pid) for pid in launched], [True, True, True])


def main():
    if not XVFB_RUN or not DRIVER or not shutil.which("xauth"):
        print("skipped: xvfb-run, xauth or WebKitWebDriver is missing")
        return 77
    if not os.path.exists(PRODUCT):
        print("usage: product_window_test.py PROGRAM")
        return 2
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    if not result.wasSuccessful():
        for case in (ProductCommandsTest, ProductExitTest):
            print("--- %s: program and driver output ---\n%s" % (case.__name__, getattr(case, "output", "")))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
