// The three exports against the scripted device layer: the search, the
// bring-up and what it leaves open, the lifecycle, and the exchange byte for
// byte.
#include "FakeUsbIo.h"
#include "FrameHex.h"
#include "OrvaneLink.h"
#include "WorkedFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>

#ifndef _WIN32  // the daemon and its socket are POSIX only
#include "ForbiddenSocket.h"
#endif

namespace {

using fake::boundOn;
using fake::closed;
using fake::Object;
using fake::openOn;
using orvane::Frame;
using orvane::test::frameHex;
using orvane::test::WorkedFrame;

// rfind at position 0 is a prefix test; matches keep their order in the record.
std::vector<std::string> requestsStartingWith(const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& request : fake::bus().requests)
    if (request.rfind(prefix, 0) == 0) found.push_back(request);
  return found;
}

class Link : public ::testing::Test {
 protected:
  // CloseUSB runs before the reset, so the close requests of handles left from an earlier test
  // land on the old bus and each test starts with an empty record.
  void SetUp() override {
    CloseUSB();
    fake::resetBus();
  }
  void TearDown() override { CloseUSB(); }

  // Each role is checked against its most recently built live object, which here is the
  // connection's current handle.
  static void expectStates(fake::ObjectState usbDevice, fake::ObjectState inPipe,
                           fake::ObjectState outPipe) {
    EXPECT_EQ(fake::state(Object::UsbDevice), usbDevice) << "UsbDevice";
    EXPECT_EQ(fake::state(Object::InPipe), inPipe) << "InPipe";
    EXPECT_EQ(fake::state(Object::OutPipe), outPipe) << "OutPipe";
  }
  static void expectReady(std::size_t device) {
    expectStates(openOn(device), boundOn(device, orvane::ReplyEndpoint),
                 boundOn(device, orvane::CommandEndpoint));
  }
  static void expectAllClosed() { expectStates(closed(), closed(), closed()); }

  // Opens a bus holding just the transmitter and forgets what that took.
  static void openTransmitterOnly() {
    // Forgetting clears the record and devicesOpened, but the holders and handle objects stay
    // open.
    fake::bus().devices = {fake::Device{}};
    ASSERT_TRUE(OpenUSB());
    fake::bus().forgetWhatWasDone();
  }
};

// --- The search ---------------------------------------------------------

struct SearchCase {
  const char* name;
  std::vector<fake::Device> devices;
  bool found;
  // Bus place of the transmitter expected to be opened; read only when found.
  std::size_t at = 0;
};

// The transmitter ends up at place `others`, e.g. 2 others put it at place 2.
std::vector<fake::Device> othersThenTransmitter(std::size_t others) {
  std::vector<fake::Device> devices(others, fake::otherDevice());
  devices.push_back(fake::Device{});
  return devices;
}

fake::Device unreadable() {
  fake::Device device = fake::otherDevice();
  device.descriptorReadable = false;
  return device;
}

fake::Device unopenable(fake::Device device) {
  device.openStatus = fake::AccessDenied;
  return device;
}

void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class Search : public Link, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(Search, FindsTheFirstTransmitterAndOpensOnlyIt) {
  const SearchCase& c = GetParam();
  fake::bus().devices = c.devices;

  ASSERT_EQ(OpenUSB(), c.found);

  if (c.found) {
    expectReady(c.at);
    // Devices before it are told apart by their listed descriptors alone.
    EXPECT_EQ(requestsStartingWith("open UsbDevice"),
              std::vector<std::string>{"open UsbDevice " + std::to_string(c.at)});
    // The three handle objects share one open device.
    EXPECT_EQ(fake::bus().devicesOpened, 1);
    // One holder entry remains, so the pipes joined the device rather than opening it again.
    EXPECT_EQ(fake::bus().devicesOpenNow(), 1u);
  } else {
    expectAllClosed();
  }
}

