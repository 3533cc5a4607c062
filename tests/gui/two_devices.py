#!/usr/bin/python3
"""Two Skiv devices used the way a person uses them: two real application processes, each on
its own virtual display with its own profile (HOME and XDG directories), D-Bus session,
unlocked keyring and accessibility bus, a real skiv-matchmaker on loopback, and QUIC between
the two. Every step presses buttons and fills prompts and file panels through AT-SPI (one
atspi_agent.py per device) and then waits for what the screens show; a step that does not
show what it should within STEP_TIMEOUT fails and prints both devices' logs and screens.
Screenshots of both displays after each step go to the artifacts directory.

The application carries its matchmaker URL from the build; this test starts the matchmaker at
exactly that loopback address. To own that port whatever else runs on the machine, the test
re-runs itself in private network and process namespaces (unshare) when it can: the loopback
interface is its own, and every process it starts ends with it. Without namespaces it runs in
place, needs the port free, and ends what it started from its own bookkeeping.
"""
import argparse
import fcntl
import filecmp
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

STEP_TIMEOUT = 60.0   # seconds a step may take before it fails (only reached on a fault)
POLL = 0.1            # seconds between two looks at a screen while waiting on it
NAMESPACE_MARK = "SKIV_GUI_TEST_NAMESPACE"
HERE = os.path.dirname(os.path.abspath(__file__))

# Test passphrases of a throwaway group; never printed.
PASSPHRASE = "correct horse battery staple"
NEW_PASSPHRASE = "a brand new passphrase for epoch two"
KEYRING_PASSWORD = "throwaway keyring"

TEXT_ROLES = {"text", "password-text", "entry"}
# A removed device shows today the matchmaker's refusal of its presence read; a plainer text
# naming the removal is accepted as well.
REMOVED = re.compile(r"The matchmaker refused the request \(403\)|removed", re.IGNORECASE)


class StepFailed(Exception):
    pass


# ----------------------------------------------------------------------------------------------
# Processes

class Processes:
    """Every process the test starts, each in its own process group, ended in reverse order."""

    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, start_new_session=True, **kwargs)
        self.started.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.started):
            self.stop(process)
        self.started.clear()

    @staticmethod
    def stop(process):
        if process.poll() is not None:
            return
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()


def session_call(address, name, path, interface, method, args=None, reply=None):
    """One D-Bus method call on the bus at `address`, answered as a Python value."""
    from gi.repository import Gio, GLib
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    try:
        result = bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                               Gio.DBusCallFlags.NONE, 20000, None)
        return result.unpack()[0] if result is not None and result.n_children() else None
    finally:
        bus.close_sync(None)


