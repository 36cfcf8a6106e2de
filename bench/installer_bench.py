#!/usr/bin/env python3
"""Prints the installer's figures: the size of OrvellaSetup.exe, and the time of full
installs through the fallback path under Wine (no agent, Photoshop not running).
    installer_bench.py SETUP_EXE FIXTURES_DIR [RUNS]"""
import os
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wine"))
from winebox import WineBox  # noqa: E402


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # clean up Wine and Xvfb on a time-out
    exe, fixtures = sys.argv[1:3]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    size = os.path.getsize(exe)
    print("OrvellaSetup.exe: %d bytes (%.2f MiB)" % (size, size / 1048576.0))
    box = WineBox(fixtures, exe)
    try:
        t0 = time.monotonic()
        box.start()
        print("wine prefix set-up: %.2f s (not part of an install)" % (time.monotonic() - t0))
        totals, installs = [], []
        for i in range(runs):
            box.reset()
            rc, boxes = box.run_setup(["ok", "ok"])
            if rc != 0 or len(boxes) != 2:
                print("run %d failed: exit %s, boxes %r" % (i + 1, rc, boxes))
                return 1
            t = dict(box.timeline)
            total = t["exit"] - t["start"]
            # From pressing OK on the confirmation to the success box: the install itself
            # (measured by polling every 50 ms or so).
            install = t["seen 1"] - t["pressed 0"]
            totals.append(total)
            installs.append(install)
            print("run %d: launch to exit %.3f s, confirmation to success box %.3f s" % (i + 1, total, install))
        print("median over %d runs: launch to exit %.3f s, confirmation to success box %.3f s"
              % (runs, statistics.median(totals), statistics.median(installs)))
        print("(launch to exit includes Wine starting the program and the answering of two boxes)")
    finally:
        box.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
