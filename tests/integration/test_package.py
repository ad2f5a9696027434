#!/usr/bin/env python3
"""The Debian package, end to end on this machine: scripts/package builds it,
lintian finds no error in it (where lintian is installed), apt-get installs it
(waiting for the dpkg lock when another apt-get holds it); the service account,
the system root's modes, the default configuration key (obgwctl check finds it
clean), the installed files, the man page and the completion are checked, the
unit passes systemd-analyze verify and its security exposure is below 3.0;
removal keeps the data and disables the service, purge removes the data and
the account.

It installs into the test machine, so it needs root and leaves nothing behind:
it refuses to run where obgw is installed already or its account or system
root exist, and purges whatever it installed. Runs serialised across checkouts
by a lock file; skips in a sanitizer build (the package holds plain programs)."""

import argparse
import fcntl
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = None
SANITIZED = False
UNIT = "/usr/lib/systemd/system/obgw.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/obgw.service"
ROOT = "/var/lib/obgw"
# Generous: the package build may have to link the programs on a loaded machine.
SLACK = 1200
# dpkg itself fails at once when another apt-get or dpkg holds its lock; apt-get waits this long for it.
APT_GET = ["apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q"]


def run(*args, check=True, env=None, timeout=SLACK):
    result = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, env=env,
                            stdin=subprocess.DEVNULL)
    if check and result.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (" ".join(args), result.returncode, result.stdout, result.stderr))
    return result


def plain_env():
    """The environment of an administrator's shell: no test system root."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", MANPAGER="cat", PAGER="cat", MANWIDTH="100")
    env.pop("OBGW_SYSROOT", None)
    env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    return env


def dpkg_excludes():
    """The path-exclude patterns of dpkg's configuration."""
    patterns = []
    folder = "/etc/dpkg/dpkg.cfg.d"
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            patterns += [line.split(None, 1)[1].strip() for line in f
                         if line.startswith("path-exclude") and len(line.split(None, 1)) == 2]
    return patterns