// The index boundary: with 126 others the transmitter sits at index 126 and is found, while 127
// others put it at 127 and it is not. An unopenable device that does not match is never opened at
// all.
INSTANTIATE_TEST_SUITE_P(
    Link, Search,
    ::testing::Values(
        SearchCase{"NoDevice", {}, false},
        SearchCase{"OnlyTheTransmitter", {fake::Device{}}, true, 0},
        SearchCase{"TransmitterListedThird", othersThenTransmitter(2), true, 2},
        SearchCase{"OtherProductOfTheSameVendor",
                   {fake::otherDevice(orvane::TransmitterVendorId, 0x0001)},
                   false},
        SearchCase{"SameProductIdOfAnotherVendor",
                   {fake::otherDevice(0x0C71, orvane::TransmitterProductId)},
                   false},
        SearchCase{"UnreadableDescriptorIsPassedOver", {unreadable(), fake::Device{}}, true, 1},
        SearchCase{"DeviceThatCannotBeOpenedIsPassedOver",
                   {unopenable(fake::otherDevice()), fake::Device{}},
                   true,
                   1},
        SearchCase{"FirstOfTwoTransmitters", {fake::Device{}, fake::Device{}}, true, 0},
        SearchCase{"TransmitterAtTheLastSearchedIndex", othersThenTransmitter(126), true, 126},
        SearchCase{"TransmitterBeyondTheLastSearchedIndex", othersThenTransmitter(127), false},
        SearchCase{"TransmitterThatCannotBeOpened", {unopenable(fake::Device{})}, false}),
    [](const auto& info) { return info.param.name; });

#ifndef _WIN32
// A user outside the daemon's group: OpenUSB is false, as before, but the
// transmitter the daemon holds is not reached for directly (here one is
// attached that it would open).
TEST_F(Link, NoPermissionOnTheDaemonsSocketIsFalseWithoutOpeningTheTransmitter) {
  fake::bus().devices = {fake::Device{}};
  const orvane::testing::ForbiddenSocket forbidden;
  // Under root the check runs in a forked child whose bus is a copy, so devicesOpened has to be
  // read inside the lambda.
  EXPECT_TRUE(forbidden.whereDenied([] {
    const bool opened = OpenUSB();
    const bool sent = Orvane(7, 1);
    return !opened && !sent && fake::bus().devicesOpened == 0;
  }));
}
#endif

TEST_F(Link, NoDeviceListMeansFalseWithNothingOpened) {
  fake::bus().listFails = true;
  fake::bus().devices = {fake::Device{}};

  EXPECT_FALSE(OpenUSB());

  // A failed list stops everything after the "list" request: no open and no configuration.
  EXPECT_EQ(fake::bus().requests, std::vector<std::string>{"list"});
  expectAllClosed();
}

TEST_F(Link, ConfiguresTheFirstConfigurationWithInterfaceZero) {
  fake::bus().devices = {fake::Device{}};

  ASSERT_TRUE(OpenUSB());

  // Exactly one configuration is requested: configuration index 0, interface 0, alternate setting
  // 0, transfers of 8 bytes.
  ASSERT_EQ(fake::bus().configurations.size(), 1u);
  const auto& seen = fake::bus().configurations[0];
  EXPECT_EQ(seen.configurationIndex, 0u);
  EXPECT_EQ(seen.interfaceNumber, 0u);
  EXPECT_EQ(seen.alternateSetting, 0u);
  EXPECT_EQ(seen.maximumTransferSize, 8u);
}

// --- Bring-up failures and what they leave open ----------------------------

struct BringUpCase {
  const char* name;
  fake::Device transmitter;
  // Expected state of each role's handle after the failed bring-up.
  fake::ObjectState usbDevice, inPipe, outPipe;
};

fake::Device withEndpoints(std::vector<std::uint8_t> endpoints) {
  fake::Device device;
  device.endpoints = std::move(endpoints);
  return device;
}

fake::Device refusingConfiguration(fake::ConfigurationStage stage, fake::Status status) {
  fake::Device device;
  device.configurationFault = fake::ConfigurationFault{stage, status};
  return device;
}

