#!/usr/bin/env python3
"""Runs a command and prints the CPU time of every process it left behind, on standard error.

The script becomes a child subreaper, so processes that detach (Wine starts its children and its
wineserver that way) are handed to it when their parent ends; it waits for all of them, and the
kernel adds each one's CPU time to ours as it is reaped. Usage: cputree.py COMMAND [ARG...]
"""
import ctypes
import os
import resource
import subprocess
import sys

PR_SET_CHILD_SUBREAPER = 36

if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("cputree: prctl: " + os.strerror(ctypes.get_errno()))
status = subprocess.run(sys.argv[1:]).returncode
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"cputree: {(usage.ru_utime + usage.ru_stime) * 1000:.1f} ms", file=sys.stderr)
sys.exit(status)
