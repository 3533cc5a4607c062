#!/usr/bin/env python3
"""The self-update from end to end, on loopback only.

The installed application (version 1.0.0.1) is a copy of the test build in a temporary
directory, with its own configuration, cache and data directories. A release of version
1.0.0.2 is the same bundle with its Info.plist version raised, packaged and signed by the
release tool with the build's development key, and served by an HTTP server on a loopback
address. The application runs on Qt's offscreen platform. Each wait below has a generous
deadline only so that a broken build ends the test instead of hanging it; nothing is timed.
"""

import argparse
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
RUNNING = "1.0.0.1"
NEXT = "1.0.0.2"
DEADLINE = 60


def set_plist_version(bundle, short, build):
    path = os.path.join(bundle, "Contents", "Info.plist")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"(<key>CFBundleShortVersionString</key>\s*<string>)[^<]*", r"\g<1>" + short, text)
    text = re.sub(r"(<key>CFBundleVersion</key>\s*<string>)[^<]*", r"\g<1>" + build, text)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def plist_version(bundle):
    with open(os.path.join(bundle, "Contents", "Info.plist"), encoding="utf-8") as f:
        text = f.read()
    short = re.search(r"<key>CFBundleShortVersionString</key>\s*<string>([^<]*)", text).group(1)
    build = re.search(r"<key>CFBundleVersion</key>\s*<string>([^<]*)", text).group(1)
    return short + "." + build


def version_now(bundle):
    """The bundle's version, or None while it is not there (between the two moves of a swap)."""
    try:
        return plist_version(bundle)
    except (OSError, AttributeError):
        return None


