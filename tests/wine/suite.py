#!/usr/bin/env python3
"""End-to-end tests of the real OrvellaSetup.exe under Wine.
    suite.py SETUP_EXE CCX PACKAGE_DIR FIXTURES_DIR [CASE...]
PACKAGE_DIR is the package folder the build embedded; installed files and archives are
compared with it byte for byte."""
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback
import zipfile

from winebox import AGENT_DIR, AGENT_EXE, CAPTION, WineBox

ID = "site.qzvt.orvella.photoshop"
CONFIRM_RE = re.compile(r"^将安装 (.*) (.*) 到 Photoshop（2023 或更新版本）。\n\n点「确定」开始安装。$")
CLOSE = "请先关闭 Photoshop，关闭后点「确定」继续。"
DONE = ("安装完成！\n\n1. 打开 Photoshop\n2. 顶部菜单「增效工具 › Orvella › Orvella AI」打开面板\n"
        "3. 用岫笺账号登录即可使用")


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def eq(actual, expected, what):
    if actual != expected:
        raise Failure("%s\n  expected: %r\n  actual:   %r" % (what, expected, actual))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree_files(root):
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            out[os.path.relpath(p, root).replace(os.sep, "/")] = read(p)
    return out


def registry_text(obj):
    """Our reading of the registry format, written independently of the installer:
    two-space indent, sorted keys, no final newline, <>& and U+2028/9 escaped."""
    text = json.dumps(obj, indent=2, sort_keys=True, ensure_ascii=False, separators=(",", ": "))
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text.encode("utf-8")