void PrintTo(const BringUpCase& c, std::ostream* out) { *out << c.name; }

class BringUp : public Link, public ::testing::WithParamInterface<BringUpCase> {};

TEST_P(BringUp, FailsAndLeavesOpenWhatWasOpened) {
  const BringUpCase& c = GetParam();
  fake::bus().devices = {c.transmitter};

  EXPECT_FALSE(OpenUSB());
  expectStates(c.usbDevice, c.inPipe, c.outPipe);

  // A partly open connection sends nothing, and CloseUSB still closes it all.
  EXPECT_FALSE(Orvane(1, orvane::S1));
  // No read is issued because the handles are never all bound; all three still hold the one
  // device.
  EXPECT_TRUE(requestsStartingWith("read").empty());
  EXPECT_EQ(fake::bus().devicesOpenNow(), 1u);
  CloseUSB();
  expectAllClosed();
  EXPECT_EQ(fake::bus().devicesOpenNow(), 0u);
}

// Bring-up stops at the first failure. With no reply endpoint, the InPipe joined the device but
// stays unbound and the OutPipe is never opened; with no command endpoint, the OutPipe is open but
// unbound.
INSTANTIATE_TEST_SUITE_P(
    Link, BringUp,
    ::testing::Values(
        BringUpCase{
            "ConfigurationRefused",
            refusingConfiguration(fake::ConfigurationStage::SelectingConfiguration, fake::Failure),
            openOn(0), closed(), closed()},
        BringUpCase{"InterfaceClaimedByAnotherProgram",
                    refusingConfiguration(fake::ConfigurationStage::ClaimingInterface, fake::Busy),
                    openOn(0), closed(), closed()},
        BringUpCase{"NoReplyEndpoint", withEndpoints({orvane::CommandEndpoint}), openOn(0),
                    openOn(0), closed()},
        BringUpCase{"NoCommandEndpoint", withEndpoints({orvane::ReplyEndpoint}), openOn(0),
                    boundOn(0, orvane::ReplyEndpoint), openOn(0)}),
    [](const auto& info) { return info.param.name; });

// --- Lifecycle ----------------------------------------------------------

TEST_F(Link, CloseClosesThePipesThenTheDevice) {
  openTransmitterOnly();

  CloseUSB();

  // The pipes close before the device, each logged once.
  EXPECT_EQ(fake::bus().requests,
            (std::vector<std::string>{"close InPipe", "close OutPipe", "close UsbDevice"}));
  expectAllClosed();
  EXPECT_EQ(fake::bus().devicesOpenNow(), 0u);
}

TEST_F(Link, CloseWithNothingOpenDoesNothing) {
  // Closing twice with nothing open logs nothing, because close returns before recording.
  CloseUSB();
  CloseUSB();
  EXPECT_TRUE(fake::bus().requests.empty());
}

TEST_F(Link, OpenWhileReadyReusesTheHandlesAndRepeatsTheRequests) {
  openTransmitterOnly();

  EXPECT_TRUE(OpenUSB());

  // Zero, because each handle is already open and joins without a real open. The configuration and
  // both binds are still requested again.
  EXPECT_EQ(fake::bus().devicesOpened, 0);
  EXPECT_EQ(fake::bus().configurations.size(), 1u);
  EXPECT_EQ(requestsStartingWith("bind"),
            (std::vector<std::string>{"bind InPipe 81", "bind OutPipe 02"}));
  expectReady(0);
}

TEST_F(Link, OpenWhileReadyIsFalseWhenTheDeviceRefusesAgainButKeepsTheHandles) {
  openTransmitterOnly();
  // A fault added after bring-up fails the repeated configuration, but the bound handles are kept.
  fake::bus().devices[0].configurationFault =
      fake::ConfigurationFault{fake::ConfigurationStage::SelectingAlternateSetting, fake::Failure};

  EXPECT_FALSE(OpenUSB());

  expectReady(0);
}

