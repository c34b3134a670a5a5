#!/usr/bin/env python3
"""Installs the orra-agent package into throw-away roots and checks what it does there.

dpkg --root with --force-script-chrootless runs the maintainer scripts on this machine with
DPKG_ROOT set, so a script that forgot DPKG_ROOT would reach the machine's own /etc. The tests
therefore run in a private mount namespace in which /etc, /var, /run, /home and /usr are
read-only: such a slip fails the test instead of touching the machine.

usage: package_test.py --build BUILD_DIR | --deb FILE  [--previous FILE]  [unittest arguments]
--previous is the package of the build before (./run package keeps the last one it made); without
it the upgrade starts from this package with a lower build number.
Exit status 77 (skipped) without root, dpkg or a private mount namespace; 1 instead under CI.
"""

import argparse
import glob
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
GUARD_ENV = "ORRA_PACKAGE_TEST_GUARDED"
READ_ONLY = ["/etc", "/var", "/run", "/home", "/usr"]
DATA = "var/lib/Kavolane/OrraIdentityAgent"
RECORD = "var/lib/orra-agent/created"
WANTS = "etc/systemd/system/multi-user.target.wants/orra-agent.service"
ACCOUNT = "kavoorraiaaccount"
# The made-up firmware's UUID (SMBIOS stores the first three fields little-endian) and disk.
FAKE_FIRMWARE = bytes(range(16))
FAKE_FIRMWARE_UUID = "03020100-0504-0706-0809-0a0b0c0d0e0f"
FAKE_DISK_SERIAL = "PKG-DISK-0001"
# A second made-up machine: where an image built on the first one runs.
OTHER_FIRMWARE = bytes(range(0x10, 0x20))
OTHER_FIRMWARE_UUID = "13121110-1514-1716-1819-1a1b1c1d1e1f"
OTHER_DISK_SERIAL = "PKG-DISK-0002"

DEB = None  # the package under test, set by main()
PREVIOUS_DEB = None  # the package it upgrades, set by main()


def skip(reason):
    """Skips on a developer's machine; under the CI gate (CI set), which has root and every
    tool, the same want is a broken gate and fails."""
    if os.environ.get("CI"):
        print(f"package_test: CI has to run this test, but {reason}")
        sys.exit(1)
    print(f"package_test: skipped: {reason}")
    sys.exit(SKIP)



def next_notice(sock, wanted):
    """The next notice holding `wanted`; the agent's STATUS= lines may come in between."""
    while True:
        notice = sock.recv(4096).decode()
        if wanted in notice:
            return notice

def run(args, **kwargs):
    """Runs a command; its output goes into the failure message when it fails."""
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited with {done.returncode}\n"
                             f"{done.stdout}{done.stderr}")
    return done


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write_fake_machine(sysfs, system_root="/", firmware=FAKE_FIRMWARE, serial=FAKE_DISK_SERIAL):
    """Firmware tables and the disk under `system_root` (the agent's "/") that the agent reads
    through ORRA_SYSFS_ROOT."""
    tables = os.path.join(sysfs, "firmware/dmi/tables")
    os.makedirs(tables)
    entry_point = bytearray(b"_SM3_".ljust(0x18, b"\0"))
    entry_point[7], entry_point[8] = 3, 2
    with open(os.path.join(tables, "smbios_entry_point"), "wb") as f:
        f.write(entry_point)
    # System Information: 27 bytes with the UUID's 16; then the end-of-table structure.
    dmi = bytes([1, 27, 1, 0, 1, 2, 3, 4]) + firmware + bytes([6, 0, 0])
    dmi += b"Orra\0Fake Machine\0" b"1\0SN-PKG\0\0" + bytes([127, 4, 2, 0, 0, 0])
    with open(os.path.join(tables, "DMI"), "wb") as f:
        f.write(dmi)
    dev = os.stat(system_root).st_dev
    write(os.path.join(sysfs, f"dev/block/{os.major(dev)}:{os.minor(dev)}/serial"),
          serial + "\n")


