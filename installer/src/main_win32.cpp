// The Windows entry point. Everything it does is in installerMain; this file only fixes
// the DLL search path before anything else runs and hands over the real system.
#include <windows.h>

#include "driver.h"
#include "package_tree.h"
#include "system_win32.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Downloads folders hold whatever the browser saved: DLLs are loaded from System32 only.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto sys = orvella::makeWin32System();
    return orvella::installerMain(*sys, orvella::PackageTree::embedded());
}
