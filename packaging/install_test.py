"""The service as `cmake --install` lays it out: the program, its systemd unit
and its sysusers.d entry. Run by ctest with the build directory, the install
directories (bin, unit, sysusers.d) under the prefix, the configured prefix
and the name of one test class. Exits 77 when every test was skipped."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = BIN_DIR = UNIT_DIR = SYSUSERS_DIR = PREFIX = None

# Where the engine puts its control socket unless told otherwise.
DEFAULT_SOCKET = "/run/zandro/control.sock"


def install(prefix=None, destdir=None):
    """Installs the build into a fresh directory; returns that directory."""
    root = tempfile.mkdtemp(prefix="zandro-install-")
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    command = ["cmake", "--install", BUILD]
    if prefix is not None:
        command += ["--prefix", os.path.join(root, prefix)]
    if destdir is not None:
        env["DESTDIR"] = os.path.join(root, destdir)
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        shutil.rmtree(root)
        raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)
    return root


def unit_settings(path):
    """The unit's settings as (key, value) pairs, in file order."""
    settings = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", "[")):
                key, _, value = line.partition("=")
                settings.append((key, value))
    return settings


def files_under(root):
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


class Layout(unittest.TestCase):
    def test_destdir_holds_the_programs_unit_and_account_and_nothing_else(self):
        root = install(destdir="stage")
        self.addCleanup(shutil.rmtree, root)
        stage = os.path.join(root, "stage")
        prefixed = os.path.relpath(PREFIX, "/")
        program = os.path.join(prefixed, BIN_DIR, "zandro-engine")
        unit = os.path.join(prefixed, UNIT_DIR, "zandro-engine.service")
        sysusers = os.path.join(prefixed, SYSUSERS_DIR, "zandro.conf")
        expected = {program, unit, sysusers}
        # The desktop program goes beside the engine, where it looks for the
        # launcher, in builds that have it.
        if os.path.exists(os.path.join(BUILD, "desktop", "zandro-desktop")):
            expected.add(os.path.join(prefixed, BIN_DIR, "zandro-desktop"))
        self.assertEqual(files_under(stage), expected)

        version = subprocess.run([os.path.join(stage, program), "--version"], capture_output=True, text=True,
                                 timeout=30)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertTrue(version.stdout.startswith("zandro-engine"), version.stdout)
        # The staging directory is no part of the path the unit runs.
        settings = dict(unit_settings(os.path.join(stage, unit)))
        self.assertEqual(settings["ExecStart"], os.path.join(PREFIX, BIN_DIR, "zandro-engine") + " --daemon")

    def test_a_prefix_given_at_install_time_is_the_one_the_unit_runs(self):
        root = install(prefix="opt")
        self.addCleanup(shutil.rmtree, root)
        settings = dict(unit_settings(os.path.join(root, "opt", UNIT_DIR, "zandro-engine.service")))
        program = settings["ExecStart"].split()[0]
        self.assertEqual(program, os.path.join(root, "opt", BIN_DIR, "zandro-engine"))
        self.assertTrue(os.access(program, os.X_OK))

    def test_the_unit_runs_the_service_with_only_cap_net_admin_beside_its_socket(self):
        root = install(prefix="usr")
        self.addCleanup(shutil.rmtree, root)
        settings = unit_settings(os.path.join(root, "usr", UNIT_DIR, "zandro-engine.service"))
        values = dict(settings)
        self.assertEqual(values["User"], "zandro")
        self.assertEqual(values["Group"], "zandro")
        for key in ("AmbientCapabilities", "CapabilityBoundingSet"):
            self.assertEqual([v for k, v in settings if k == key], ["CAP_NET_ADMIN"], key)
        self.assertEqual("/run/" + values["RuntimeDirectory"], os.path.dirname(DEFAULT_SOCKET))
        # The socket's directory must not be writable by the socket's group.
        self.assertEqual(int(values["RuntimeDirectoryMode"], 8) & 0o022, 0)
        # Under ProtectSystem=strict the journal can be written only inside
        # the state directory.
        self.assertEqual(values["Environment"], "ZANDRO_AUDIT_DIR=/var/lib/" + values["StateDirectory"] + "/audit")


class SystemTools(unittest.TestCase):
    def setUp(self):
        self.root = install(prefix="usr")
        self.addCleanup(shutil.rmtree, self.root)

    def test_systemd_accepts_the_unit(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("needs systemd-analyze")
        unit = os.path.join(self.root, "usr", UNIT_DIR, "zandro-engine.service")
        checked = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertNotIn("zandro-engine.service", checked.stderr)

    def test_sysusers_creates_a_system_account_and_its_group(self):
        if not shutil.which("systemd-sysusers"):
            self.skipTest("needs systemd-sysusers")
        target = os.path.join(self.root, "target")
        os.makedirs(os.path.join(target, "etc"))
        entry = os.path.join(self.root, "usr", SYSUSERS_DIR, "zandro.conf")
        made = subprocess.run(["systemd-sysusers", "--root=" + target, entry], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(os.path.join(target, "etc/passwd")) as f:
            users = [line.rstrip("\n").split(":") for line in f if line.startswith("zandro:")]
        with open(os.path.join(target, "etc/group")) as f:
            groups = [line.rstrip("\n").split(":") for line in f if line.startswith("zandro:")]
        self.assertEqual(len(users), 1)
        self.assertEqual(len(groups), 1)
        _, _, uid, gid, _, home, shell = users[0]
        self.assertLess(int(uid), 1000)
        self.assertEqual(gid, groups[0][2])
        self.assertEqual(home, "/var/lib/zandro")
        self.assertTrue(shell.endswith("nologin"), shell)


def main():
    global BUILD, BIN_DIR, UNIT_DIR, SYSUSERS_DIR, PREFIX
    BUILD, BIN_DIR, UNIT_DIR, SYSUSERS_DIR, PREFIX, name = sys.argv[1:7]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[name])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    if len(result.skipped) == result.testsRun:
        sys.exit(77)


if __name__ == "__main__":
    main()
