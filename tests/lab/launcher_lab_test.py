"""Application routing end to end: a user connects in application mode, the
launcher runs inside a launcher scope of that user's VPN slice, the service
admits it and marks the slice's traffic, and the launcher starts the program.

Runs in a private mount namespace (it re-executes itself under `unshare --mount`) with
cgroup v2 mounted at /sys/fs/cgroup, because nftables resolves cgroup paths
there and this machine mounts cgroup v2 elsewhere. The slice and scope folders
are made by hand: no systemd user manager runs here."""

import json
import os
import pwd
import subprocess
import sys
import unittest

import lab

ENGINE = None
APP_USER = "zandro-lab-app"
CGROUP_ROOT = "/sys/fs/cgroup"


def ensure_app_user():
    try:
        pwd.getpwnam(APP_USER)
    except KeyError:
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", APP_USER], check=True)
    # Members of the service's group may use its socket.
    subprocess.run(["usermod", "-aG", lab.SERVICE_USER, APP_USER], check=True)
    return pwd.getpwnam(APP_USER).pw_uid


def slice_path(uid):
    return f"user.slice/user-{uid}.slice/user@{uid}.service/rirurived.slice"


class LauncherThroughTheService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A private cgroup2 mount: only this mount namespace sees it.
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "-t", "cgroup2", "none", CGROUP_ROOT], check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", CGROUP_ROOT], check=False)

    def setUp(self):
        lab.ensure_service_account()
        self.uid = ensure_app_user()
        self.slice = slice_path(self.uid)
        self.scope = f"{self.slice}/zandro-app-4242-17.scope"
        self.outside = f"user.slice/user-{self.uid}.slice/session-2.scope"
        for path in (self.scope, self.outside):
            os.makedirs(os.path.join(CGROUP_ROOT, path), exist_ok=True)
        self.addCleanup(self.remove_cgroups)
        self.ns = lab.Namespace("apps").__enter__()
        self.addCleanup(self.ns.__exit__, None, None, None)
        # nsenter keeps this mount namespace (ip netns exec would remount /sys).
        self.service = lab.Service(ENGINE, self.ns, extra_env={"ZANDRO_TEST_SLICE": self.slice},
                                   enter="nsenter").start()
        self.addCleanup(self.service.__exit__, None, None, None)
        os.chmod(self.service.dir, 0o755)

    def remove_cgroups(self):
        for path in (self.scope, self.slice, self.outside):
            try:
                os.rmdir(os.path.join(CGROUP_ROOT, path))
            except OSError:
                pass

    def as_app_user(self, argv, cgroup=None):
        """Runs argv as the app user, first moved into `cgroup`."""
        enter = f"echo $$ > {CGROUP_ROOT}/{cgroup}/cgroup.procs && " if cgroup else ""
        script = enter + 'exec setpriv --reuid="$0" --regid="$0" --init-groups "$@"'
        return subprocess.run(["nsenter", f"--net=/run/netns/{self.ns.name}", "sh", "-c", script, APP_USER] + argv,
                              capture_output=True, text=True, timeout=60)

    def connect_apps(self):
        config = {"mode": "client", "country": "DE", "mtu": 1350, "apiUrl": "http://127.0.0.1:9",
                  "routing": {"mode": "apps", "cidrs": []}}
        request = json.dumps({"command": "connectApps", "config": config})
        sender = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_UNIX)\n"
                  f"s.connect({self.service.socket!r})\n"
                  f"s.sendall({request!r}.encode()+b'\\n')\n"
                  "print(s.recv(4096).decode().strip())\n")
        reply = self.as_app_user([sys.executable, "-c", sender])
        self.assertEqual(reply.stdout.strip(), '{"type":"accepted"}', reply.stderr)
        # The scripted session installs its slice path once connected.
        self.ns.sh("nft", 'add table ip zandro_apps { comment "zandro app routing v1"; }')
        self.ns.sh("nft", "add chain ip zandro_apps output { type route hook output priority mangle; }")
        for _ in range(100):
            if lab.status_of(self.service.request('{"command":"status"}'))["vpn"]["phase"] == "connected":
                return
            subprocess.run(["sleep", "0.05"])
        self.fail("the session did not connect")

    def launch(self, cgroup, program=("/bin/true",)):
        return self.as_app_user([self.engine_path(), "--launch-app", "--socket", self.service.socket, "--",
                                 *program], cgroup=cgroup)

    def engine_path(self):
        return ENGINE

    def test_launcher_in_its_scope_is_admitted_and_the_slice_marked(self):
        self.connect_apps()
        done = self.launch(self.scope)
        self.assertEqual(done.returncode, 0, done.stderr)
        line = done.stdout.strip()
        self.assertRegex(line, r'^\{"started":\d+\}$')
        chain = self.ns.sh("nft", "list", "chain", "ip", "zandro_apps", "output").stdout
        self.assertEqual(chain.count("meta mark set"), 1, chain)
        # nft lists the cgroup by its inode when the listing cannot see the mount.
        inode = os.stat(os.path.join(CGROUP_ROOT, self.slice)).st_ino
        self.assertRegex(chain, rf'socket cgroupv2 level 4 ("{self.slice}"|{inode}) .*meta mark set 0x7a610001')

    def test_launcher_outside_the_slice_is_refused(self):
        self.connect_apps()
        done = self.launch(self.outside)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertIn("Run apps with the Zandro application launcher", done.stderr)

    def test_program_exit_status_is_reported(self):
        self.connect_apps()
        done = self.launch(self.scope, ("/bin/sh", "-c", "exit 3"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("The selected program exited with exit status: 3", done.stderr)

    def test_launcher_before_connecting_is_refused(self):
        done = self.launch(self.scope)
        self.assertEqual(done.returncode, 1)
        self.assertIn("Connect the VPN in application mode before launching an app", done.stderr)


if __name__ == "__main__":
    lab.require_root()
    if os.environ.get("ZANDRO_LAB_OWN_MOUNTS") != "1":
        os.environ["ZANDRO_LAB_OWN_MOUNTS"] = "1"
        os.execvp("unshare", ["unshare", "--mount", sys.executable] + sys.argv)
    ENGINE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
