#!/usr/bin/env python3
"""Peak resident memory (VmHWM, KiB) of one process alone, not of the programs it starts:
runs COMMAND with its output discarded and reads /proc/<pid>/status every few milliseconds until
it exits (the high-water mark only grows, so the last reading is the peak of the whole run).

    peak_rss.py COMMAND [ARGS...]
"""
import subprocess
import sys
import time


def main():
    proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
        time.sleep(0.002)
    print(peak)


if __name__ == "__main__":
    main()