TEST_F(Link, OpenAfterCloseSearchesAfresh) {
  openTransmitterOnly();
  CloseUSB();
  // The reset after CloseUSB puts the transmitter at place 1 on a fresh bus, so reaching it proves
  // a new search.
  fake::resetBus();
  fake::bus().devices = othersThenTransmitter(1);

  EXPECT_TRUE(OpenUSB());

  EXPECT_EQ(fake::bus().devicesOpened, 1);
  expectReady(1);
}

TEST_F(Link, AnExceptionInTheDeviceLayerIsAFailedCall) {
  // The fake list throws std::bad_alloc, and OpenUSB reports that as false instead of passing the
  // exception on.
  fake::bus().throwOnList = true;
  EXPECT_FALSE(OpenUSB());
}

// --- The command frame ----------------------------------------------------

class CommandFrame : public Link, public ::testing::WithParamInterface<WorkedFrame> {};

TEST_P(CommandFrame, IsWrittenAsTheBoardsReadIt) {
  const WorkedFrame& c = GetParam();
  openTransmitterOnly();

  EXPECT_TRUE(Orvane(c.board, c.mask));

  ASSERT_EQ(fake::bus().written.size(), 1u);
  EXPECT_EQ(frameHex(fake::bus().written[0]), frameHex(c.frame));
}

INSTANTIATE_TEST_SUITE_P(Worked, CommandFrame, ::testing::ValuesIn(orvane::test::WorkedFrames));
INSTANTIATE_TEST_SUITE_P(OutOfRange, CommandFrame,
                         ::testing::ValuesIn(orvane::test::OutOfRangeFrames));

// Checks all 65536 board and mask pairs: board 33 decodes as 1, 0 and 64 as 32, and mask 0x1F as
// 0x0F.
TEST(CommandFrameDecoding, EveryBoardAndMaskDecodesToWhatWasAsked) {
  for (unsigned board = 0; board < 256; ++board) {
    for (unsigned mask = 0; mask < 256; ++mask) {
      Frame frame{};
      orvane::buildCommand(frame, static_cast<std::uint8_t>(board),
                           static_cast<std::uint8_t>(mask));
      const auto decoded = orvane::decodeCommand(frame);
      const unsigned address = board % 32;
      ASSERT_EQ(decoded.board, address == 0 ? 32u : address) << board << "/" << mask;
      ASSERT_EQ(decoded.mask, mask & 0x0F) << board << "/" << mask;
    }
  }
}

// --- The exchange -------------------------------------------------------

TEST_F(Link, WritesThenReadsEightBytesWithOneSecondTimeOuts) {
  openTransmitterOnly();

  EXPECT_TRUE(Orvane(3, orvane::S2));

  // One 8-byte write on the OutPipe, then one 8-byte read on the InPipe, each with a 1000 ms
  // timeout.
  EXPECT_EQ(fake::bus().requests, (std::vector<std::string>{"write OutPipe 8", "read InPipe 8"}));
  EXPECT_EQ(fake::bus().timeouts, (std::vector<unsigned>{1000, 1000}));
}

TEST_F(Link, ReplyBytesThreeToSevenGoOutWithTheNextCommand) {
  openTransmitterOnly();
  // Reply bytes 1 and 2 are not carried. Only bytes 3 to 7 of each reply fill the same places of
  // the next command, and the first command has zeros there.
  fake::bus().reads = {fake::ackWith({0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}),
                       fake::ackWith({0, 0, 0, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7})};

  ASSERT_TRUE(Orvane(1, orvane::S1));
  ASSERT_TRUE(Orvane(5, orvane::S3 | orvane::S4));
  ASSERT_TRUE(Orvane(32, 0));

  const auto& written = fake::bus().written;
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(frameHex(written[0]), "42 00 00 00 00 00 00 00");
  EXPECT_EQ(frameHex(written[1]), "0A 03 03 33 44 55 66 77");
  EXPECT_EQ(frameHex(written[2]), "00 00 00 A3 A4 A5 A6 A7");
}

struct ExchangeCase {
  const char* name;
  fake::Step write;
  fake::Step read;
  bool result;
  bool readIssued;
};

