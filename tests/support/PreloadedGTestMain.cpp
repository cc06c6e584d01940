// The main of a gtest program that owns an emulated transmitter.
#include "Preload.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  return orvane::emulator::runUnderPreload(argv, [&] {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  });
}
