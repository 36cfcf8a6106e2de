"""A throw-away Wine world for driving the real OrvellaSetup.exe: an Xvfb display, a
temporary WINEPREFIX and HOME, the fixture programs, and message boxes answered with
xdotool while their texts are read from Wine's msgbox trace. Every wait is bounded."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

CAPTION = "Orvella Photoshop 插件"
AGENT_DIR = ("Program Files/Common Files/Adobe/Adobe Desktop Common/RemoteComponents/UPI/"
             "UnifiedPluginInstallerAgent")
AGENT_EXE = "UnifiedPluginInstallerAgent.exe"


class Timeout(Exception):
    pass


def decode_wine_string(s):
    """Undoes the escapes of Wine's debugstr_w: \\n, \\t, \\r, \\\\, \\", \\xxxx (UTF-16 unit)."""
    out = []
    i = 0
    while i < len(s):
        c = s[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        nxt = s[i + 1] if i + 1 < len(s) else ""
        simple = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"'}
        if nxt in simple:
            out.append(simple[nxt])
            i += 2
        elif re.match(r"[0-9a-fA-F]{4}", s[i + 1:i + 5]):
            out.append(chr(int(s[i + 1:i + 5], 16)))
            i += 5
        else:
            out.append(c)
            i += 1
    return "".join(out)


def box_texts(trace_path):
    try:
        with open(trace_path, "rb") as f:
            data = f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return []
    texts = []
    for m in re.finditer(r'trace:msgbox:MSGBOX_OnInit L"(.*)"(\.\.\.)?\s*$', data, re.M):
        texts.append(decode_wine_string(m.group(1)) + ("..." if m.group(2) else ""))
    return texts


# Wine's relay trace of the calls we ask it to follow:
#   Call KERNEL32.SetDefaultDllDirectories(00000800) ret=...
#   Call user32.MessageBoxW(00000000,00c80730 L"...",00c806f0 L"caption",00000041) ret=...
RELAY_INCLUDE = "user32.MessageBoxW;kernel32.SetDefaultDllDirectories"
RELAY_CALL = re.compile(r'Call (?:KERNEL32\.SetDefaultDllDirectories\((\w+)\)|'
                        r'user32\.MessageBoxW\((\w+),.*,\w+ L"((?:[^"\\]|\\.)*)",(\w+)\)) ret=\w+\r?$', re.M)


def relay_calls(trace_path):
    """The followed calls in order, with their arguments as the program passed them:
    ("SetDefaultDllDirectories", flags) and ("MessageBoxW", owner, caption, flags)."""
    try:
        with open(trace_path, "rb") as f:
            data = f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return []
    calls = []
    for m in RELAY_CALL.finditer(data):
        if m.group(1) is not None:
            calls.append(("SetDefaultDllDirectories", int(m.group(1), 16)))
        else:
            calls.append(("MessageBoxW", int(m.group(2), 16), decode_wine_string(m.group(3)), int(m.group(4), 16)))
    return calls


def _run(cmd, timeout, env=None, **kw):
    # Output goes through files, not pipes: Wine's helper processes inherit the pipes
    # and would keep them open long after the command itself has ended.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run(cmd, timeout=timeout, env=env, stdout=out, stderr=err, **kw)
        out.seek(0)
        err.seek(0)
        r.stdout, r.stderr = out.read(), err.read()
        return r


class WineBox:
    def __init__(self, fixtures_dir, setup_exe):
        self.work = tempfile.mkdtemp(prefix="orvella-wine.")
        self.home = os.path.join(self.work, "home")
        self.prefix = os.path.join(self.work, "prefix")
        os.makedirs(self.home)
        self.fixtures_dir = fixtures_dir
        self.setup_exe = setup_exe
        self.xvfb = None
        self.display = None
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "WINEPREFIX": self.prefix,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;tasklist.exe=n",
            "WINEARCH": "win64",
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
        })
        self.env.pop("WINESERVER", None)

    # ---- life cycle -------------------------------------------------------------
    def start(self):
        self._start_xvfb()
        r = _run(["wineboot", "-i"], 240, env=self.env)
        if r.returncode != 0:
            raise RuntimeError("wineboot failed: %s" % r.stderr.decode("utf-8", "replace")[-2000:])
        # Keep one wineserver for the whole run: each program then starts in a moment.
        subprocess.Popen(["wineserver", "-p"], env=self.env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL).wait(timeout=30)
        for args in (["HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N", "/f"],
                     ["HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t", "REG_DWORD", "/d", "0", "/f"],
                     # The relay trace follows only the calls the suite checks.
                     ["HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/d", RELAY_INCLUDE, "/f"]):
            r = _run(["wine", "reg", "add"] + args, 60, env=self.env)
            if r.returncode != 0:
                raise RuntimeError("wine reg add failed")
        users = [u for u in os.listdir(self.c("users")) if u != "Public"]
        self.user = users[0]
        self.fixture = self.c("fixture")
        os.makedirs(self.fixture, exist_ok=True)
        os.makedirs(self.c("setup"), exist_ok=True)
        shutil.copyfile(self.setup_exe, self.c("setup/OrvellaSetup.exe"))
        shutil.copyfile(os.path.join(self.fixtures_dir, "launch.exe"), self.c("fixture/launch.exe"))
        shutil.copyfile(os.path.join(self.fixtures_dir, "tasklist.exe"), self.c("windows/system32/tasklist.exe"))
        # A tasklist.exe beside the installer, in its current folder: it must never run.
        shutil.copyfile(os.path.join(self.fixtures_dir, "decoy-tasklist.exe"), self.c("setup/tasklist.exe"))

    def stop(self):
        try:
            _run(["wineserver", "-k"], 30, env=self.env)
        except Exception:
            pass
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.send_signal(signal.SIGTERM)
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
        # Files a test made immutable would block the clean-up.
        subprocess.run(["chattr", "-R", "-i", self.work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)

    def _start_xvfb(self):
        for n in range(91, 200):
            if os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
                continue
            proc = subprocess.Popen(["Xvfb", ":%d" % n, "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and proc.poll() is None:
                if os.path.exists("/tmp/.X11-unix/X%d" % n):
                    self.xvfb, self.display = proc, ":%d" % n
                    self.env["DISPLAY"] = self.display
                    return
                time.sleep(0.05)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        raise RuntimeError("no free X display for Xvfb")

    # ---- paths --------------------------------------------------------------------
    def c(self, rel=""):
        """The Linux path of C:\\rel."""
        return os.path.join(self.prefix, "drive_c", rel)

    def common_files(self, rel=""):
        return os.path.join(self.c("Program Files/Common Files"), rel)

    def appdata(self, rel=""):
        return os.path.join(self.c("users/%s/AppData/Roaming" % self.user), rel)

    def temp(self, rel=""):
        return os.path.join(self.c("users/%s/Temp" % self.user), rel)

    # ---- per-test state -------------------------------------------------------------
    def reset(self):
        subprocess.run(["chattr", "-R", "-i", self.c()], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for p in (self.common_files("Adobe"), self.appdata("Adobe"), self.fixture):
            shutil.rmtree(p, ignore_errors=True)
        for extra in os.listdir(self.c()):
            if extra not in ("Program Files", "Program Files (x86)", "ProgramData", "users", "windows", "setup"):
                shutil.rmtree(self.c(extra), ignore_errors=True)
        os.makedirs(self.temp(), exist_ok=True)
        for name in os.listdir(self.temp()):
            p = os.path.join(self.temp(), name)
            shutil.rmtree(p, ignore_errors=True) if os.path.isdir(p) else os.remove(p)
        os.makedirs(self.fixture)
        shutil.copyfile(os.path.join(self.fixtures_dir, "launch.exe"), os.path.join(self.fixture, "launch.exe"))

    def install_agent(self, exit_code, text, stream="out", where=None, decoy=False):
        folder = where or self.c(AGENT_DIR)
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(os.path.join(self.fixtures_dir, "decoy-agent.exe" if decoy else "agent.exe"),
                        os.path.join(folder, AGENT_EXE))
        if not decoy:
            with open(os.path.join(self.fixture, "agent-answer.txt"), "w", encoding="utf-8") as f:
                f.write("%d\n%s\n%s" % (exit_code, stream, text))

    def photoshop_runs(self, times):
        with open(os.path.join(self.fixture, "photoshop-runs.txt"), "w") as f:
            f.write(str(times))

    def set_env(self, values, cwd=None, lock=None, stray=None):
        """Variables the launcher sets for the installer; None removes a variable. `lock`
        names a file (Windows path) the launcher holds open without sharing meanwhile;
        `stray` one it opens as an inheritable handle and lets the installer inherit."""
        lines = ["%s=%s" % (k, "" if v is None else v) for k, v in values.items()]
        if cwd:
            lines.append("@cwd=" + cwd)
        if lock:
            lines.append("@lock=" + lock)
        if stray:
            lines.append("@stray=" + stray)
        with open(os.path.join(self.fixture, "env.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def fixture_file(self, name):
        p = os.path.join(self.fixture, name)
        if not os.path.exists(p):
            return None
        with open(p, "rb") as f:
            return f.read()

    # ---- running the installer -----------------------------------------------------
    def _windows(self):
        try:
            r = _run(["xdotool", "search", "--name", CAPTION], 10, env=self.env)
        except subprocess.TimeoutExpired:
            return []
        return [w for w in r.stdout.decode().split() if w]

    def _press(self, wid, answer):
        if answer == "ok":
            cmd = ["xdotool", "windowfocus", "--sync", wid, "key", "Return"]
        else:
            cmd = ["xdotool", "windowfocus", "--sync", wid, "key", "Escape"]
        try:
            _run(cmd, 10, env=self.env)
        except subprocess.TimeoutExpired:
            pass

    def run_setup(self, answers, timeout=120, exe="C:\\setup\\OrvellaSetup.exe"):
        """Runs the installer, answering box i with answers[i] ("ok" or "cancel"); boxes
        beyond the list get "ok" so the run can end. Returns (exit code, box texts); the
        followed calls (relay_calls) are left in self.last_calls."""
        trace_path = os.path.join(self.work, "trace.log")
        env = dict(self.env)
        env["WINEDEBUG"] = "-all,trace+msgbox,+relay"
        self.last_calls = []
        with open(trace_path, "wb") as trace:
            proc = subprocess.Popen(["wine", "C:\\fixture\\launch.exe", exe],
                                    env=env, cwd=self.c("setup"), stdout=subprocess.DEVNULL, stderr=trace)
        deadline = time.monotonic() + timeout
        answered = 0
        # (event, monotonic time) for benchmarks: start, "seen N", "answered N", exit.
        self.timeline = [("start", time.monotonic())]
        try:
            while True:
                if time.monotonic() > deadline:
                    raise Timeout("installer still running after %ds; boxes so far: %r" % (timeout, box_texts(trace_path)))
                if len(box_texts(trace_path)) > answered:
                    self._note_seen(trace_path)
                    answer = answers[answered] if answered < len(answers) else "ok"
                    self._answer(answer, deadline, answered, trace_path)
                    self.timeline.append(("answered %d" % answered, time.monotonic()))
                    answered += 1
                    continue
                if proc.poll() is not None:
                    self.timeline.append(("exit", time.monotonic()))
                    break
                time.sleep(0.05)
            texts = box_texts(trace_path)
            self.last_calls = relay_calls(trace_path)
            if os.environ.get("ORVELLA_WINE_SHOW_BOXES"):
                print("     exit %s, boxes %r" % (proc.returncode, texts), flush=True)
            return proc.returncode, texts
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
                _run(["wineserver", "-k"], 30, env=self.env)

    def _note_seen(self, trace_path):
        events = dict(self.timeline)
        for i in range(len(box_texts(trace_path))):
            if "seen %d" % i not in events:
                self.timeline.append(("seen %d" % i, time.monotonic()))

    def _answer(self, answer, deadline, index, trace_path):
        wins = []
        while not wins:
            if time.monotonic() > deadline:
                raise Timeout("a message box was traced but its window never appeared")
            wins = self._windows()
            if not wins:
                time.sleep(0.05)
        wid = wins[-1]
        tries = 0
        while wid in self._windows():
            if time.monotonic() > deadline:
                raise Timeout("a message box would not close")
            if tries % 20 == 0:  # press again every second if the key went astray
                self._press(wid, answer)
                if tries == 0:
                    self.timeline.append(("pressed %d" % index, time.monotonic()))
            tries += 1
            self._note_seen(trace_path)
            time.sleep(0.05)