class Suite:
    def __init__(self, box, ccx, package):
        self.box, self.ccx, self.package = box, ccx, package
        self.files = tree_files(package)
        m = json.loads(self.files["manifest.json"])
        self.name, self.version = m["name"], m["version"]
        self.min_version = m.get("host", {}).get("minVersion") or "24.2.0"
        self.folder = "%s_%s" % (ID, self.version)

    def run_setup(self, answers, **kw):
        """Runs the installer and checks what it asked of Windows: DLL loading restricted to
        System32 (LOAD_LIBRARY_SEARCH_SYSTEM32) before anything else we follow, and every box
        with no owner, the product's caption and the flags of its kind (failure 16,
        question 65, notice 64)."""
        rc, boxes = self.box.run_setup(answers, **kw)
        calls = self.box.last_calls
        eq(calls[:1], [("SetDefaultDllDirectories", 0x800)], "first followed call")
        calls = [c[1:] for c in calls if c[0] == "MessageBoxW"]
        eq(len(calls), len(boxes), "MessageBoxW calls traced: %r for boxes %r" % (calls, boxes))
        for text, (owner, caption, flags) in zip(boxes, calls):
            kind = 16 if text.startswith("安装失败：\n") else 64 if text == DONE else 65
            eq((owner, caption, flags), (0, CAPTION, kind), "owner, caption and flags of %r" % text)
        return rc, boxes

    # ---- expectations ------------------------------------------------------------
    def entry(self):
        return {"hostMinVersion": self.min_version, "name": self.name,
                "path": "$localPlugins\\External\\" + self.folder, "pluginId": ID,
                "status": "enabled", "type": "uxp", "versionString": self.version}

    def confirm_text(self):
        return "将安装 %s %s 到 Photoshop（2023 或更新版本）。\n\n点「确定」开始安装。" % (self.name, self.version)

    def roots(self):
        return [self.box.common_files("Adobe/UXP"), self.box.appdata("Adobe/UXP")]

    def expect_installed(self, root):
        eq(tree_files(os.path.join(root, "Plugins/External", self.folder)), self.files,
           "installed files under %s" % root)

    def expect_registry(self, root, expected_obj):
        got = read(os.path.join(root, "PluginsInfo/v1/PS.json"))
        eq(got.decode("utf-8"), registry_text(expected_obj).decode("utf-8"), "PS.json under %s" % root)

    def expect_nothing_written(self):
        for root in self.roots():
            check(not os.path.exists(root), "nothing may be written, but %s exists" % root)
        check(not os.path.exists(self.box.temp("orvella-photoshop.ccx")), "no archive may be left")

    def expect_ccx(self, data):
        z = zipfile.ZipFile(io.BytesIO(data))
        eq(z.testzip(), None, "archive CRCs")
        eq(sorted(z.namelist()), sorted(self.files), "archive entries")
        for n in z.namelist():
            eq(z.read(n), self.files[n], "archive entry %s" % n)

    # ---- cases -----------------------------------------------------------------------
    def case_fresh_install_through_the_fallback(self):
        rc, boxes = self.run_setup(["ok", "ok"])
        eq(boxes, [self.confirm_text(), DONE], "boxes")
        eq(rc, 0, "exit code")
        for root in self.roots():
            self.expect_installed(root)
            self.expect_registry(root, {"plugins": [self.entry()]})
        exact = ('{\n  "plugins": [\n    {\n      "hostMinVersion": "24.2.0",\n      "name": "Orvella",\n'
                 '      "path": "$localPlugins\\\\External\\\\%s",\n      "pluginId": "%s",\n'
                 '      "status": "enabled",\n      "type": "uxp",\n      "versionString": "%s"\n    }\n  ]\n}'
                 % (self.folder, ID, self.version))
        eq(read(os.path.join(self.roots()[0], "PluginsInfo/v1/PS.json")).decode(), exact, "PS.json bytes")
        check(not os.path.exists(self.box.temp("orvella-photoshop.ccx")), "no archive without an agent")
        calls = (self.box.fixture_file("tasklist.log") or b"").decode().splitlines()
        eq(len(calls), 1, "tasklist calls")
        check(calls[0].endswith('/FI "IMAGENAME eq Photoshop.exe" /NH'), "tasklist arguments: %r" % calls[0])
        check("system32" in calls[0].lower(), "tasklist started from the system folder: %r" % calls[0])
        eq(self.box.fixture_file("decoy.log"), None, "the tasklist.exe beside the installer never runs")

    def case_agent_success(self):
        self.box.install_agent(0, "Installation Successful\r\n")
        rc, boxes = self.run_setup(["ok", "ok"])
        eq(boxes, [self.confirm_text(), DONE], "boxes")
        eq(rc, 0, "exit code")
        args = self.box.fixture_file("agent-args.txt").decode("utf-8").splitlines()
        eq(args[0], "/install", "first agent argument")
        eq(args[1].lower(), "c:\\users\\%s\\temp\\orvella-photoshop.ccx" % self.box.user, "archive path")
        eq(len(args), 2, "agent argument count")
        received = self.box.fixture_file("received.ccx")
        self.expect_ccx(received)
        eq(received, read(self.ccx), "the archive at install time is the build's .ccx")
        check(not os.path.exists(self.box.temp("orvella-photoshop.ccx")), "archive removed after the agent")
        for root in self.roots():
            check(not os.path.exists(root), "no direct install after the agent succeeded: %s" % root)

    def case_agent_failures_fall_back(self):
        # (exit code, stream, output): each is a failure, and the direct install follows.
        for code, stream, text in ((0, "out", "Failed to install, status = -251\r\n"),
                                   (0, "out", ""),
                                   (3, "err", "Successful? no: crashed\r\n")):
            self.box.reset()
            self.box.install_agent(code, text, stream)
            rc, boxes = self.run_setup(["ok", "ok"])
            what = " (agent %d %r)" % (code, text)
            eq(boxes, [self.confirm_text(), DONE], "boxes" + what)
            eq(rc, 0, "exit code" + what)
            check(self.box.fixture_file("agent-args.txt") is not None, "agent ran" + what)
            check(not os.path.exists(self.box.temp("orvella-photoshop.ccx")), "archive removed" + what)
            for root in self.roots():
                self.expect_installed(root)

    def case_agent_output_on_stderr_counts(self):
        self.box.install_agent(0, "SUCCESS", "err")
        rc, boxes = self.run_setup(["ok", "ok"])
        eq((rc, boxes), (0, [self.confirm_text(), DONE]), "exit code and boxes")
        for root in self.roots():
            check(not os.path.exists(root), "no direct install after the agent succeeded")

    def case_agent_output_large_on_both_streams(self):
        # Hundreds of kilobytes on each stream in turn, the verdict only at the very end:
        # all of it is read while the agent runs, and none of it is lost.
        lines = ["unpacking " + "." * 90, "warning: " + "-" * 90, "Installation Successful"]
        self.box.install_agent(0, "3000\n" + "\n".join(lines) + "\n", "both")
        rc, boxes = self.run_setup(["ok", "ok"])
        eq((rc, boxes), (0, [self.confirm_text(), DONE]), "exit code and boxes")
        check(self.box.fixture_file("agent-args.txt") is not None, "agent ran")
        for root in self.roots():
            check(not os.path.exists(root), "no direct install after the agent succeeded: %s" % root)

    def case_agent_inherits_only_its_standard_handles(self):
        # Whatever started the installer may have handed it inheritable handles; the agent
        # gets its standard handles and nothing more.
        with open(os.path.join(self.box.fixture, "stray-source.txt"), "w") as f:
            f.write("held by the launcher")
        self.box.set_env({}, stray="C:\\fixture\\stray-source.txt")
        self.box.install_agent(0, "Successful")
        rc, boxes = self.run_setup(["ok", "ok"])
        eq((rc, boxes), (0, [self.confirm_text(), DONE]), "exit code and boxes")
        eq(self.box.fixture_file("stray.txt"), b"none\n", "what the agent inherited besides its standard handles")

    def case_photoshop_running_until_closed(self):
        self.box.photoshop_runs(2)
        rc, boxes = self.run_setup(["ok", "ok", "ok", "ok"])
        eq(boxes, [self.confirm_text(), CLOSE, CLOSE, DONE], "boxes")
        eq(rc, 0, "exit code")
        eq(len(self.box.fixture_file("tasklist.log").decode().splitlines()), 3, "tasklist calls")
        for root in self.roots():
            self.expect_installed(root)

    def case_photoshop_running_cancel(self):
        self.box.photoshop_runs(99)
        self.box.install_agent(0, "Successful")
        rc, boxes = self.run_setup(["ok", "ok", "cancel"])
        eq(boxes, [self.confirm_text(), CLOSE, CLOSE], "boxes")
        eq(rc, 0, "exit code")
        eq(self.box.fixture_file("agent-args.txt"), None, "agent never started")
        self.expect_nothing_written()

    def case_cancel_at_confirmation(self):
        rc, boxes = self.run_setup(["cancel"])
        eq(boxes, [self.confirm_text()], "boxes")
        eq(rc, 0, "exit code")
        eq(self.box.fixture_file("tasklist.log"), None, "Photoshop is not probed after Cancel")
        self.expect_nothing_written()

    def case_upgrade_keeps_other_plugins(self):
        other = {"pluginId": "com.example.other", "name": "Other <&> \u2028 插件", "status": "disabled",
                 "versions": [1, 2.5, -3e-7, 1e300, 9007199254740993], "nested": {"z": {"b": 1, "a": [True, None]}}}
        old = {"zeta": {"y": "\u00e9\U0001F600", "x": 1}, "alpha": 0.1,
               "plugins": [other, {"pluginId": ID, "versionString": "0.1.0"}, "not an object",
                           {"pluginId": ID, "versionString": "0.0.9"}]}
        for root in self.roots():
            ext = os.path.join(root, "Plugins/External")
            for folder, files in (("%s_0.1.0" % ID, ["manifest.json", "icons/old.png"]),
                                  (self.folder, ["stale.js"]),
                                  ("com.example.other_1.0.0", ["index.html"])):
                for f in files:
                    os.makedirs(os.path.dirname(os.path.join(ext, folder, f)), exist_ok=True)
                    with open(os.path.join(ext, folder, f), "w") as fh:
                        fh.write("old")
            os.makedirs(os.path.join(root, "PluginsInfo/v1"))
            with open(os.path.join(root, "PluginsInfo/v1/PS.json"), "wb") as fh:
                # Written the way some tools do: with a byte-order mark and in their own key order.
                fh.write(b"\xef\xbb\xbf" + json.dumps(old, ensure_ascii=False, indent=4).encode("utf-8"))
        rc, boxes = self.run_setup(["ok", "ok"])
        eq((rc, boxes), (0, [self.confirm_text(), DONE]), "exit code and boxes")
        for root in self.roots():
            ext = os.path.join(root, "Plugins/External")
            eq(sorted(os.listdir(ext)), sorted(["com.example.other_1.0.0", self.folder]), "plug-in folders")
            self.expect_installed(root)
            expected = dict(old)
            expected["plugins"] = [other, "not an object", self.entry()]
            text = read(os.path.join(root, "PluginsInfo/v1/PS.json"))
            eq(json.loads(text), expected, "PS.json meaning")
            check(not text.startswith(b"\xef\xbb\xbf"), "no byte-order mark written")
            check(b"\\u003c\\u0026\\u003e \\u2028" in text, "escapes in other plug-ins' strings")
            check(not os.path.exists(os.path.join(root, "PluginsInfo/v1/PS.json.bak")), "no backup of a good file")

    def case_broken_registry_is_backed_up(self):
        broken = b"{\"plugins\": [ {\"pluginId\": \"com.example.kept\"} "  # cut short
        for root in self.roots():
            os.makedirs(os.path.join(root, "PluginsInfo/v1"))
            with open(os.path.join(root, "PluginsInfo/v1/PS.json"), "wb") as fh:
                fh.write(broken)
        rc, boxes = self.run_setup(["ok", "ok"])
        eq((rc, boxes), (0, [self.confirm_text(), DONE]), "exit code and boxes")
        for root in self.roots():
            eq(read(os.path.join(root, "PluginsInfo/v1/PS.json.bak")), broken, "backup bytes")
            self.expect_registry(root, {"plugins": [self.entry()]})

    def case_registry_that_cannot_be_written(self):
        root = self.roots()[0]
        folder = os.path.join(root, "PluginsInfo/v1")
        ps_json = os.path.join(folder, "PS.json")
        old = b'{"plugins": []}'

        def immutable():
            # As root, Wine replaces even read-only files; an immutable file is what it refuses.
            r = subprocess.run(["chattr", "+i", ps_json], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            return r.returncode == 0

        def locked():
            self.box.set_env({}, lock="C:\\Program Files\\Common Files\\Adobe\\UXP\\PluginsInfo\\v1\\PS.json")
            return True

        def no_folder():
            os.remove(ps_json)
            os.rmdir(folder)
            os.rmdir(os.path.dirname(folder))
            with open(os.path.join(root, "PluginsInfo"), "wb") as fh:
                fh.write(old)  # a file where the registry's folder belongs
            return True

        for name, breaker, path_in_text, kept in (("immutable", immutable, "PS.json", ps_json),
                                                  ("locked", locked, "PS.json", ps_json),
                                                  ("folder not creatable", no_folder, "PluginsInfo",
                                                   os.path.join(root, "PluginsInfo"))):
            self.box.reset()
            os.makedirs(folder)
            with open(ps_json, "wb") as fh:
                fh.write(old)
            if not breaker():
                print("     note: chattr +i unsupported here, %s case not run" % name)
                continue
            rc, boxes = self.run_setup(["ok", "ok"])
            what = " (%s)" % name
            eq(rc, 1, "exit code" + what)
            eq(len(boxes), 2, "boxes: %r%s" % (boxes, what))
            eq(boxes[0], self.confirm_text(), "confirmation" + what)
            check(boxes[1].startswith("安装失败：\n"), "failure box: %r" % boxes[1])
            check(boxes[1].endswith("\n\n请截图发给管理员。") or boxes[1].endswith("..."),
                  "failure box ending: %r" % boxes[1])
            check(path_in_text in boxes[1], "failure names the path: %r" % boxes[1])
            subprocess.run(["chattr", "-i", ps_json], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            eq(read(kept), old, "old registry intact" + what)
            if os.path.isdir(folder):
                eq(sorted(os.listdir(folder)), ["PS.json"], "no temporary file left" + what)
            check(not os.path.exists(self.box.appdata("Adobe/UXP")), "user root not attempted" + what)

    def case_chinese_folders_with_spaces(self):
        cf = "C:\\公共 文件"
        self.box.set_env({"APPDATA": "C:\\用户 数据\\Roaming", "TEMP": "C:\\临时 目录", "TMP": "C:\\临时 目录",
                          "CommonProgramFiles": cf, "CommonProgramW6432": cf})
        os.makedirs(self.box.c("临时 目录"))
        self.box.install_agent(0, "Failed to install, status = -1", where=self.box.c(
            "公共 文件/Adobe/Adobe Desktop Common/RemoteComponents/UPI/UnifiedPluginInstallerAgent"))
        rc, boxes = self.run_setup(["ok", "ok"])
        eq((rc, boxes), (0, [self.confirm_text(), DONE]), "exit code and boxes")
        cmdline = self.box.fixture_file("agent-cmdline.txt").decode("utf-8").strip()
        check(cmdline.endswith(' /install "C:\\临时 目录\\orvella-photoshop.ccx"'), "agent command line: %r" % cmdline)
        args = self.box.fixture_file("agent-args.txt").decode("utf-8").splitlines()
        eq(args, ["/install", "C:\\临时 目录\\orvella-photoshop.ccx"], "agent arguments")
        self.expect_ccx(self.box.fixture_file("received.ccx"))
        eq(os.listdir(self.box.c("临时 目录")), [], "archive removed")
        for root in (self.box.c("公共 文件/Adobe/UXP"), self.box.c("用户 数据/Roaming/Adobe/UXP")):
            self.expect_installed(root)
            self.expect_registry(root, {"plugins": [self.entry()]})

    def case_started_from_a_chinese_folder_with_spaces(self):
        folder = self.box.c("下载 文件夹")
        os.makedirs(folder)
        shutil.copyfile(self.box.setup_exe, os.path.join(folder, "OrvellaSetup (1).exe"))
        rc, boxes = self.run_setup(["ok", "ok"], exe="C:\\下载 文件夹\\OrvellaSetup (1).exe")
        eq((rc, boxes), (0, [self.confirm_text(), DONE]), "exit code and boxes")
        for root in self.roots():
            self.expect_installed(root)

    def case_agent_never_looked_up_relative_to_the_current_folder(self):
        # With CommonProgramFiles empty the agent path would be relative; a program placed
        # there in the current folder must not run.
        self.box.set_env({"CommonProgramFiles": None}, cwd="C:\\setup")
        self.box.install_agent(0, "", where=self.box.c("setup/" + AGENT_DIR.split("Common Files/")[1]), decoy=True)
        rc, boxes = self.run_setup(["ok", "ok"])
        eq((rc, boxes), (0, [self.confirm_text(), DONE]), "exit code and boxes")
        eq(self.box.fixture_file("decoy.log"), None, "relative agent never runs")
        for root in self.roots():
            self.expect_installed(root)

    def case_odd_utf16_in_folder_names(self):
        # Windows names may hold half a surrogate pair, which no UTF-8 text can carry. A
        # temporary folder named so that cannot be used fails the agent path quietly, and
        # the direct install goes on; nothing may crash on the way.
        odd = r"C:\缺\\ud800"  # the launcher turns \ud800 into that one UTF-16 unit
        self.box.set_env({"TEMP": odd, "TMP": odd})
        self.box.install_agent(0, "Successful")
        rc, boxes = self.run_setup(["ok", "ok"])
        eq((rc, boxes), (0, [self.confirm_text(), DONE]), "exit code and boxes")
        for root in self.roots():
            self.expect_installed(root)

    def case_no_common_files(self):
        self.box.set_env({"CommonProgramFiles": None, "CommonProgramW6432": None})
        rc, boxes = self.run_setup(["ok", "ok"])
        eq(rc, 1, "exit code")
        eq(boxes, [self.confirm_text(), "安装失败：\n找不到 Common Files 目录\n\n请截图发给管理员。"], "boxes")
        check(not os.path.exists(self.box.appdata("Adobe")), "nothing written")


def exe_shape(exe, version):
    """The release binary: x86-64 GUI program importing only Windows' own DLLs, with a manifest,
    version information and an icon."""
    r = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], stdout=subprocess.PIPE, check=True)
    info = r.stdout.decode()
    check("Magic\t\t\t020b\t(PE32+)" in info.replace("  ", "\t") or "(PE32+)" in info, "PE32+")
    check(re.search(r"Subsystem\s+00000002\s+\(Windows GUI\)", info), "GUI subsystem")
    dlls = sorted(set(d.lower() for d in re.findall(r"DLL Name: (\S+)", info)))
    allowed = {"kernel32.dll", "user32.dll", "shell32.dll", "msvcrt.dll", "advapi32.dll", "ole32.dll"}
    check(set(dlls) <= allowed, "imports only Windows' own DLLs: %r" % dlls)
    check("SetDefaultDllDirectories" in info, "restricts its DLL search path")
    data = read(exe)
    check(b'level="asInvoker"' in data, "application manifest asking for no elevation")
    # The manifest as it stands in the source tree, not one left over from an earlier build.
    source_manifest = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../installer/res/OrvellaSetup.exe.manifest")
    check(read(source_manifest) in data, "the program carries the source tree's application manifest")
    for key, value in (("ProductName", "Orvella"), ("ProductVersion", version)):
        pair = (key + "\0").encode("utf-16-le")
        at = data.find(pair)
        check(at >= 0, "version resource holds %s" % key)
        check(value.encode("utf-16-le") in data[at:at + 80], "%s is %s" % (key, value))
    r = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", exe], stdout=subprocess.PIPE, check=True)
    check(".rsrc" in r.stdout.decode(), "resource section")
    # The icon group: two images, the first 48 x 48 at 32 bits, as the plug-in icon is.
    check(b"\x00\x00\x01\x00\x02\x00\x30\x30\x00\x00\x01\x00\x20\x00" in data, "icon resource")