// Reply whose first byte is `first`, followed by 1 to 7; `bytes` sets how many of them arrive.
fake::Step replying(std::uint8_t first, std::size_t bytes = 8) {
  return fake::Step{.transferred = bytes, .reply = {first, 1, 2, 3, 4, 5, 6, 7}};
}

void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.name; }

class Exchange : public Link, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(Exchange, IsTrueOnlyForAWholeAcknowledgedReply) {
  const ExchangeCase& c = GetParam();
  openTransmitterOnly();
  // One scripted step per direction; any later transfer takes the default.
  fake::bus().writes = {c.write};
  fake::bus().reads = {c.read};

  EXPECT_EQ(Orvane(9, orvane::AllOutputs), c.result);

  EXPECT_EQ(requestsStartingWith("read").size(), c.readIssued ? 1u : 0u);
}

// Only a full 8-byte reply starting with 0xFA, with a Success status, is true. A failed or short
// write stops before any read is issued.
INSTANTIATE_TEST_SUITE_P(
    Link, Exchange,
    ::testing::Values(
        ExchangeCase{"Acknowledged", {}, replying(0xFA), true, true},
        ExchangeCase{"NotAcknowledged", {}, replying(0x00), false, true},
        ExchangeCase{"AlmostAcknowledged", {}, replying(0xFB), false, true},
        ExchangeCase{"WriteFails", {.status = fake::Failure, .transferred = 0}, {}, false, false},
        ExchangeCase{
            "WriteTimesOut", {.status = fake::TimedOut, .transferred = 0}, {}, false, false},
        ExchangeCase{"ShortWrite", {.transferred = 7}, {}, false, false},
        ExchangeCase{"ReadTimesOut", {}, {.status = fake::TimedOut, .transferred = 0}, false, true},
        ExchangeCase{"ShortAcknowledgedRead", {}, replying(0xFA, 7), false, true},
        ExchangeCase{"ReadFailsAfterDeliveringAnAck",
                     {},
                     {.status = fake::Failure, .transferred = 8, .reply = {0xFA}},
                     false,
                     true}),
    [](const auto& info) { return info.param.name; });

TEST_F(Link, ARefusedReplyStaysInTheBufferForTheNextCommand) {
  openTransmitterOnly();
  // The refused first call still keeps bytes 3 to 7 of its reply, and the second call reads the
  // default acknowledgement.
  fake::bus().reads = {replying(0x15)};

  EXPECT_FALSE(Orvane(2, 0));
  EXPECT_TRUE(Orvane(2, 0));

  EXPECT_EQ(frameHex(fake::bus().written[1]), "04 00 00 03 04 05 06 07");
}

TEST_F(Link, SendingWithoutAnOpenConnectionFailsAtOnce) {
  fake::bus().devices = {fake::Device{}};

  EXPECT_FALSE(Orvane(1, orvane::S1));

  // Without an open connection the single record is the OutPipe's refused transfer: no list, no
  // open and no read.
  EXPECT_EQ(fake::bus().requests, std::vector<std::string>{"refused OutPipe"});
}

TEST_F(Link, SendingAfterCloseFails) {
  openTransmitterOnly();
  CloseUSB();
  fake::bus().forgetWhatWasDone();

  EXPECT_FALSE(Orvane(1, orvane::S1));

  EXPECT_EQ(fake::bus().requests, std::vector<std::string>{"refused OutPipe"});
}

TEST_F(Link, UnpluggedTransmitterFailsTheSendAndKeepsTheHandlesUntilClose) {
  openTransmitterOnly();
  // Unplugged after bring-up, so the write fails with NoDevice and the read is never issued, yet
  // all handles stay bound until CloseUSB.
  fake::bus().devices[0].attached = false;

  EXPECT_FALSE(Orvane(4, orvane::S1));

  EXPECT_TRUE(requestsStartingWith("read").empty());
  expectReady(0);
  CloseUSB();
  expectAllClosed();
}

}  // namespace
