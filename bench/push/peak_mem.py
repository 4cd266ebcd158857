#!/usr/bin/env python3
"""Runs COMMAND with its output kept aside (shown only when it fails) and prints "seconds peak-rss-KiB peak-anon-KiB":
the wall time, the high-water mark of the resident set (VmHWM, which counts the shared
libraries' pages too) and the largest anonymous resident memory seen (RssAnon: the heap, the
stacks and the parts in flight), read from /proc/<pid>/status every few milliseconds. Only the
process itself: not the programs it starts. Exits with the command's status.

    peak_mem.py COMMAND [ARGS...]
"""
import subprocess
import sys
import tempfile
import time


def main():
    output = tempfile.TemporaryFile()
    started = time.monotonic()
    proc = subprocess.Popen(sys.argv[1:], stdout=output, stderr=subprocess.STDOUT)
    hwm = anon = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        hwm = max(hwm, int(line.split()[1]))
                    elif line.startswith("RssAnon:"):
                        anon = max(anon, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
        time.sleep(0.005)
    elapsed = time.monotonic() - started
    if proc.returncode != 0:
        output.seek(0)
        sys.stderr.write(output.read().decode(errors="replace"))
        sys.exit(proc.returncode)
    print(f"{elapsed:.2f} {hwm} {anon}")


if __name__ == "__main__":
    main()
