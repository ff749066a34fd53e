"""The network-namespace lab: private namespaces, a non-root service account
holding CAP_NET_ADMIN, and the engine started under it as in production.

Everything a lab test creates is named with a per-run prefix and removed by
name when the test ends, whether it passed or not. Traffic stays inside the
namespaces (documentation and benchmarking ranges only)."""

import concurrent.futures
import contextlib
import io
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

SERVICE_USER = "zandro-lab"
SKIP = 77  # ctest's skip code for lab tests run without root


def require_root():
    if os.geteuid() != 0:
        print("lab tests need root; skipped")
        raise SystemExit(SKIP)


def run(*args, check=True, ns=None, **kw):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + [str(a) for a in args]
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=30, **kw)


def ensure_service_account():
    """The dedicated non-root account the service runs under."""
    try:
        pwd.getpwnam(SERVICE_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                        "--shell", "/usr/sbin/nologin", SERVICE_USER], check=True)
    user = pwd.getpwnam(SERVICE_USER)
    return user.pw_uid, user.pw_gid


class Namespace:
    """A network namespace with its loopback up, deleted on exit."""

    def __init__(self, label):
        self.name = f"zl-{label}-{uuid.uuid4().hex[:6]}"

    def __enter__(self):
        run("ip", "netns", "add", self.name)
        run("ip", "link", "set", "lo", "up", ns=self.name)
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)

    def sh(self, *args, check=True):
        return run(*args, check=check, ns=self.name)

    def rules(self):
        return self.sh("ip", "-4", "rule", "show").stdout

    def routes(self, table="all"):
        return self.sh("ip", "-4", "route", "show", "table", table).stdout


class Service:
    """zandro-engine as the local service inside a namespace, run by the
    service account with CAP_NET_ADMIN as an ambient capability."""

    def __init__(self, engine, ns, extra_env=None, args=(), enter="ip netns exec"):
        self.engine = engine
        # "nsenter" joins the namespace without remounting /sys, for tests that
        # need their own mounts (cgroup v2) to stay visible.
        self.enter = enter
        self.ns = ns
        self.extra_env = extra_env or {}
        self.args = list(args)
        self.dir = tempfile.mkdtemp(prefix="zandro-lab-")
        uid, gid = ensure_service_account()
        os.chmod(self.dir, 0o755)
        self.run_dir = os.path.join(self.dir, "run")
        os.mkdir(self.run_dir, 0o755)
        os.chown(self.run_dir, uid, gid)
        self.socket = os.path.join(self.run_dir, "control.sock")
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        self.proc = None

    def start(self, wait=True):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ZANDRO_LOG": "zandro_engine=debug",
               "ASAN_OPTIONS": "detect_leaks=0", "HOME": self.dir}
        env.update(self.extra_env)
        if self.enter == "nsenter":
            enter = ["nsenter", f"--net=/run/netns/{self.ns.name}"]
        else:
            enter = ["ip", "netns", "exec", self.ns.name]
        cmd = enter + ["setpriv",
               f"--reuid={SERVICE_USER}", f"--regid={SERVICE_USER}", "--init-groups",
               "--inh-caps=+net_admin", "--ambient-caps=+net_admin",
               self.engine, "--socket", self.socket] + self.args
        # Appended to, so that a service started again keeps the log of its
        # earlier runs.
        self.stderr = open(self.stderr_path, "a")
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=self.stderr,
                                     start_new_session=True)
        if wait:
            self.wait_for_socket()
        return self

    def wait_for_socket(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"service exited early ({self.proc.returncode}):\n{self.log()}")
            with contextlib.suppress(OSError):
                with self.connect() as s:
                    s.sendall(b'{"command":"status"}\n')
                    if s.recv(1):
                        return
            time.sleep(0.05)
        raise AssertionError(f"service did not come up:\n{self.log()}")

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        try:
            s.connect(self.socket)
        except OSError:
            s.close()
            raise
        return s

    def request(self, line):
        """One request line; the one reply line, or b"" when closed without one."""
        with self.connect() as s:
            s.sendall(line.encode() + b"\n")
            return read_line(s)

    def stop(self, timeout=30):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        return self.proc.returncode

    def log(self):
        with open(self.stderr_path) as f:
            return f.read()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if self.proc:
            self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def read_line(s):
    """One reply line from a connection that carries exactly one."""
    return Lines(s).next()


class Lines:
    """The lines of a connection that streams several (a watch)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def next(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                line, self.buffer = self.buffer, b""
                return line
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line + b"\n"


def status_of(line):
    reply = json.loads(line)
    assert reply["type"] == "status", line
    return reply["status"]


def run_classes(classes):
    """Runs each test class in a thread of its own, so that slow classes
    overlap, and prints each one's outcome whole once it is done; true when
    all passed."""
    def run_class(cls):
        start = time.monotonic()
        stream = io.StringIO()
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(cls)
        result = unittest.TextTestRunner(stream=stream, verbosity=2).run(suite)
        return cls.__name__, result, stream.getvalue(), time.monotonic() - start

    passed = True
    with concurrent.futures.ThreadPoolExecutor(len(classes)) as pool:
        for name, result, text, seconds in pool.map(run_class, classes):
            ok = result.wasSuccessful()
            passed &= ok
            print(f"{'ok  ' if ok else 'FAIL'} {name} ({seconds:.1f} s, {result.testsRun} tests)")
            print(text, flush=True)
    return passed
