// The Windows entry point. Everything it does is in installerMain; this file only fixes
// the DLL search path before anything else runs, hands over the real system, and keeps
// an unexpected exception from ending the program without a word.
#include <windows.h>

#include <exception>
#include <string>

#include "driver.h"
#include "package_tree.h"
#include "system_win32.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Downloads folders hold whatever the browser saved: DLLs are loaded from System32 only.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto sys = orvella::makeWin32System();
    try {
        return orvella::installerMain(*sys, orvella::PackageTree::embedded());
    } catch (const std::exception& e) {
        // Failures travel as values and nothing here is meant to throw; should something
        // still (memory running out), the user gets the failure box, not a program that
        // silently vanishes with an abort code.
        sys->messageBox(std::string(orvella::kFailedPrefix) + e.what() + orvella::kScreenshotSuffix,
                        orvella::kFailureBox);
        return 1;
    }
}
