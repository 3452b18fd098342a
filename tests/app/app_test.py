"""End-to-end checks of the pellinor executable's start-up."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request
import zlib

BIN = os.environ["PELLINOR_BIN"]
BUILD = os.environ["PELLINOR_BUILD"]


def fnv1a32(text):
    h = 2166136261
    for b in text.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


class Env:
    """Private HOME and XDG folders, helpers pointed at the build."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="pellinor-app-")
        self.vars = dict(os.environ)
        for key in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.vars.pop(key, None)
        for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_STATE_HOME", "state"),
                          ("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "run"),
                          ("XDG_DOCUMENTS_DIR", "docs")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700)
            self.vars[name] = path
        self.vars["PELLINOR_PN_SCREEN"] = os.path.join(BUILD, "standins", "pn-screen")
        self.vars["PELLINOR_PN_AUDIO"] = os.path.join(BUILD, "standins", "pn-audio")
        self.vars["PELLINOR_PN_TEXT"] = os.path.join(BUILD, "standins", "pn-text")
        self.vars["PELLINOR_PN_VISION"] = os.path.join(BUILD, "helpers", "pn-vision", "pn-vision")
        self.vars["PELLINOR_PN_LLM"] = os.path.join(BUILD, "helpers", "pn-llm", "pn-llm")

    def accept_terms(self):
        folder = os.path.join(self.vars["XDG_CONFIG_HOME"], "Pellinor")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "settings.json"), "w") as f:
            json.dump({"acceptedTermsVersion": 2, "onboardedVersion": 1}, f)

    def log_path(self):
        return os.path.join(self.vars["XDG_STATE_HOME"], "Pellinor", "Pellinor.log")

    def log(self):
        try:
            return open(self.log_path()).read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Served:
    """A headless pellinor, its URL read from its first line of output."""

    def __init__(self, env):
        self.proc = subprocess.Popen([BIN], env=env.vars, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"(http://127\.0\.0\.1:(\d+))/\?token=([0-9a-f]+)", line)
        if not m:
            self.proc.kill()
            raise AssertionError("no address printed: %r %r" % (line, self.proc.stderr.read()))
        self.base, self.token = m.group(1), m.group(3)

    def call(self, type_, method, *args):
        body = json.dumps({"id": fnv1a32(f"pellinor/services.{type_}.{method}"), "args": list(args)}).encode()
        req = urllib.request.Request(self.base + "/bridge", data=body, method="POST",
                                     headers={"Authorization": "Bearer " + self.token,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as res:
            return json.loads(res.read() or b"null")

    def get(self, path, token=True):
        headers = {"Authorization": "Bearer " + self.token} if token else {}
        req = urllib.request.Request(self.base + path, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=30) as res:
                return res.status, res.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=60)


class StartUp(unittest.TestCase):
    def setUp(self):
        self.env = Env()

    def tearDown(self):
        self.env.cleanup()

    def test_other_modes_write_no_startup_line(self):
        for args, status in ((["summarise"], 2), (["mcp", "--no-such-flag"], 2)):
            done = subprocess.run([BIN] + args, env=self.env.vars, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, status, (args, done.stderr))
            self.assertNotIn("--- startup", self.env.log())

    def test_missing_vision_helper_stops_startup(self):
        self.env.vars["PELLINOR_PN_VISION"] = os.path.join(self.env.root, "nowhere", "pn-vision")
        done = subprocess.run([BIN], env=self.env.vars, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d pn-vision helper: ")
        self.assertEqual(done.stdout, "")

    def test_serves_the_page_locked_to_its_secret_and_stops_on_sigterm(self):
        self.env.accept_terms()
        served = Served(self.env)
        try:
            status, page = served.get("/")
            self.assertEqual(status, 200)
            self.assertIn(b'<div id="app">', page)
            self.assertEqual(served.get("/", token=False)[0], 403)
            self.assertTrue(served.call("TermsService", "TermsState")["accepted"])
            # A second start of the same user refuses instead of sharing the vault.
            second = subprocess.run([BIN], env=self.env.vars, capture_output=True, text=True, timeout=60)
            self.assertEqual(second.returncode, 1)
            self.assertIn("already running", second.stderr)
        finally:
            self.assertEqual(served.stop(), 0)
        log = self.env.log()
        self.assertRegex(log, r"--- startup vdev pid=\d+ Linux \S+ \S+ exe=")
        self.assertIn("helpers: pn-screen=", log)

    def test_no_vault_is_served_or_written_before_the_terms_are_accepted(self):
        vault = os.path.join(self.env.root, "vault")
        os.makedirs(vault)
        with open(os.path.join(vault, "Note.md"), "w") as f:
            f.write("private")
        folder = os.path.join(self.env.vars["XDG_CONFIG_HOME"], "Pellinor")
        os.makedirs(folder)
        with open(os.path.join(folder, "prefs.json"), "w") as f:
            json.dump({"lastVault": vault, "lastNote": "Note.md"}, f)
        with open(os.path.join(folder, "settings.json"), "w") as f:
            json.dump({"acceptedTermsVersion": 1}, f)
        served = Served(self.env)
        try:
            for method, args in (("ListNotes", ()), ("ReadNote", ("Note.md",)),
                                 ("SaveNote", ("Note.md", "overwritten", "")), ("OpenInitialNote", ())):
                with self.assertRaises(urllib.error.HTTPError, msg=method) as refused:
                    served.call("VaultService", method, *args)
                self.assertEqual(refused.exception.code, 422, method)
                self.assertEqual(refused.exception.read(), b"no vault is open", method)
            self.assertEqual(os.listdir(vault), ["Note.md"])
            # Accepting opens the remembered vault at once.
            served.call("TermsService", "AcceptTerms")
            self.assertEqual(served.call("VaultService", "OpenInitialNote")["body"], "private")
            self.assertTrue(os.path.exists(os.path.join(vault, ".pellinor", "index.sqlite")))
        finally:
            self.assertEqual(served.stop(), 0)

    def test_quitting_clears_the_session_file(self):
        self.env.accept_terms()
        vault = os.path.join(self.env.vars["XDG_DOCUMENTS_DIR"], "Pellinor")
        session = os.path.join(vault, ".pellinor", "session.json")
        served = Served(self.env)
        try:
            wait_for(lambda: os.path.exists(session) or served.proc.poll() is not None, "the session file")
            with open(session) as f:
                self.assertEqual(json.load(f)["pid"], served.proc.pid)
        finally:
            self.assertEqual(served.stop(), 0)
        self.assertFalse(os.path.exists(session))
        self.assertTrue(os.path.isdir(os.path.join(vault, ".pellinor")))


@unittest.skipUnless(shutil.which("xvfb-run"), "xvfb-run is not installed")
class Window(unittest.TestCase):
    def test_window_loads_the_page_under_xvfb(self):
        env = Env()
        try:
            env.accept_terms()
            artifacts = os.path.join(BUILD, "artifacts")
            os.makedirs(artifacts, exist_ok=True)
            shot = os.path.join(artifacts, "window.png")
            if os.path.exists(shot):
                os.remove(shot)
            env.vars["PELLINOR_SNAPSHOT"] = shot
            done = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", BIN], env=env.vars,
                                  capture_output=True, text=True, timeout=240)
            self.assertEqual(done.returncode, 0, done.stderr[-2000:])
            with open(shot, "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
            width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
            self.assertGreaterEqual(width, 940)
            self.assertGreaterEqual(height, 560)
            # The window quits through the same shutdown: the vault it opened keeps no session file.
            state = os.path.join(env.vars["XDG_DOCUMENTS_DIR"], "Pellinor", ".pellinor")
            self.assertTrue(os.path.isdir(state))
            self.assertFalse(os.path.exists(os.path.join(state, "session.json")))
        finally:
            env.cleanup()


def within(seconds, check):
    """Whether check() becomes true within seconds (a limit, not a timing)."""
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def wait_for(check, what, timeout=120):
    """Polls check() until it is true; fails after timeout (a limit, not a timing)."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.1)


def read_line_from(fd):
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(fd, 256)
        if not chunk:
            break
        data += chunk
    os.close(fd)
    return data.decode().strip()


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("dbus-daemon") and shutil.which("dbus-send"),
                     "Xvfb or D-Bus is not installed")
class OneWindow(unittest.TestCase):
    """A second start on the same desktop raises the first window and leaves."""

    def setUp(self):
        self.env = Env()
        self.env.accept_terms()
        self.procs = []
        r, w = os.pipe()
        self.procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                            "-nolisten", "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL))
        os.close(w)
        self.env.vars["DISPLAY"] = ":" + read_line_from(r)
        r, w = os.pipe()
        self.procs.append(subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % w],
                                           pass_fds=(w,), env=self.env.vars))
        os.close(w)
        self.env.vars["DBUS_SESSION_BUS_ADDRESS"] = read_line_from(r)

    def tearDown(self):
        for p in reversed(self.procs):
            p.kill()
            p.wait()
        self.env.cleanup()

    def registered(self):
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.pellinor.Pellinor"], env=self.env.vars, capture_output=True, text=True)
        return "boolean true" in out.stdout

    def test_second_start_raises_the_first_window(self):
        first = subprocess.Popen([BIN], env=self.env.vars, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True)
        try:
            wait_for(lambda: self.registered() or first.poll() is not None, "the window's registration")
            self.assertIsNone(first.poll(), first.stderr.read() if first.poll() is not None else "")
            second = subprocess.run([BIN], env=self.env.vars, capture_output=True, text=True, timeout=60)
            self.assertEqual(second.returncode, 0, second.stderr)
            wait_for(lambda: "another start raised the window" in self.env.log(), "the first window to be raised")
        finally:
            first.send_signal(signal.SIGTERM)
            self.assertEqual(first.wait(timeout=60), 0)


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("dbus-daemon") and shutil.which("gdbus")
                     and shutil.which("xdotool"), "Xvfb, D-Bus, gdbus or xdotool is not installed")
class Menus(unittest.TestCase):
    """The real window's Help menu, as the desktop sees it, and a note's context menu opened by a right-click."""

    setUp = OneWindow.setUp
    tearDown = OneWindow.tearDown
    registered = OneWindow.registered

    def gdbus(self, path, method, *args):
        done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.pellinor.Pellinor", "--object-path",
                               path, "--method", method, *args], env=self.env.vars, capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env.vars, capture_output=True, text=True, timeout=30)

    def main_window(self):
        """The main window's X id; a search can fail outright while other windows come and go, so it is retried."""
        found = []

        def search():
            found[:] = self.xdotool("search", "--name", "^Pellinor$").stdout.split()
            return bool(found)

        wait_for(search, "the main window on the display")
        return found[0]

    def test_help_menu_and_a_notes_context_menu(self):
        vault = os.path.join(self.env.vars["XDG_DOCUMENTS_DIR"], "Pellinor")
        os.makedirs(vault)
        with open(os.path.join(vault, "Alpha.md"), "w") as f:
            f.write("# Alpha\n")
        app = subprocess.Popen([BIN], env=self.env.vars, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
        try:
            wait_for(lambda: self.registered() or app.poll() is not None, "the window's registration")
            self.assertIsNone(app.poll())

            # The menu bar the window exports: the standard menus, then Help with its items in order.
            # The window sets its menu bar once it is made, a moment after the registration.
            def menubar():
                done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.pellinor.Pellinor",
                                       "--object-path", "/org/pellinor/Pellinor/menus/menubar", "--method",
                                       "org.gtk.Menus.Start", "[%s]" % ",".join(str(i) for i in range(64))],
                                      env=self.env.vars, capture_output=True, text=True, timeout=30)
                return done.stdout if done.returncode == 0 and "Help" in done.stdout else None
            wait_for(lambda: menubar() is not None, "the menu bar")
            menus = menubar()
            labels = re.findall(r"'label': <'([^']*)'>", menus)
            for top in ("Pellinor", "Edit", "View", "Window", "Help"):
                self.assertIn(top, labels)
            help_items = ["Check for Updates…", "Connect an AI Assistant…", "Release Channel…", "Summary Model…",
                          "Diagnostics…", "Contact Support…", "Send Feedback…", "Privacy…", "Acknowledgements…",
                          "Terms of Use…", "Reset Setup State… (Testing)"]
            at = [labels.index(label) for label in help_items]
            self.assertEqual(at, sorted(at))
            item = re.search(r"\{[^{}]*'label': <'Diagnostics…'>[^{}]*\}", menus).group(0)
            action = re.search(r"'app\.(menu\d+)'", item).group(1)
            self.gdbus("/org/pellinor/Pellinor", "org.gtk.Actions.Activate", action, "[]", "{}")
            wait_for(lambda: 'shell: menu item "Diagnostics…" chosen' in self.env.log(), "the Help item")

            # A right-click on the note's row in the page opens the note menu; its third item renames.
            window = self.main_window()

            # On a busy machine the popup can take the keyboard after the keys were sent, or a
            # second click can close it: each try opens the menu once, keys it, and closes it.
            opened = "shell: context menu note-menu opened"
            chosen = 'shell: menu item "Rename…" chosen'

            def rename_through_the_menu():
                before = self.env.log().count(opened)
                self.xdotool("mousemove", "--window", window, "95", "110", "click", "3")
                if not within(10, lambda: self.env.log().count(opened) > before):
                    return False
                time.sleep(0.5)
                self.xdotool("key", "Down", "Down", "Down", "Return")
                if within(10, lambda: chosen in self.env.log()):
                    return True
                self.xdotool("key", "Escape")
                return False
            wait_for(rename_through_the_menu, "the Rename item of the note's context menu")

            # Check for Updates opens the shell's own update window (this build does not update itself).
            item = re.search(r"\{[^{}]*'label': <'Check for Updates…'>[^{}]*\}", menus).group(0)
            action = re.search(r"'app\.(menu\d+)'", item).group(1)
            self.gdbus("/org/pellinor/Pellinor", "org.gtk.Actions.Activate", action, "[]", "{}")
            wait_for(lambda: re.search(r"shell: update window (off|checking)", self.env.log()), "the update window")
            wait_for(lambda: self.xdotool("search", "--name", "^Software Update$").stdout.strip(),
                     "the update window on the display")
        finally:
            app.send_signal(signal.SIGTERM)
            self.assertEqual(app.wait(timeout=60), 0)
            app.stderr.close()

    def test_the_reels_context_menus(self):
        """The strip asks for its menus through the page's style properties: a frame's on a cell, the note's beside."""
        vault = os.path.join(self.env.vars["XDG_DOCUMENTS_DIR"], "Pellinor")
        reel = os.path.join(vault, "Alpha.assets", "reel")
        os.makedirs(reel)
        with open(os.path.join(vault, "Alpha.md"), "w") as f:
            f.write("# Alpha\n")
        row = b"\x00" + b"\x2a\x6f\xb0" * 64
        ihdr = (64).to_bytes(4, "big") + (40).to_bytes(4, "big") + bytes([8, 2, 0, 0, 0])

        def chunk(kind, data):
            crc = zlib.crc32(kind + data).to_bytes(4, "big")
            return len(data).to_bytes(4, "big") + kind + data + crc
        picture = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(row * 40))
                   + chunk(b"IEND", b""))
        with open(os.path.join(self.env.vars["XDG_CONFIG_HOME"], "Pellinor", "prefs.json"), "w") as f:
            json.dump({"lastVault": vault, "lastNote": "Alpha.md"}, f)
        for stamp in ("2026-12-17-100000", "2026-12-17-100100"):
            with open(os.path.join(reel, stamp + ".png"), "wb") as f:
                f.write(picture)
        app = subprocess.Popen([BIN], env=self.env.vars, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
        try:
            wait_for(lambda: self.registered() or app.poll() is not None, "the window's registration")
            self.assertIsNone(app.poll())
            window = self.main_window()

            # The cells sit in the strip's lowest row, above the footer: try upwards from the window's foot.
            def right_click_at(y):
                self.xdotool("mousemove", "--window", window, "300", str(y), "click", "3")
                time.sleep(0.5)
                if "shell: context menu reel-frame-menu opened" in self.env.log():
                    return True
                self.xdotool("key", "Escape")
                return False

            def a_cell():
                return any(right_click_at(y) for y in range(600, 420, -12))
            wait_for(a_cell, "a frame's context menu")
            self.xdotool("key", "Down", "Down", "Down", "Return")
            wait_for(lambda: 'shell: menu item "Delete Frame…" chosen' in self.env.log(), "the Delete Frame item")
            # The page asks first: both frames are still there.
            self.assertEqual(len(os.listdir(reel)), 2)
        finally:
            app.send_signal(signal.SIGTERM)
            self.assertEqual(app.wait(timeout=60), 0)
            app.stderr.close()


if __name__ == "__main__":
    unittest.main()