def why_not():
    """The reason this machine cannot take the test, or None."""
    if SANITIZED:
        return "a sanitizer build: the package is built from a plain build (scripts/test runs it there)"
    if os.geteuid() != 0:
        return "needs root to install a package into this machine"
    for tool in ("apt-get", "dpkg", "dpkg-deb", "dpkg-shlibdeps", "cpack", "systemd-analyze", "man", "adduser"):
        if shutil.which(tool, path=plain_env()["PATH"]) is None:
            return "%s is not installed" % tool
    if run("dpkg-query", "-W", "-f=${Status}", "obgw", check=False).stdout.startswith("install ok"):
        return "the obgw package is installed on this machine; not touching it"
    try:
        pwd.getpwnam("obgw")
        return "a user obgw exists on this machine; purging the package would remove it"
    except KeyError:
        pass
    if os.path.exists(ROOT):
        return ROOT + " exists on this machine; purging the package would remove it"
    return None


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = why_not()
        if reason:
            raise unittest.SkipTest(reason)
        # Other checkouts on this machine run the same test.
        cls.lock = open("/run/lock/obgw-package-test.lock", "w", encoding="utf-8")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        reason = why_not()
        if reason:
            cls.lock.close()
            raise unittest.SkipTest(reason)

    @classmethod
    def tearDownClass(cls):
        cls.lock.close()

    def purge(self):
        run(*APT_GET, "purge", "obgw", check=False, env=plain_env())
        # Whatever a failed purge left behind: this test made it.
        try:
            pwd.getpwnam("obgw")
            run("deluser", "--system", "obgw", check=False)
            run("delgroup", "--system", "obgw", check=False)
        except KeyError:
            pass
        shutil.rmtree(ROOT, ignore_errors=True)

    def test_install_remove_purge(self):
        env = plain_env()
        built = run(os.path.join(SOURCE, "scripts", "package"), env=dict(env, OBGW_BUILD_DIR=BUILD))
        deb = os.path.join(SOURCE, re.search(r"package: (\S+\.deb)", built.stdout).group(1))
        fields = run("dpkg-deb", "-f", deb, "Package", "Depends", "Maintainer").stdout
        self.assertIn("Package: obgw", fields)
        self.assertIn("adduser", fields)
        self.assertNotIn("@localhost", fields)
        if shutil.which("lintian", path=env["PATH"]) is None:
            print("\nnote: lintian is not installed; the package is not checked by it", flush=True)
        else:
            lint = run("lintian", "--fail-on", "error", "--no-tag-display-limit", deb, check=False, env=env)
            errors = [line for line in lint.stdout.splitlines() if line.startswith("E: ")]
            self.assertEqual((errors, lint.returncode), ([], 0), lint.stdout + lint.stderr)
            if lint.stdout.strip():
                print("\nlintian:\n" + lint.stdout, flush=True)

        self.addCleanup(self.purge)
        # A path, so that apt-get takes the file rather than a package of that name.
        run(*APT_GET, "install", "--no-install-recommends", deb, env=env)

        # The account: a system user without a login, at home in the system root.
        user = pwd.getpwnam("obgw")
        self.assertLess(user.pw_uid, 1000)
        self.assertEqual(user.pw_dir, ROOT)
        self.assertIn("nologin", user.pw_shell)

        # The system root and the default key, the service's own.
        for path, mode in ((ROOT, 0o750), (ROOT + "/registry/HKEY_LOCAL_MACHINE.reg", 0o600)):
            info = os.stat(path)
            self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (user.pw_uid, mode), path)
        for folder, _, files in os.walk(ROOT):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                self.assertEqual(os.lstat(name).st_uid, user.pw_uid, name + " is not the service's")
        check = run("obgwctl", "check", check=False, env=env)
        self.assertEqual((check.returncode, check.stdout),
                         (0, "HKEY_LOCAL_MACHINE\\Software\\obgw: no problems found\n"), check.stderr)

        files = run("dpkg", "-L", "obgw").stdout.splitlines()
        expected = ["/usr/sbin/obgw", "/usr/sbin/obgwctl", "/usr/bin/obgw-client", UNIT,
                    "/usr/share/bash-completion/completions/obgwctl",
                    "/usr/share/bash-completion/completions/obgw-client",
                    "/etc/fail2ban/filter.d/obgw.conf", "/etc/fail2ban/jail.d/obgw.conf"]
        pages = ["/usr/share/man/man8/obgw.8.gz", "/usr/share/man/man8/obgwctl.8.gz",
                 "/usr/share/man/man1/obgw-client.1.gz"]
        documents = ["/usr/share/doc/obgw/README.md", "/usr/share/doc/obgw/docs/configuration.md",
                     "/usr/share/doc/obgw/copyright", "/usr/share/doc/obgw/changelog.gz"]
        # Slim images (containers) tell dpkg to leave out man pages and documents.
        excluded = dpkg_excludes()
        for group, folder in ((pages, "/usr/share/man"), (documents, "/usr/share/doc")):
            if any(folder.startswith(pattern.rstrip("/*")) for pattern in excluded):
                print("\nnote: dpkg leaves out %s on this machine; not checking %s" % (folder, group), flush=True)
            else:
                expected += group
        for path in expected:
            self.assertIn(path, files)
            self.assertTrue(os.path.exists(path), path)
        if "/usr/share/man/man8/obgwctl.8.gz" in expected:
            page = run("man", "obgwctl", env=env).stdout
            self.assertIn("obgwctl - administer an obgw gateway", page)
            self.assertIn("check [KEY]", page)
            self.assertIn("status [NAME] [--json]", page)
        # The fail2ban files are the owner's to edit: conffiles, which an upgrade asks before replacing.
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "obgw").stdout
        for path in ("/etc/fail2ban/filter.d/obgw.conf", "/etc/fail2ban/jail.d/obgw.conf"):
            self.assertIn(" %s " % path, conffiles)
        with open("/etc/fail2ban/jail.d/obgw.conf", encoding="utf-8") as f:
            self.assertIn("\nenabled = false\n", f.read(), "the jail is off until the owner turns it on")
        completion = run("bash", "-c", "source /usr/share/bash-completion/completions/obgwctl && complete -p obgwctl")
        self.assertIn("_obgwctl", completion.stdout)

        # The unit: the installed program, hardened, enabled but not started.
        with open(UNIT, encoding="utf-8") as f:
            unit = f.read()
        for line in ('ExecStart="/usr/sbin/obgw" "/Service=obgw" "/RegRoot=HKEY_LOCAL_MACHINE\\\\Software\\\\obgw" '
                     '"/DisplayName=obgw home media gateway"',
                     "User=obgw", "AmbientCapabilities=CAP_NET_ADMIN", "CapabilityBoundingSet=CAP_NET_ADMIN",
                     "NoNewPrivileges=yes", "ProtectSystem=strict", "StateDirectory=obgw", "PrivateDevices=yes",
                     "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
                     "SystemCallFilter=@system-service", "Type=notify", "Restart=on-failure",
                     "ExecReload=/bin/kill -HUP $MAINPID", "WatchdogSec=30"):
            self.assertIn(line + "\n", unit)
        self.assertTrue(os.path.islink(WANTS), "the package enables the service")
        verify = run("systemd-analyze", "verify", UNIT, check=False)
        # Outside a booted systemd, verify may also remark on the machine itself; the unit's own lines count.
        unit_complaints = [l for l in (verify.stdout + verify.stderr).splitlines() if "obgw.service" in l]
        self.assertEqual(unit_complaints, [])
        security = run("systemd-analyze", "security", "--offline=yes", UNIT, check=False)
        score = re.search(r"Overall exposure level for obgw\.service: ([0-9.]+) (\w+)", security.stdout)
        self.assertIsNotNone(score, security.stdout + security.stderr)
        print("\nsystemd-analyze security: exposure %s %s" % (score.group(1), score.group(2)), flush=True)
        self.assertLess(float(score.group(1)), 3.0, security.stdout)

        # Removal: the programs and the unit go, the service is disabled, the data stays.
        run("obgwctl", "reg", "set", "HKEY_LOCAL_MACHINE\\Software\\obgw", "StaticExternalPort", "59400", env=env)
        run(*APT_GET, "remove", "obgw", env=env)
        for path in ("/usr/sbin/obgw", UNIT):
            self.assertFalse(os.path.exists(path), path)
        self.assertFalse(os.path.lexists(WANTS), "removal disables the service")
        with open(ROOT + "/registry/HKEY_LOCAL_MACHINE.reg", encoding="utf-8") as f:
            self.assertIn('"StaticExternalPort"="59400"', f.read())
        pwd.getpwnam("obgw")

        # Purge: the data and the account go too.
        run(*APT_GET, "purge", "obgw", env=env)
        self.assertFalse(os.path.exists(ROOT))
        with self.assertRaises(KeyError):
            pwd.getpwnam("obgw")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--sanitized", default="OFF")
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    SANITIZED = args.sanitized.upper() in ("ON", "1", "TRUE", "YES")
    program = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    result = program.result
    if result.wasSuccessful() and result.skipped and len(result.skipped) >= result.testsRun:
        print("skipped: " + result.skipped[0][1])
        sys.exit(77)  # ctest's SKIP_RETURN_CODE: shown as skipped, not passed
    sys.exit(0 if result.wasSuccessful() else 1)