def read_settings(path):
    """The key-value store as the shell writes it (an INI file of the platform's settings)."""
    values = {}
    if not os.path.exists(path):
        return values
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" not in line or line.startswith("["):
                continue
            key, value = line.split("=", 1)
            if len(value) >= 2 and value.startswith('"') and value.endswith('"'):
                value = value[1:-1]
            value = re.sub(r'\\(.)', r'\1', value)
            values[key.strip()] = value
    return values


def wait_for(condition, what, log=None):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > deadline:
            detail = ""
            if log and os.path.exists(log):
                with open(log, encoding="utf-8", errors="replace") as f:
                    detail = "\n--- log ---\n" + f.read()[-4000:]
            raise AssertionError("gave up waiting for " + what + detail)
        time.sleep(0.05)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class World:
    """One machine: an installed application, its stores, a release directory and its server."""

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="skiv-update-e2e-")
        test.addCleanup(self.close)
        self.processes = []
        self.app = os.path.join(self.root, "apps", "Skiv.app")
        shutil.copytree(ARGS.app, self.app, symlinks=True)
        self.binary = os.path.join(self.app, "Contents", "MacOS", "skiv")
        self.www = os.path.join(self.root, "www")
        os.makedirs(self.www)
        home = os.path.join(self.root, "home")
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.env.update({
            "QT_QPA_PLATFORM": "offscreen",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-bus"),
            "MLESS_LOG_LEVEL": "debug",
            "NO_COLOR": "1",
        })
        for name in ("home", "config", "cache", "data", "run"):
            os.makedirs(os.path.join(self.root, name), mode=0o700, exist_ok=True)
        self.settings_path = os.path.join(self.root, "config", ARGS.bundle_id + ".conf")
        self.staging = os.path.join(self.root, "cache", ARGS.bundle_id, "desktop-update")
        self.residue = os.path.join(self.staging, NEXT)
        self.server = http.server.ThreadingHTTPServer(
            (ARGS.host, ARGS.port), lambda *a, **k: Quiet(*a, directory=self.www, **k))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.launches = 0

    @property
    def manifest_url(self):
        return "http://%s:%d/macos/latest.json" % (ARGS.host, ARGS.port)

    def release(self, version=NEXT, secret_key=None, edit=None):
        """Makes the release of `version` from a copy of the installed bundle; `edit` may change
        the copy before it is packaged."""
        source = os.path.join(self.root, "release-" + version, "Skiv.app")
        shutil.rmtree(os.path.dirname(source), ignore_errors=True)
        shutil.copytree(ARGS.app, source, symlinks=True)
        short, build = version.rsplit(".", 1)
        set_plist_version(source, short, build)
        # Without its debug information the archive is a third of the size, and every read and
        # signature check of it is quicker; the program is the same.
        if shutil.which("strip"):
            subprocess.run(["strip", "--strip-debug", os.path.join(source, "Contents", "MacOS", "skiv")], check=True)
        if edit:
            edit(source)
        subprocess.run([ARGS.release_tool, "release", "--app", source,
                        "--secret-key", secret_key or ARGS.secret_key,
                        "--base-url", "http://%s:%d" % (ARGS.host, ARGS.port), "--out", self.www],
                       check=True, stdout=subprocess.DEVNULL)
        return os.path.join(self.www, "macos", "arm64", "Skiv.app.zip")

    def launch(self, *args, binary=None):
        self.launches += 1
        log = os.path.join(self.root, "launch-%d.log" % self.launches)
        with open(log, "w") as err:
            process = subprocess.Popen([binary or self.binary, *args], env=self.env, cwd=self.root,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.processes.append(process)
        return process, log

    def settings(self):
        return read_settings(self.settings_path)

    def own_processes(self):
        """Processes running a binary under this world's directory: the ones the test started and
        the ones the application started (replace and cleanup launches)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            if exe.startswith(self.root + "/"):
                found.append(int(entry))
        return found

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
        for pid in self.own_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.root, ignore_errors=True)


def ended(pid):
    """Whether process `pid` has ended: gone, or every thread of it a zombie. A thread that ends
    first can take the process's executable link (what own_processes looks at) with it while
    other threads still hold the process's files, the application's single-instance socket
    among them; they are closed when its last thread ends."""
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return True
    for thread in threads:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, thread), encoding="utf-8", errors="replace") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if state not in ("Z", "X"):
            return False
    return True


def contains(log, text):
    def check():
        with open(log, encoding="utf-8", errors="replace") as f:
            return text in f.read()
    return check


def stop(process):
    process.terminate()
    process.wait(timeout=DEADLINE)


class UpdateEndToEnd(unittest.TestCase):
    def test_four_launches_install_the_release(self):
        w = World(self)
        w.release()

        # First launch: the release is found, checked and staged as pending; the app runs on.
        first, log = w.launch()
        wait_for(lambda: w.settings().get("skiv-update-pending-v1", "") != "", "the pending record", log)
        self.assertIsNone(first.poll(), "staging does not quit")
        stop(first)
        pending = w.settings()["skiv-update-pending-v1"]
        self.assertIn('"version":"%s"' % NEXT, pending)
        self.assertTrue(os.path.isfile(os.path.join(w.residue, "Skiv-%s.app.zip" % NEXT)))
        self.assertEqual(plist_version(os.path.join(w.residue, "unpacked", "skiv.app")), NEXT)
        self.assertEqual(plist_version(w.app), RUNNING)

        # Second launch: hands over to the staged release and quits by itself. The replace launch
        # swaps the bundle and starts the cleanup launch, which removes the staging directory and
        # runs on as the new version.
        second, log = w.launch()
        self.assertEqual(second.wait(timeout=DEADLINE), 0)
        wait_for(lambda: version_now(w.app) == NEXT, "the installed bundle to report " + NEXT, log)
        wait_for(lambda: not os.path.exists(w.residue), "the cleanup launch to remove the staging directory")
        wait_for(lambda: w.own_processes(), "the cleanup launch to run on")
        self.assertEqual(w.settings().get("skiv-update-pending-v1"), "")
        self.assertEqual(sorted(os.listdir(os.path.dirname(w.app))), ["Skiv.app"])
        running = w.own_processes()
        for pid in running:
            os.kill(pid, signal.SIGTERM)
        wait_for(lambda: all(ended(pid) for pid in running), "the cleanup launch to end")

        # The new version finds its own version in the manifest and does nothing more.
        third, log = w.launch()
        wait_for(contains(log, "fetch %s answered 200" % w.manifest_url), "the update check", log)
        stop(third)
        self.assertFalse(os.path.exists(w.residue))
        with open(log, encoding="utf-8") as f:
            self.assertNotIn("cacheDir", f.read())

    def test_a_release_that_fails_verification_is_not_staged(self):
        def tamper(archive):
            with open(archive, "r+b") as f:
                f.seek(os.path.getsize(archive) // 2)
                byte = f.read(1)
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte[0] ^ 0x01]))

        def other_key(w):
            key = os.path.join(w.root, "other.key")
            subprocess.run([ARGS.release_tool, "keygen", "--secret-key", key], check=True, stdout=subprocess.DEVNULL)
            return key

        for name in ("a tampered archive", "a signature by another key"):
            with self.subTest(name):
                w = World(self)
                if name == "a tampered archive":
                    tamper(w.release())
                else:
                    w.release(secret_key=other_key(w))
                archive = os.path.join(w.residue, "Skiv-%s.app.zip" % NEXT)
                process, log = w.launch()
                wait_for(contains(log, "downloaded " + archive), "the download", log)
                wait_for(lambda: not os.path.exists(archive), "the refused archive to be removed", log)
                stop(process)
                self.assertFalse(os.path.exists(os.path.join(w.residue, "unpacked")))
                self.assertEqual(w.settings().get("skiv-update-pending-v1", ""), "")
                w.close()

    def test_a_bundle_of_another_version_than_the_manifest_is_not_staged(self):
        w = World(self)
        w.release()
        manifest = os.path.join(w.www, "macos", "latest.json")
        with open(manifest, encoding="utf-8") as f:
            text = f.read().replace('"%s"' % NEXT, '"1.0.0.3"')
        with open(manifest, "w", encoding="utf-8") as f:
            f.write(text)
        process, log = w.launch()
        wait_for(contains(log, "capability desktopUpdateBundleVersion"), "the version check", log)
        stop(process)
        with open(log, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn("desktopUpdateRun", text)
        self.assertEqual(w.settings().get("skiv-update-pending-v1", ""), "")

    def test_a_release_that_fails_its_health_check_is_never_tried_again(self):
        def broken(bundle):
            binary = os.path.join(bundle, "Contents", "MacOS", "skiv")
            os.remove(binary)
            with open(binary, "w") as f:
                f.write("#!/bin/sh\nexit 1\n")
            os.chmod(binary, 0o755)

        w = World(self)
        w.release(edit=broken)
        process, log = w.launch()
        wait_for(lambda: NEXT in w.settings().get("skiv-update-unhealthy-v1", ""), "the unhealthy list", log)
        wait_for(lambda: not os.path.exists(w.residue), "the staging directory to be removed", log)
        stop(process)
        self.assertEqual(w.settings().get("skiv-update-pending-v1", ""), "")

        again, log = w.launch()
        wait_for(contains(log, "fetch %s answered 200" % w.manifest_url), "the update check", log)
        stop(again)
        with open(log, encoding="utf-8") as f:
            self.assertNotIn("download", f.read())
        self.assertFalse(os.path.exists(w.residue))

    def test_replace_and_cleanup_launches_that_cannot_finish_continue_as_normal_launches(self):
        w = World(self)
        w.release(version=RUNNING)  # nothing newer: the update check that follows finds nothing
        os.makedirs(w.residue)
        archive = os.path.join(w.residue, "Skiv-%s.app.zip" % NEXT)
        shutil.copy(os.path.join(w.www, "macos", "arm64", "Skiv.app.zip"), archive)
        signature = "A" * 86  # well-formed, but not the archive's

        for args in (["--desktop-update-replace", "999999", w.app, w.residue, archive, signature],
                     ["--desktop-update-cleanup"]):
            with self.subTest(args[0]):
                process, log = w.launch(*args)
                wait_for(contains(log, "fetch %s answered 200" % w.manifest_url), "the update check", log)
                self.assertIsNone(process.poll(), "the launch goes on")
                stop(process)
                self.assertEqual(plist_version(w.app), RUNNING)
                self.assertTrue(os.path.exists(archive), "the staging directory stays")
                self.assertFalse(os.path.exists(os.path.join(w.residue, "verified", "skiv.app")))
                self.assertEqual(sorted(os.listdir(os.path.dirname(w.app))), ["Skiv.app"])
        self.assertEqual(w.settings().get("skiv-update-replace-failed-v1"), '["%s"]' % NEXT)


class ReleaseTool(unittest.TestCase):
    def test_keygen_writes_the_secret_key_only_outside_a_repository_and_only_for_its_owner(self):
        root = tempfile.mkdtemp(prefix="skiv-release-keys-")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "checkout", ".git"))
        inside = os.path.join(root, "checkout", "keys", "update.key")
        os.makedirs(os.path.dirname(inside))
        refused = subprocess.run([ARGS.release_tool, "keygen", "--secret-key", inside],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertNotEqual(refused.returncode, 0)
        self.assertFalse(os.path.exists(inside))

        outside = os.path.join(root, "update.key")
        made = subprocess.run([ARGS.release_tool, "keygen", "--secret-key", outside, "--public-key", outside + ".pub"],
                              stdout=subprocess.PIPE, check=True, text=True)
        public = made.stdout.strip()
        self.assertRegex(public, r"^[A-Za-z0-9+/]{43}=$")
        self.assertEqual(os.stat(outside).st_mode & 0o777, 0o600)
        with open(outside + ".pub") as f:
            self.assertEqual(f.read().strip(), public)
        with open(outside) as f:
            self.assertNotIn(f.read().strip(), made.stdout, "the secret key is never printed")
        again = subprocess.run([ARGS.release_tool, "keygen", "--secret-key", outside],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertNotEqual(again.returncode, 0, "an existing key is never overwritten")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--app", "--release-tool", "--secret-key", "--host", "--bundle-id"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port", type=int, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
