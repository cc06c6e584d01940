"""Bare Orvane exchanges through libOrvaneLink, run under orvane-emulate (an
emulated transmitter of its own). Reads a count per line on standard input,
makes that many exchanges and prints their durations in seconds on one line,
so that the caller can interleave them with its own measures."""

import ctypes
import sys
import time

library = ctypes.CDLL(sys.argv[1])
library.OpenUSB.restype = ctypes.c_bool
library.Orvane.restype = ctypes.c_bool
library.Orvane.argtypes = [ctypes.c_ubyte, ctypes.c_ubyte]
if not library.OpenUSB():
    sys.exit("OpenUSB failed")
mask = 0
for line in sys.stdin:
    samples = []
    for _ in range(int(line)):
        mask ^= 1
        start = time.perf_counter()
        if not library.Orvane(7, mask):
            sys.exit("Orvane failed")
        samples.append(time.perf_counter() - start)
    print(" ".join("%.9f" % s for s in samples), flush=True)
library.CloseUSB()
