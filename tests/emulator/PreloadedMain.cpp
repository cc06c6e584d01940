// Tests that own an emulated transmitter run under the umockdev preload; this
// main puts them there whichever way they are started.
#include "Preload.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  try {
    orvane::emulator::ensureUnderPreload(argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