class Root:
    """A throw-away root with an empty dpkg database and account files holding root and one
    person, and a made-up machine for the device signature."""

    def __init__(self, top):
        self.top = top
        self.path = os.path.join(top, "root")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(self.path, "var/lib/dpkg", d))
        for f in ("status", "available"):
            write(self.file("var/lib/dpkg", f), "")
        write(self.file("etc/passwd"), "root:x:0:0:root:/root:/bin/bash\n"
              "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n")
        write(self.file("etc/group"), "root:x:0:\nalice:x:1000:\n")
        write(self.file("etc/shadow"), "root:*:19000:0:99999:7:::\nalice:!:19000:0:99999:7:::\n",
              0o640)
        write(self.file("etc/gshadow"), "root:*::\nalice:!::\n", 0o640)
        write(self.file("etc/machine-id"), "3d1219c7c4c5404aaa1f6d2a48adfda4\n")
        self.sysfs = os.path.join(top, "sysfs")
        write_fake_machine(self.sysfs)

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def env(self):
        return dict(os.environ, ORRA_SYSFS_ROOT=self.sysfs)

    def dpkg(self, *args):
        return run(["dpkg", f"--root={self.path}", "--force-script-chrootless", "--force-depends",
                    f"--log={self.top}/dpkg.log", *args], env=self.env())

    def install(self):
        return self.dpkg("-i", DEB)

    def add_account(self, name, uid, with_user=True):
        """An account (or only its group) that was on the machine before the package."""
        if with_user:
            with open(self.file("etc/passwd"), "a", encoding="utf-8") as f:
                f.write(f"{name}:x:{uid}:{uid}::/nonexistent:/usr/sbin/nologin\n")
            with open(self.file("etc/shadow"), "a", encoding="utf-8") as f:
                f.write(f"{name}:!:19000::::::\n")
        with open(self.file("etc/group"), "a", encoding="utf-8") as f:
            f.write(f"{name}:x:{uid}:\n")
        with open(self.file("etc/gshadow"), "a", encoding="utf-8") as f:
            f.write(f"{name}:!::\n")

    def passwd_entry(self, name):
        for line in read(self.file("etc/passwd")).splitlines():
            if line.startswith(name + ":"):
                return line.split(":")
        return None

    # Left out of snapshots: dpkg's own database.
    SKIP = ("var/lib/dpkg",)

    def snapshot(self):
        """Every path outside SKIP: its type, mode, owner and content."""
        seen = {}
        for top, dirs, files in os.walk(self.path):
            rel_top = os.path.relpath(top, self.path)
            dirs[:] = [d for d in dirs
                       if os.path.normpath(os.path.join(rel_top, d)) not in self.SKIP]
            for name in dirs + files:
                path = os.path.join(top, name)
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    what = ("link", os.readlink(path))
                elif stat.S_ISDIR(st.st_mode):
                    what = ("dir",)
                else:
                    with open(path, "rb") as f:
                        what = ("file", f.read())
                seen[os.path.normpath(os.path.join(rel_top, name))] = (
                    what, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
        return seen


class MachineRoot(Root):
    """A root in which dpkg runs the maintainer scripts chrooted, without DPKG_ROOT: the path
    they take on a machine. Its /usr is this machine's seen through an overlay (what the scripts
    and the package write there stays in the overlay); /etc, the PAM stack and the rest are
    its own."""

    SKIP = ("var/lib/dpkg", "usr", "proc", "dev", "tmp", "sysfs", "var/cache/debconf",
            "var/lib/pam")

    def __init__(self, test, top):
        super().__init__(top)
        for link in ("bin", "sbin", "lib", "lib64"):
            os.symlink("usr/" + link, self.file(link))
        for folder in ("usr", "proc", "dev", "tmp", "etc/pam.d", "var/lib/pam",
                       "var/cache/debconf"):
            os.makedirs(self.file(folder), exist_ok=True)
        os.chmod(self.file("tmp"), 0o1777)
        write(self.file("dev/null"), "")
        os.makedirs(os.path.join(top, "upper"))
        os.makedirs(os.path.join(top, "work"))
        mounts = [(["-t", "overlay", "overlay", "-o", f"lowerdir=/usr,upperdir={top}/upper,"
                    f"workdir={top}/work"], "usr"),
                  (["--bind", "/dev/null"], "dev/null"),
                  (["-t", "proc", "proc"], "proc")]
        for args, where in mounts:
            try:
                run(["mount", *args, self.file(where)])
            except AssertionError as e:
                test.skipTest(f"cannot mount the machine's {where} here: {e}")
            test.addCleanup(run, ["umount", self.file(where)])
        # The machine inside sees its firmware and disk at /sysfs.
        shutil.rmtree(self.sysfs)
        self.sysfs = self.file("sysfs")
        write_fake_machine(self.sysfs, self.path)
        # A PAM stack as pam-auth-update makes it from the profiles on this machine's /usr.
        shutil.copy("/var/lib/dpkg/info/libpam-runtime.templates", self.file("tmp/templates"))
        write(self.file("tmp/load.pl"), "use Debconf::Db; use Debconf::Template;\n"
              "Debconf::Db->load;\n"
              "Debconf::Template->load('/tmp/templates', 'libpam-runtime');\n"
              "Debconf::Db->save;\n")
        self.chroot("perl", "/tmp/load.pl")
        self.chroot("pam-auth-update", "--package", "--force")

    def env(self):
        return dict(os.environ, ORRA_SYSFS_ROOT="/sysfs", DEBIAN_FRONTEND="noninteractive")

    def dpkg(self, *args):
        return run(["dpkg", f"--root={self.path}", "--force-depends",
                    f"--log={self.top}/dpkg.log", *args], env=self.env())

    def chroot(self, *args):
        return run(["chroot", self.path, *args], env=self.env())

    def pam_stack(self):
        folder = self.file("etc/pam.d")
        return {name: read(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


def differences(before, after):
    """Paths added, removed or changed, leaving out what shadow-utils and systemctl leave
    behind on their own: backup copies of the account files, their lock and empty unit
    folders."""
    def left_by_tools(path, what):
        return (path in ("etc/passwd-", "etc/group-", "etc/shadow-", "etc/gshadow-",
                         "etc/.pwd.lock")
                or (what[0][0] == "dir" and path.startswith("etc/systemd")))
    added = sorted(p for p in after.keys() - before.keys() if not left_by_tools(p, after[p]))
    removed = sorted(before.keys() - after.keys())
    changed = sorted(p for p in before.keys() & after.keys() if before[p] != after[p])
    return {"added": added, "removed": removed, "changed": changed}


NOTHING = {"added": [], "removed": [], "changed": []}


class PackageTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="orra-pkg-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.root = Root(self.top)

    def assertMode(self, rel, mode, kind=stat.S_ISREG, root=None):
        st = os.lstat((root or self.root).file(rel))
        self.assertTrue(kind(st.st_mode), rel)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (mode, 0, 0), rel)

    def test_package_holds_the_four_programs_and_no_test_tool(self):
        listing = run(["dpkg-deb", "--contents", DEB]).stdout
        programs = sorted(line.split()[-1] for line in listing.splitlines()
                          if line.startswith("-rwx"))
        self.assertEqual(programs, ["./usr/bin/orra-logon", "./usr/sbin/orra-accounts",
                                    "./usr/sbin/orra-agent", "./usr/sbin/orra-directory-signin",
                                    "./usr/sbin/orra-provision"])
        fields = run(["dpkg-deb", "--field", DEB, "Package", "Version", "Depends"]).stdout
        self.assertIn("Package: orra-agent\n", fields)
        self.assertIn("Version: 1.0.0-00262\n", fields)
        # From the libraries the programs link, not a hand-kept list.
        for library in ("libssl3", "libsqlcipher0", "libsystemd0", "libpam0g", "passwd"):
            self.assertIn(library, fields)

    def test_install_lays_out_programs_service_and_the_installers_state(self):
        self.root.install()
        arch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).stdout.strip()
        for rel, mode in [("usr/sbin/orra-agent", 0o755), ("usr/sbin/orra-accounts", 0o755),
                          ("usr/sbin/orra-provision", 0o755), ("usr/bin/orra-logon", 0o755),
                          (f"usr/lib/{arch}/security/pam_orra.so", 0o644),
                          (f"usr/lib/{arch}/libnss_orra.so.2", 0o644),
                          ("usr/sbin/orra-directory-signin", 0o755),
                          ("usr/share/pam-configs/orra", 0o644),
                          ("usr/lib/systemd/system/orra-agent.service", 0o644),
                          ("usr/lib/tmpfiles.d/orra-agent.conf", 0o644),
                          (f"{DATA}/config_version", 0o600), (f"{DATA}/device_status", 0o600)]:
            self.assertMode(rel, mode)
        self.assertMode(DATA, 0o700, stat.S_ISDIR)
        self.assertMode(f"{DATA}/log", 0o700, stat.S_ISDIR)
        self.assertEqual(read(self.root.file(DATA, "config_version")), "4")
        self.assertEqual(read(self.root.file(DATA, "device_status")), "newly_installed")
        # The first start takes it, on the machine that runs the installation.
        self.assertFalse(os.path.exists(self.root.file(DATA, "device_signature")))

        account = self.root.passwd_entry(ACCOUNT)
        self.assertIsNotNone(account)
        self.assertLess(int(account[2]), 1000, "a system account")
        self.assertEqual(account[5:], ["/nonexistent", "/usr/sbin/nologin"])
        self.assertEqual(self.root.passwd_entry("alice"),
                         ["alice", "x", "1000", "1000", "Alice", "/home/alice", "/bin/bash"])

        self.assertEqual(os.readlink(self.root.file(WANTS)),
                         "/usr/lib/systemd/system/orra-agent.service")
        self.assertEqual(read(self.root.file(RECORD)).splitlines(), [
            f"group {ACCOUNT}", f"account {ACCOUNT}", "folder /var/lib/Kavolane", f"tree /{DATA}",
            f"tree /{DATA}/log", f"file /{DATA}/config_version", f"file /{DATA}/device_status",
            f"link /{WANTS}"])

    def test_unit_starts_the_installed_agent_and_clients_find_its_socket(self):
        self.root.install()
        unit_text = read(self.root.file("usr/lib/systemd/system/orra-agent.service"))
        unit = {}
        for line in unit_text.splitlines():
            key, _, value = line.partition("=")
            unit.setdefault(key, []).append(value)
        self.assertEqual(unit["ExecStart"], ["/usr/sbin/orra-agent"])
        self.assertTrue(os.access(self.root.file("usr/sbin/orra-agent"), os.X_OK))

        # Checked as systemd reads it: no unknown or misspelt setting (those are only ignored).
        unit_copy = os.path.join(self.top, "orra-agent.service")
        write(unit_copy, unit_text.replace("ExecStart=/usr/sbin/orra-agent",
                                           "ExecStart=" + self.root.file("usr/sbin/orra-agent")))
        verified = run(["systemd-analyze", "verify", unit_copy])
        self.assertEqual(verified.stderr, "")
        # Exposure as systemd-analyze scores it, at most 3.0 of 10.
        run(["systemd-analyze", "security", "--offline=yes", "--threshold=30", unit_copy])

        # The clients' default path leads to where the service keeps its socket.
        os.makedirs(self.root.file("run"))
        run(["systemd-tmpfiles", f"--root={self.root.path}", "--create",
             self.root.file("usr/lib/tmpfiles.d/orra-agent.conf")])
        pipe = next(v for v in unit["Environment"] if v.startswith("ORRA_PIPE_PATH="))
        pipe = pipe.split("=", 1)[1]
        self.assertEqual(os.readlink(self.root.file("run/kavoorraia-service.sock")), pipe)
        self.assertEqual(os.path.dirname(pipe), "/run/" + unit["RuntimeDirectory"][0])

    def test_unit_keeps_the_places_that_run_code_later_read_only(self):
        """The sandbox as systemd lays it out: each path takes the access of the longest listed
        path above it (deeper mounts go on top), under ProtectSystem=strict. Checked on the unit
        text; no service manager runs here to start the unit and look from inside."""
        self.root.install()
        unit = {}
        for line in read(self.root.file("usr/lib/systemd/system/orra-agent.service")).splitlines():
            key, _, value = line.partition("=")
            unit.setdefault(key, []).extend(value.split())
        self.assertEqual(unit["ProtectSystem"], ["strict"])
        listed = {}
        for key, access in (("ReadWritePaths", "rw"), ("ReadOnlyPaths", "ro")):
            for entry in unit.get(key, []):
                listed[entry.lstrip("-+")] = access

        def access(path):
            above = [p for p in listed if path == p or path.startswith(p.rstrip("/") + "/")]
            return listed[max(above, key=len)] if above else "ro"

        persistence = ["ld.so.preload", "ld.so.conf", "ld.so.conf.d", "crontab", "cron.d",
                       "cron.hourly", "cron.daily", "cron.weekly", "cron.monthly",
                       "update-motd.d", "environment", "bash.bashrc", "profile", "profile.d",
                       "rc.local", "init.d", "modules-load.d", "modprobe.d", "tmpfiles.d",
                       "X11/Xsession.d", "apt", "systemd", "pam.d", "security", "sudoers",
                       "sudoers.d", "ssh", "udev"]
        for name in persistence:
            with self.subTest(name):
                self.assertEqual(access("/etc/" + name), "ro")
                self.assertEqual(access("/etc/" + name + "/inside"), "ro")
        # What shadow-utils replace by renaming a new file into /etc stays writable.
        for name in ("", "passwd", "shadow", "group", "gshadow", "subuid", "subgid"):
            with self.subTest(name):
                self.assertEqual(access(("/etc/" + name).rstrip("/")), "rw")
        self.assertEqual(access("/" + DATA), "rw")

    def test_packaged_agent_starts_on_what_the_package_made_and_stops(self):
        """Installed on one machine (an image being built) and first started on another."""
        self.root.install()
        image_runs_on = os.path.join(self.top, "other-sysfs")
        write_fake_machine(image_runs_on, firmware=OTHER_FIRMWARE, serial=OTHER_DISK_SERIAL)
        notify_path = os.path.join(self.top, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        notify.settimeout(30)
        self.addCleanup(notify.close)
        pipe = os.path.join(self.top, "agent.sock")
        env = dict(self.root.env(), PROGRAMDATA=self.root.file("var/lib"),
                   ORRA_REGISTRY_ROOT=self.root.file("etc"), ORRA_PIPE_PATH=pipe,
                   NOTIFY_SOCKET=notify_path, ORRA_SYSFS_ROOT=image_runs_on)
        with open(os.path.join(self.top, "agent.out"), "w") as out:
            agent = subprocess.Popen([self.root.file("usr/sbin/orra-agent")], env=env,
                                     stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: agent.poll() is None and agent.kill())

        ready = next_notice(notify, "READY=1")
        self.assertIn("READY=1", ready)
        self.assertIn("STATUS=start-up done", ready.splitlines())
        self.assertTrue(stat.S_ISSOCK(os.stat(pipe).st_mode), "the logon socket listens")
        log = read(self.root.file(DATA, "log/service.log"))
        self.assertIn("Service start with status 'newly_installed'", log)
        self.assertEqual(read(self.root.file(DATA, "device_status")), "reboot_needed")
        # The device is the machine the agent runs on, and its first start is no change.
        signature = json.loads(read(self.root.file(DATA, "device_signature")))
        self.assertEqual((signature["bios_uuid"], signature["disk_uuids"]),
                         (OTHER_FIRMWARE_UUID, [OTHER_DISK_SERIAL]))
        self.assertNotIn("Compare Signature", log)

        agent.send_signal(signal.SIGTERM)
        self.assertIn("STOPPING=1", next_notice(notify, "STOPPING=1"))
        self.assertEqual(agent.wait(timeout=30), 0)
        self.assertEqual(read(self.root.file(DATA, "device_status")), "init")

        # What the agent kept in the folder the package made goes with it.
        self.root.dpkg("--purge", "orra-agent")
        self.assertFalse(os.path.exists(self.root.file("var/lib/Kavolane")))

    def test_remove_keeps_state_and_purge_takes_only_what_install_made(self):
        def existing_data_folder(root):
            os.makedirs(root.file(DATA))
            os.chmod(root.file(DATA), 0o755)
            write(root.file(DATA, "tenant"), "tenant-1", 0o600)
            write(root.file(DATA, "device_signature"), '{"bios_uuid":"from-before"}', 0o600)

        def enabled_already(root):
            os.makedirs(os.path.dirname(root.file(WANTS)))
            os.symlink("/usr/lib/systemd/system/orra-agent.service", root.file(WANTS))

        cases = [
            ("a machine without any of it", lambda root: None),
            ("the service was enabled already", enabled_already),
            ("the account was there", lambda root: root.add_account(ACCOUNT, 990)),
            ("only its group was there",
             lambda root: root.add_account(ACCOUNT, 990, with_user=False)),
            ("the data folder was there", existing_data_folder),
        ]
        for name, prepare in cases:
            with self.subTest(name):
                root = Root(tempfile.mkdtemp(dir=self.top))
                prepare(root)
                before = root.snapshot()
                root.install()
                data_folder_was_there = name == "the data folder was there"
                if data_folder_was_there:
                    self.assertEqual(read(root.file(DATA, "device_signature")),
                                     '{"bios_uuid":"from-before"}',
                                     "a stored signature is the device's: kept")
                self.assertMode(DATA, 0o700, stat.S_ISDIR, root)
                root.dpkg("--remove", "orra-agent")
                self.assertIsNotNone(root.passwd_entry(ACCOUNT))
                self.assertTrue(os.path.isfile(root.file(DATA, "device_status")))
                root.dpkg("--purge", "orra-agent")
                # Nothing else changed; a folder that was open to others stays closed.
                self.assertEqual(differences(before, root.snapshot()),
                                 dict(NOTHING, changed=[DATA] if data_folder_was_there else []))

    def test_reinstall_keeps_the_administrators_choices(self):
        self.root.install()
        before = self.root.snapshot()
        os.unlink(self.root.file(WANTS))  # systemctl disable orra-agent
        write(self.root.file(DATA, "device_status"), "approved", 0o600)
        self.root.install()
        self.assertFalse(os.path.lexists(self.root.file(WANTS)), "still disabled")
        self.assertEqual(read(self.root.file(DATA, "device_status")), "approved")
        after = self.root.snapshot()
        for rel in ("etc/passwd", "etc/group", f"{DATA}/config_version"):
            self.assertEqual(after[rel], before[rel], rel)

    def test_purge_undoes_the_rest_when_one_step_cannot_be_undone(self):
        self.root.install()
        # Someone made the service account's group alice's primary one: groupdel refuses.
        gid = self.root.passwd_entry(ACCOUNT)[3]
        passwd = read(self.root.file("etc/passwd")).replace(
            "alice:x:1000:1000:", f"alice:x:1000:{gid}:")
        write(self.root.file("etc/passwd"), passwd)
        self.root.dpkg("--purge", "orra-agent")
        self.assertIn(f"{ACCOUNT}:x:{gid}:", read(self.root.file("etc/group")))
        self.assertIsNone(self.root.passwd_entry(ACCOUNT))
        self.assertFalse(os.path.exists(self.root.file("var/lib/Kavolane")))
        self.assertFalse(os.path.exists(self.root.file(RECORD)))

    def test_purge_acts_only_on_what_postinst_can_have_made(self):
        self.root.install()
        # A record that says more than postinst writes (edited, or from some other tool).
        with open(self.root.file(RECORD), "a", encoding="utf-8") as f:
            f.write("tree /etc\nfile /etc/passwd\naccount alice\nfolder /home\n"
                    f"tree {DATA}/../../../../etc\n")
        os.makedirs(self.root.file("home"))
        self.root.dpkg("--purge", "orra-agent")
        self.assertIsNotNone(self.root.passwd_entry("alice"))
        self.assertTrue(os.path.isfile(self.root.file("etc/shadow")))
        self.assertTrue(os.path.isdir(self.root.file("home")))
        self.assertIsNone(self.root.passwd_entry(ACCOUNT))


class OnAMachineTest(unittest.TestCase):
    """The maintainer scripts' own path, as on a machine (no DPKG_ROOT)."""

    def test_sign_in_is_unchanged_until_enabled_and_the_module_leaves_the_stack_first(self):
        top = tempfile.mkdtemp(prefix="orra-pkg-")
        self.addCleanup(shutil.rmtree, top, True)  # after the unmounts, registered later
        root = MachineRoot(self, top)
        pam_before = root.pam_stack()
        self.assertIn("pam_unix.so", pam_before["common-auth"])
        before = root.snapshot()

        root.install()
        self.assertEqual(root.pam_stack(), pam_before, "installing changes no sign-in")
        self.assertIsNotNone(root.passwd_entry(ACCOUNT))
        self.assertEqual(sorted(os.listdir(root.file(DATA))),
                         ["config_version", "device_status", "log"])
        self.assertTrue(os.path.islink(root.file(WANTS)))

        # The profile works once an administrator turns it on ...
        root.chroot("pam-auth-update", "--enable", "orra")
        self.assertIn("pam_orra.so", root.pam_stack()["common-auth"])
        # ... and leaves the stack before the module goes: no sign-in names a missing module.
        root.dpkg("--remove", "orra-agent")
        self.assertNotIn("pam_orra.so", "".join(root.pam_stack().values()))
        self.assertEqual(root.pam_stack(), pam_before)

        root.dpkg("--purge", "orra-agent")
        self.assertEqual(differences(before, root.snapshot()), NOTHING)


class UpgradeTest(unittest.TestCase):
    """The package installed over its previous build on an enrolled machine whose agent ran."""

    def setUp(self):
        top = tempfile.mkdtemp(prefix="orra-pkg-")
        self.addCleanup(shutil.rmtree, top, True)  # after the unmounts, registered later
        self.root = MachineRoot(self, top)
        # The service manager as the scripts see it: every call recorded, enabling done for real
        # on the root's files (no service manager answers inside it).
        os.makedirs(self.root.file("run/systemd/system"))
        write(self.root.file("usr/local/sbin/systemctl"),
              "#!/bin/sh\necho \"$*\" >>/tmp/systemctl.calls\n"
              "case \"$1\" in start|stop|restart|try-restart|daemon-reload) exit 0 ;; esac\n"
              "exec /usr/bin/systemctl --root=/ \"$@\"\n", 0o755)
        self.agent = None

    def calls(self):
        path = self.root.file("tmp/systemctl.calls")
        return read(path).splitlines() if os.path.exists(path) else []

    def run_agent(self):
        """Starts the installed agent as the service would, waits for READY and stops it."""
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = self.root.file("tmp/notify")
        if os.path.exists(path):
            os.unlink(path)
        notify.bind(path)
        notify.settimeout(30)
        with notify, open(self.root.file("tmp/agent.out"), "a") as out:
            env = dict(self.root.env(), ORRA_PIPE_PATH="/tmp/agent.sock",
                       NOTIFY_SOCKET="/tmp/notify")
            agent = subprocess.Popen(["chroot", self.root.path, "/usr/sbin/orra-agent"], env=env,
                                     stdout=out, stderr=subprocess.STDOUT)
            try:
                self.assertIn("READY=1", next_notice(notify, "READY=1"))
                agent.send_signal(signal.SIGTERM)
                self.assertEqual(agent.wait(timeout=30), 0)
            finally:
                if agent.poll() is None:
                    agent.kill()
                    agent.wait()

    def identity(self):
        files = ("tenant", "domain", "key2", "k2", "private.key", "random.db", "activity.db",
                 "device_signature", "config_version", "device_status")
        found = {}
        for name in files:
            if os.path.exists(self.root.file(DATA, name)):
                with open(self.root.file(DATA, name), "rb") as f:
                    found[name] = f.read()
        return found

    def test_upgrade_keeps_the_identity_restarts_once_and_migrates(self):
        before_install = self.root.snapshot()
        self.root.dpkg("-i", PREVIOUS_DEB)
        self.run_agent()
        # Enrolled as an older installation left it: the key layout the new agent migrates.
        self.root.chroot("orra-provision", "--tenant", "t1", "--domain", "127.0.0.1:9",
                         "--status", "init", "--config-version", "2")
        enrolled = self.identity()
        self.assertEqual(enrolled["config_version"], b"2")
        passwd = read(self.root.file("etc/passwd"))
        os.unlink(self.root.file("tmp/systemctl.calls"))

        self.root.dpkg("-i", DEB)
        self.assertEqual(self.identity(), enrolled, "data, keys, databases and configuration")
        self.assertEqual(read(self.root.file("etc/passwd")), passwd)
        self.assertTrue(os.path.islink(self.root.file(WANTS)), "still enabled")
        restarts = [c for c in self.calls() if c.split()[0] in ("start", "stop", "restart",
                                                               "try-restart")]
        self.assertEqual(restarts, ["try-restart orra-agent.service"], "restarted once")

        # The new agent starts on what the old one left, the same device, and migrates it:
        # the same device key under its new name.
        self.run_agent()
        migrated = self.identity()
        self.assertEqual(migrated["config_version"], b"4")
        self.assertEqual(migrated.get("k2"), enrolled["key2"])
        self.assertNotIn("key2", migrated)
        self.assertEqual(read(self.root.file(DATA, "device_status")), "init")
        # Compared with the signature the old agent kept, and found the same device.
        self.assertNotIn("device_signature_changed", read(self.root.file(DATA, "log/service.log")))

        self.root.dpkg("--purge", "orra-agent")
        # Left out: the socket's link under /run, a tmpfs on a machine.
        added = differences(before_install, self.root.snapshot())["added"]
        self.assertEqual([p for p in added if not p.startswith("run/")], [])
        self.assertIsNone(self.root.passwd_entry(ACCOUNT))


def previous_of(deb, out):
    """This package with its build number one lower: what an upgrade from the build before
    looks like to the maintainer scripts when that build is not at hand."""
    tree = os.path.join(out, "previous")
    run(["dpkg-deb", "-R", deb, tree])
    control = os.path.join(tree, "DEBIAN", "control")
    version = run(["dpkg-deb", "--field", deb, "Version"]).stdout.strip()
    upstream, _, release = version.rpartition("-")
    lower = f"{upstream}-{int(release) - 1:0{len(release)}d}"
    write(control, read(control).replace(f"Version: {version}\n", f"Version: {lower}\n"))
    made = os.path.join(out, "previous.deb")
    run(["dpkg-deb", "--root-owner-group", "-b", tree, made])
    return made


def build_deb(build_dir, out):
    run(["cpack", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out])
    debs = glob.glob(os.path.join(out, "*.deb"))
    if len(debs) != 1:
        raise SystemExit(f"package_test: cpack made {debs}")
    return debs[0]


def guard_machine():
    """Makes the machine's own folders read-only in this (private) mount namespace."""
    for path in READ_ONLY:
        if os.path.isdir(path):
            run(["mount", "--bind", path, path])
            run(["mount", "-o", "remount,bind,ro", path])


def main():
    parser = argparse.ArgumentParser()
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--build")
    source.add_argument("--deb")
    parser.add_argument("--previous")
    args, rest = parser.parse_known_args()
    if os.environ.get(GUARD_ENV) != "1":
        if os.geteuid() != 0:
            skip("dpkg installs as root only")
        tools = ["dpkg", "dpkg-deb", "dpkg-architecture", "unshare", "mount", "chroot",
                 "useradd", "systemctl", "systemd-analyze", "systemd-tmpfiles",
                 "pam-auth-update"]
        if args.build:
            tools += ["cpack", "dpkg-shlibdeps"]
        for tool in tools:
            if shutil.which(tool) is None:
                skip(f"{tool} is not installed")
        if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          capture_output=True).returncode != 0:
            skip("no private mount namespace here, and without one a slip would reach /etc")
        env = dict(os.environ, **{GUARD_ENV: "1"})
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:], env)

    global DEB, PREVIOUS_DEB
    with tempfile.TemporaryDirectory(prefix="orra-deb-") as out:
        DEB = os.path.abspath(args.deb) if args.deb else build_deb(args.build, out)
        PREVIOUS_DEB = os.path.abspath(args.previous) if args.previous else previous_of(DEB, out)
        guard_machine()
        result = unittest.main(argv=[sys.argv[0]] + rest, exit=False).result
        sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
