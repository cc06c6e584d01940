"""One bare Orvane exchange through libOrvaneLink, timed; run under
orvane-emulate. Prints the median in microseconds."""

import ctypes
import statistics
import sys
import time

library = ctypes.CDLL(sys.argv[1])
library.OpenUSB.restype = ctypes.c_bool
library.Orvane.restype = ctypes.c_bool
library.Orvane.argtypes = [ctypes.c_ubyte, ctypes.c_ubyte]
if not library.OpenUSB():
    sys.exit("OpenUSB failed")
samples = []
for n in range(int(sys.argv[2])):
    start = time.perf_counter()
    if not library.Orvane(7, n & 1):
        sys.exit("Orvane failed")
    samples.append(time.perf_counter() - start)
library.CloseUSB()
print("%.1f" % (statistics.median(samples) * 1e6))
