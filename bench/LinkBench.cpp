// What OrvaneLink costs over libusb itself, on the emulated transmitter:
//   - one Orvane exchange against a raw libusb 8-byte write and 8-byte read;
//   - OpenUSB with 126 other devices listed before the transmitter against a
//     bare libusb enumeration and open of the same device.
// Each pair runs in one process on the same emulated bus; bench/ratios
// prints the ratios.
#include "OrvaneLink.h"
#include "Preload.h"
#include "TransmitterEmulator.h"

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace {

using namespace orvane;
using namespace orvane::emulator;

// Devices the emulator lists ahead of the transmitter in both open benchmarks, so every
// enumeration has to walk past them before it finds a match.
constexpr unsigned OthersBeforeTransmitter = 126;

// Returns the first listed device whose descriptor shows the transmitter's vendor and product IDs,
// or null. A device whose descriptor cannot be read is skipped rather than treated as an error.
libusb_device* findTransmitter(libusb_device** devices, ssize_t count) {
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(devices[i], &descriptor) == 0 &&
        descriptor.idVendor == TransmitterVendorId && descriptor.idProduct == TransmitterProductId)
      return devices[i];
  }
  return nullptr;
}

// libusb's own way to the transmitter: enumerate, pick, open.
libusb_device_handle* openWithLibusb(libusb_context* context) {
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  if (count < 0) return nullptr;
  libusb_device_handle* handle = nullptr;
  // If libusb_open fails it leaves handle untouched, so the caller gets null.
  if (libusb_device* device = findTransmitter(devices, count)) libusb_open(device, &handle);
  // The list's references are dropped here, but an open handle keeps its own reference to the
  // device, so the returned handle stays usable.
  libusb_free_device_list(devices, 1);
  return handle;
}

void OrvaneRoundTrip(benchmark::State& state) {
  TransmitterEmulator emulator;
  // The session is opened before the timed loop, so only the exchanges themselves are measured.
  if (!OpenUSB()) return state.SkipWithError("OpenUSB failed");
  for (auto _ : state)
    if (!Orvane(7, 0x09)) return state.SkipWithError("Orvane failed");
  CloseUSB();
}

void LibusbRoundTrip(benchmark::State& state) {
  TransmitterEmulator emulator;
  libusb_context* context = nullptr;
  libusb_init(&context);
  libusb_device_handle* handle = openWithLibusb(context);
  // Interface 0 must be claimed before bulk transfers go to its endpoints.
  if (!handle || libusb_claim_interface(handle, 0) != 0) {
    if (handle) libusb_close(handle);
    libusb_exit(context);
    return state.SkipWithError("cannot open the transmitter with libusb");
  }
  unsigned char frame[FrameSize] = {0x4E, 0x03};
  for (auto _ : state) {
    int moved = 0;
    // One iteration is a write on the command endpoint followed by a read on the reply endpoint.
    // Any nonzero libusb return stops the loop, and a failed write skips the read.
    if (libusb_bulk_transfer(handle, CommandEndpoint, frame, FrameSize, &moved,
                             TransferTimeoutMs) ||
        libusb_bulk_transfer(handle, ReplyEndpoint, frame, FrameSize, &moved, TransferTimeoutMs)) {
      // This is a break and not a return, so the interface release and context teardown below
      // still run.
      state.SkipWithError("transfer failed");
      break;
    }
  }
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(context);
}

void OpenUSBAfter126Others(benchmark::State& state) {
  DeviceSetup setup;
  setup.othersBefore = OthersBeforeTransmitter;
  TransmitterEmulator emulator(setup);
  for (auto _ : state) {
    // Only OpenUSB is timed; CloseUSB runs with timing paused, so that every iteration starts from
    // a closed session.
    if (!OpenUSB()) return state.SkipWithError("OpenUSB failed");
    state.PauseTiming();
    CloseUSB();
    state.ResumeTiming();
  }
}

void LibusbOpenAfter126Others(benchmark::State& state) {
  DeviceSetup setup;
  setup.othersBefore = OthersBeforeTransmitter;
  TransmitterEmulator emulator(setup);
  for (auto _ : state) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return state.SkipWithError("libusb_init failed");
    libusb_device_handle* handle = openWithLibusb(context);
    // Context setup, enumeration and open are timed; teardown is not. Teardown runs before the
    // handle check, so it happens on failure too.
    state.PauseTiming();
    if (handle) libusb_close(handle);
    libusb_exit(context);
    state.ResumeTiming();
    if (!handle) return state.SkipWithError("transmitter not opened");
  }
}

// Exchanges are reported in microseconds and opens in milliseconds.
BENCHMARK(OrvaneRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(LibusbRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenUSBAfter126Others)->Unit(benchmark::kMillisecond);
BENCHMARK(LibusbOpenAfter126Others)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return runUnderPreload(argv, [&] {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}