def wait_until(check, what, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise StepFailed(f"timed out waiting for {what}")
        time.sleep(POLL)


# ----------------------------------------------------------------------------------------------
# One device: display, session bus, keyring, accessibility bus, application, agent

class Device:
    def __init__(self, name, root, app, processes):
        self.name = name
        self.root = os.path.join(root, name)
        self.app_path = app
        self.processes = processes
        self.app = None
        self.agent = None
        self.display = None
        self.last_nodes = []
        home = os.path.join(self.root, "home")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "LANG": "C.UTF-8",
        }
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[key], mode=0o700, exist_ok=True)
        self.logs = {part: os.path.join(self.root, part + ".log") for part in ("xvfb", "dbus", "keyring", "app", "agent")}

    def log(self, part):
        return open(self.logs[part], "ab")

    def start(self):
        # A virtual display that keeps the accessibility bus address on its root window.
        read_end, write_end = os.pipe()
        self.processes.start(["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
                              "-screen", "0", "1280x800x24"],
                             pass_fds=(write_end,), stdout=self.log("xvfb"), stderr=subprocess.STDOUT)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise StepFailed(f"{self.name}: Xvfb did not start (see {self.logs['xvfb']})")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display

        # The device's own session bus; services it activates (the accessibility bus launcher)
        # inherit this environment, the display included.
        bus = self.processes.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                   env=self.env, stdout=subprocess.PIPE, stderr=self.log("dbus"))
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise StepFailed(f"{self.name}: the session bus did not start (see {self.logs['dbus']})")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

        # A private keyring, unlocked, serving the Secret Service on that bus.
        keyring = self.processes.start(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                       env=self.env, stdin=subprocess.PIPE, stdout=self.log("keyring"),
                                       stderr=subprocess.STDOUT)
        keyring.stdin.write(KEYRING_PASSWORD.encode())
        keyring.stdin.close()
        wait_until(lambda: session_call(address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "NameHasOwner",
                                        _variant("(s)", ("org.freedesktop.secrets",)), "(b)"),
                   f"{self.name}: the keyring on the session bus")

        # The application joins the accessibility bus only once the session answers where it is.
        a11y = session_call(address, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, "(s)")
        app_env = dict(self.env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.app = self.processes.start([self.app_path], env=app_env, stdout=self.log("app"), stderr=subprocess.STDOUT)
        self.agent = self.processes.start(["/usr/bin/python3", os.path.join(HERE, "atspi_agent.py")],
                                          env=dict(self.env, AT_SPI_BUS_ADDRESS=a11y),
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log("agent"))

    # -- talking to the agent ---------------------------------------------------------------

    def ask(self, request):
        self.agent.stdin.write((json.dumps(request) + "\n").encode())
        self.agent.stdin.flush()
        ready, _, _ = select.select([self.agent.stdout], [], [], STEP_TIMEOUT)
        line = self.agent.stdout.readline() if ready else b""
        if not line:
            raise StepFailed(f"{self.name}: the accessibility agent did not answer (see {self.logs['agent']})")
        return json.loads(line)

    def nodes(self):
        if self.app.poll() is not None:
            raise StepFailed(f"{self.name}: the application exited with status {self.app.returncode}")
        answer = self.ask({"op": "snapshot"})
        self.last_nodes = answer.get("nodes", []) if answer["ok"] else []
        return self.last_nodes

    def texts(self):
        return [node["name"] for node in self.nodes()]

    # -- waiting on the screen --------------------------------------------------------------

    def wait_for(self, *texts):
        """Waits until every text is shown (as a label's or a button's name)."""
        wait_until(lambda: all(t in self.texts() for t in texts), f"{self.name} to show {list(texts)}")

    def wait_match(self, pattern):
        """Waits until a shown text matches `pattern` and answers its match."""
        def look():
            for text in self.texts():
                found = pattern.search(text)
                if found:
                    return found
            return None
        return wait_until(look, f"{self.name} to show a text matching {pattern.pattern!r}")

    def wait_gone(self, predicate, what):
        wait_until(lambda: not any(predicate(t) for t in self.texts()), f"{self.name} to stop showing {what}")

    # -- acting -----------------------------------------------------------------------------

    def press(self, name, window=None, index=0):
        """Presses a button as soon as it is on the screen."""
        wait_until(lambda: self.ask({"op": "press", "name": name, "window": window, "index": index})["ok"],
                   f"{self.name} to offer the button {name!r}")

    def answer_prompt(self, title, message, text):
        """Fills the prompt titled `title` that shows `message` and continues."""
        def shown():
            nodes = self.nodes()
            return (any(n["window"] == title and n["name"] == message for n in nodes)
                    and any(n["window"] == title and n["role"] in TEXT_ROLES for n in nodes))
        wait_until(shown, f"{self.name} to ask {title!r}: {message!r}")
        answer = self.ask({"op": "fill", "window": title, "text": text})
        if not answer["ok"]:
            raise StepFailed(f"{self.name}: {answer['error']}")
        self.press("Continue", window=title)

    def choose_file(self, path, button):
        """Types a full path into the open file panel's "File name:" field and accepts it."""
        def panel():
            for node in self.nodes():
                if node["role"] in TEXT_ROLES and node["name"] == "File name:":
                    return (node["window"],)
            return None
        window = wait_until(panel, f"{self.name} to show a file panel")[0] or None
        answer = self.ask({"op": "fill", "window": window, "field": "File name:", "text": path})
        if not answer["ok"]:
            raise StepFailed(f"{self.name}: {answer['error']}")
        self.press(button, window=window)

    def screenshot(self, path):
        if self.display:
            subprocess.run(["/usr/bin/import", "-display", self.display, "-window", "root", path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=30)

    def report(self):
        lines = [f"==== device {self.name} ({self.display}): last screen"]
        lines += [f"  [{n['role']}] {n['name']!r}" + (f" in {n['window']!r}" if n["window"] else "")
                  for n in self.last_nodes]
        for part in ("app", "keyring", "agent"):
            lines.append(f"==== device {self.name}: {part} log")
            try:
                with open(self.logs[part], errors="replace") as log:
                    lines += log.read().splitlines()[-200:]
            except OSError:
                lines.append("  (none)")
        return "\n".join(lines)


def _variant(signature, value):
    from gi.repository import GLib
    return GLib.Variant(signature, value)


# ----------------------------------------------------------------------------------------------
# The scenario

def file_row(name, size_text, status="Ready"):
    return f"{name} \u00b7 {size_text} \u00b7 {status}"


def scenario(a, b, work, step):
    sample = os.path.join(work, "sample.bin")
    with open(sample, "wb") as out:
        out.write(os.urandom(150 * 1024))
    size_text = "150.0 KB"

    with step("both devices show the welcome screen"):
        for device in (a, b):
            device.wait_for("Create a private group, or join one with its id.", "Create group", "Join group")

    with step("A creates a group"):
        a.press("Create group")
        a.answer_prompt("Create a group", "Choose a passphrase of at least 12 characters. It derives the group "
                        "keys and never leaves this device.", PASSPHRASE)
        a.wait_for("The group is ready.")
        group_id = a.wait_match(re.compile(r"^Group ([A-Za-z0-9_-]{22})$")).group(1)

    with step("B joins with the id shown on A"):
        b.press("Join group")
        b.answer_prompt("Join a group", "Enter the group id you were given.", group_id)
        b.answer_prompt("Join a group", "Enter the group passphrase, at least 12 characters. It never leaves "
                        "this device.", PASSPHRASE)
        b.wait_for("Joined the group.", "Group " + group_id)

    with step("A imports a file and B lists it as ready"):
        a.press("Import files")
        a.choose_file(sample, "Import")
        a.wait_for("Imported 1 file(s).", file_row("sample.bin", size_text))
        b.wait_for(file_row("sample.bin", size_text))

    with step("B downloads the file and the bytes are equal"):
        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads)
        saved = os.path.join(downloads, "sample-from-a.bin")
        b.press("Download")
        b.choose_file(saved, "Save")
        b.wait_for("Downloaded sample.bin.")
        if not filecmp.cmp(sample, saved, shallow=False):
            raise StepFailed("the downloaded file differs from the imported one")

    with step("B renames the file and A shows the new name"):
        b.press("Details")
        b.press("Rename")
        b.answer_prompt("Rename the file", "Enter a new name for the file.", "renamed.bin")
        b.wait_for("Renamed to renamed.bin.", file_row("renamed.bin", size_text))
        a.wait_for(file_row("renamed.bin", size_text))

    with step("A deletes the file and B's list drops it"):
        a.press("Details")
        a.press("Delete")
        a.wait_for("Deleted renamed.bin.", "Files (0)")
        b.wait_for("Files (0)")
        b.wait_gone(lambda t: t.startswith("renamed.bin"), "the deleted file")

    with step("A changes the passphrase and B unlocks the new one"):
        a.press("Change passphrase")
        a.answer_prompt("Change the passphrase", "Choose a new passphrase of at least 12 characters. Every file "
                        "key is re-wrapped at the new epoch.", NEW_PASSPHRASE)
        a.answer_prompt("Change the passphrase", "Repeat the new passphrase.", NEW_PASSPHRASE)
        a.wait_for("The passphrase changed. The group is at a new epoch.", "Epoch 2")
        b.press("Unlock new passphrase")
        b.answer_prompt("Unlock the new passphrase", "Enter the new group passphrase, at least 12 characters.",
                        NEW_PASSPHRASE)
        b.wait_for("The new passphrase is stored.", "Epoch 2")

    with step("A removes B and B shows it was removed"):
        a.wait_for("Members (2)")
        a.press("Remove")
        a.answer_prompt("Remove a device", "This resets the group id. Enter the group passphrase to keep the "
                        "files.", NEW_PASSPHRASE)
        a.wait_for("The device is removed and the group id changed.", "Members (1)")
        a.wait_gone(lambda t: t == "Group " + group_id, "the old group id")
        print(f"  B shows: {b.wait_match(REMOVED).string}", flush=True)

    with step("both quit with the quit button"):
        for device in (a, b):
            device.press("Quit Skiv")
        for device in (a, b):
            status = wait_until(lambda: device.app.poll() is not None and (device.app.returncode,),
                                f"{device.name} to quit")[0]
            if status != 0:
                raise StepFailed(f"{device.name} quit with status {status}")


# ----------------------------------------------------------------------------------------------
# Set-up: namespaces, matchmaker, devices, reporting

def enter_namespaces():
    """Runs this script again in its own user, network and process namespaces when the machine
    allows it and exits with its status; answers whether it runs inside them (True) or without
    them (False)."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        bring_loopback_up()
        return True
    probe = subprocess.run(["unshare", "-rn", "--pid", "--fork", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) if shutil.which("unshare") else None
    if probe is None or probe.returncode != 0:
        print("gui test: no private namespaces here; running on the machine's own loopback", flush=True)
        return False
    # unshare ignores SIGTERM and SIGINT while it waits; killing it kills the namespace's first
    # process (--kill-child), and with it every process inside.
    inner = subprocess.Popen(["unshare", "-rn", "--pid", "--fork", "--kill-child", sys.executable, *sys.argv],
                             env=dict(os.environ, **{NAMESPACE_MARK: "1"}))
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: inner.kill())
    sys.exit(inner.wait())


def bring_loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, request)[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


def port_answers(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True, help="the Skiv executable")
    parser.add_argument("--matchmaker", required=True, help="the skiv-matchmaker executable")
    parser.add_argument("--url", required=True, help="the matchmaker URL the application was built with")
    parser.add_argument("--artifacts", required=True, help="directory for the screenshots of each step")
    args = parser.parse_args()

    found = re.fullmatch(r"http://(127\.0\.0\.1|localhost):(\d+)", args.url)
    if not found:
        print(f"gui test: the build's matchmaker {args.url!r} is not a loopback address; nothing to test")
        return 1
    port = int(found.group(2))

    in_namespace = enter_namespaces()
    if not in_namespace and port_answers(port):
        print(f"gui test: something already listens on 127.0.0.1:{port}; stop it or run where namespaces work")
        return 1

    shutil.rmtree(args.artifacts, ignore_errors=True)
    os.makedirs(args.artifacts)
    work = tempfile.mkdtemp(prefix="skiv-gui-")
    processes = Processes()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    devices = []
    matchmaker_log = os.path.join(work, "matchmaker.log")
    counter = [0]

    class step:
        def __init__(self, title):
            self.title = title

        def __enter__(self):
            counter[0] += 1
            self.started = time.monotonic()
            print(f"step {counter[0]}: {self.title}", flush=True)

        def __exit__(self, kind, error, trace):
            slug = re.sub(r"[^a-z0-9]+", "-", self.title.lower()).strip("-")
            for device in devices:
                device.screenshot(os.path.join(args.artifacts, f"{counter[0]:02d}-{slug}-{device.name}.png"))
            if kind is None:
                print(f"  done in {time.monotonic() - self.started:.1f} s", flush=True)
            return False

    status = 1
    try:
        mm_data = os.path.join(work, "matchmaker")
        with open(matchmaker_log, "ab") as log:
            matchmaker = processes.start([args.matchmaker, "--data", mm_data, "--listen", "127.0.0.1",
                                          "--port", str(port)], stdout=log, stderr=subprocess.STDOUT)
        wait_until(lambda: matchmaker.poll() is not None or port_answers(port), "the matchmaker to listen")
        if matchmaker.poll() is not None:
            raise StepFailed(f"the matchmaker exited with status {matchmaker.returncode}")
        for name in ("A", "B"):
            devices.append(Device(name, work, args.app, processes))
        for device in devices:
            device.start()
        scenario(devices[0], devices[1], work, step)
        print("gui test: passed", flush=True)
        status = 0
    except StepFailed as failure:
        print(f"gui test: FAILED: {failure}", flush=True)
        for device in devices:
            print(device.report(), flush=True)
        print("==== matchmaker log", flush=True)
        try:
            with open(matchmaker_log, errors="replace") as log:
                print("\n".join(log.read().splitlines()[-100:]), flush=True)
        except OSError:
            pass
        print(f"gui test: screenshots in {args.artifacts}", flush=True)
    finally:
        processes.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
