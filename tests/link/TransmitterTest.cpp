// The C++ face against the scripted device layer.
#include "FakeUsbIo.h"
#include "Transmitter.h"

#include <gtest/gtest.h>

namespace {

TEST(Transmitter, OpensTheOnlyTransmitter) {
  fake::resetBus();
  fake::bus().devices = {fake::Device{}};
  orvane::Transmitter transmitter;
  EXPECT_EQ(transmitter.open(), std::nullopt);
}

}  // namespace