def main():
    # A time-out of the whole run (SIGTERM) still stops Wine and Xvfb and removes the prefix.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    exe, ccx, package, fixtures = sys.argv[1:5]
    only = set(sys.argv[5:])
    box = WineBox(fixtures, exe)
    results = []
    try:
        suite = Suite(box, ccx, package)
        try:
            exe_shape(exe, suite.version)
            results.append(("exe_shape", None))
        except Failure as e:
            results.append(("exe_shape", str(e)))
        t0 = time.monotonic()
        box.start()
        print("wine prefix ready in %.1fs" % (time.monotonic() - t0), flush=True)
        cases = [n for n in dir(Suite) if n.startswith("case_") and (not only or n[5:] in only)]
        cases.sort(key=lambda n: Suite.__dict__[n].__code__.co_firstlineno)
        for name in cases:
            t0 = time.monotonic()
            box.reset()
            try:
                getattr(suite, name)()
                err = None
            except Failure as e:
                err = str(e)
            except Exception:
                err = traceback.format_exc()
            results.append((name[5:], err))
            print("%s %s (%.1fs)" % ("ok  " if err is None else "FAIL", name[5:], time.monotonic() - t0), flush=True)
            if err:
                print("     " + err.replace("\n", "\n     "), flush=True)
    finally:
        box.stop()
    failed = [n for n, e in results if e]
    print("wine suite: %d passed, %d failed%s" % (len(results) - len(failed), len(failed),
                                                   " (%s)" % ", ".join(failed) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
