// libOrvaneLink through its three exports, real libusb below it, and the
// emulated transmitter below that.
#include "FrameHex.h"
#include "OrvaneLink.h"
#include "TransmitterEmulator.h"
#include "WorkedFrames.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace orvane::emulator {
namespace {

using namespace std::chrono_literals;

// Calls OpenUSB, Orvane and CloseUSB as a program would, with real libusb underneath and a
// TransmitterEmulator in place of the device. Each test then checks what the emulator recorded:
// commands, configurations, claims, cancelled transfers and open handles. The fixture's attach
// builds the emulator from a DeviceSetup and a Behaviour, and tests swap the behaviour between
// calls with setBehaviour. TearDown calls CloseUSB before the emulator goes and fails on any
// unexpected usbfs request. HandleCloseLimit bounds each wait for handles to close.
constexpr auto HandleCloseLimit = 10s;  // generous: only guards against a hang

class LinkAgainstEmulator : public ::testing::Test {
 protected:
  // Emplacing destroys any earlier emulator first. A test that attaches twice therefore calls
  // CloseUSB in between, as NoTransmitterMeansFalseEverywhere does.
  void attach(const DeviceSetup& setup = {}, const Behaviour& behaviour = {}) {
    emulator.emplace(setup, behaviour);
  }
  // CloseUSB comes first because the emulator is a fixture member that outlives TearDown. Only the
  // first unexpected request is named, in hex.
  void TearDown() override {
    CloseUSB();
    if (emulator) {
      EXPECT_TRUE(emulator->unexpectedRequests().empty())
          << "first unexpected usbfs request: 0x" << std::hex
          << emulator->unexpectedRequests().front().request;
    }
  }

  std::optional<TransmitterEmulator> emulator;
};

// Where libusb lists the transmitter, seen through libusb itself.
std::optional<std::size_t> transmitterListIndex() {
  libusb_context* context = nullptr;
  // Uses a libusb context created and exited here. Gives nullopt when libusb will not start or no
  // device has the transmitter's vendor and product IDs.
  if (libusb_init(&context) != 0) return std::nullopt;
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  std::optional<std::size_t> found;
  for (ssize_t i = 0; i < count && !found; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(devices[i], &descriptor) == 0 &&
        descriptor.idVendor == TransmitterVendorId && descriptor.idProduct == TransmitterProductId)
      found = static_cast<std::size_t>(i);
  }
  // A negative count is an error with no list to free. The 1 also unreferences every listed
  // device.
  if (count >= 0) libusb_free_device_list(devices, 1);
  libusb_exit(context);
  return found;
}

TEST_F(LinkAgainstEmulator, WorkedFramesArriveAsTheDeviceExpectsThem) {
  // The out-of-range frames are appended, so they are sent after the in-range ones in the same
  // session and compared in the same order.
  std::vector<test::WorkedFrame> worked(std::begin(test::WorkedFrames),
                                        std::end(test::WorkedFrames));
  worked.insert(worked.end(), std::begin(test::OutOfRangeFrames), std::end(test::OutOfRangeFrames));
  attach();
  ASSERT_TRUE(OpenUSB());
  // Every reply is all zero after the acknowledgement, so bytes 3 to 7 stay zero.
  for (const auto& [board, mask, expected] : worked) EXPECT_TRUE(Orvane(board, mask));

  const auto received = emulator->commands();
  ASSERT_EQ(received.size(), worked.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(worked[i]));
    EXPECT_EQ(test::frameHex(received[i]), test::frameHex(worked[i].frame));
  }
}

TEST_F(LinkAgainstEmulator, ReplyBytes3To7GoOutWithTheNextCommand) {
  Behaviour behaviour;
  behaviour.replyTail = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  attach({}, behaviour);
  ASSERT_TRUE(OpenUSB());
  ASSERT_TRUE(Orvane(7, 0x09));
  // Board 7 with 0x09 goes out with zeros after byte 2. Its reply tail 11 to 17 fills reply bytes
  // 1 to 7, so 13 14 15 16 17 end the command for board 5. The tail changes before that second
  // call, so its reply brings 23 to 27 to the third command.
  behaviour.replyTail = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27};
  emulator->setBehaviour(behaviour);
  ASSERT_TRUE(Orvane(5, 0x0C));
  ASSERT_TRUE(Orvane(1, 0x00));

  const auto received = emulator->commands();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(test::frameHex(received[0]), "4E 03 00 00 00 00 00 00");  // nothing to carry yet
  EXPECT_EQ(test::frameHex(received[1]), "0A 03 03 13 14 15 16 17");
  EXPECT_EQ(test::frameHex(received[2]), "02 00 00 23 24 25 26 27");
}

TEST_F(LinkAgainstEmulator, OnlyAnAcknowledgingFirstByteGivesTrue) {
  const struct {
    std::uint8_t head;
    bool expected;
  } cases[] = {{0xFA, true}, {0x00, false}, {0xFB, false}, {0xAF, false}, {0xFF, false}};
  attach();
  ASSERT_TRUE(OpenUSB());
  // Each case changes only the reply's first byte. Among these values only 0xFA gives true, and
  // the unary plus prints the byte as a number.
  for (const auto& [head, expected] : cases) {
    Behaviour behaviour;
    behaviour.replyHead = head;
    emulator->setBehaviour(behaviour);
    EXPECT_EQ(Orvane(3, 0x01), expected) << "reply byte 0 = 0x" << std::hex << +head;
  }
}

TEST_F(LinkAgainstEmulator, SilentTransmitterTimesOutCancelsTheReadAndTheNextCallWorks) {
  Behaviour silent;
  silent.silent = true;
  attach({}, silent);
  ASSERT_TRUE(OpenUSB());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Orvane(2, 0x01));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(emulator->cancelledTransfers(), 1u);

  emulator->setBehaviour({});
  EXPECT_TRUE(Orvane(4, 0x02));
  const auto received = emulator->commands();
  ASSERT_EQ(received.size(), 2u);
  // Board 4 with 0x02. No reply came back to the timed-out call, so bytes 3 to 7 have nothing to
  // carry and stay zero.
  EXPECT_EQ(test::frameHex(received[1]), "88 00 00 00 00 00 00 00");
}

TEST_F(LinkAgainstEmulator, ShortTransfersFailEvenWithAnAcknowledgingFirstByte) {
  const struct {
    const char* what;
    std::size_t bytesTaken;
    std::size_t replyLength;
  } cases[] = {{"short write", 7, 8}, {"short read", 8, 7}, {"one-byte read", 8, 1}};
  attach();
  ASSERT_TRUE(OpenUSB());
  // The first byte stays at its default and only one transfer is shortened: 7 of 8 bytes taken, or
  // a reply of 7 or 1 bytes. Each case must still give false.
  for (const auto& [what, bytesTaken, replyLength] : cases) {
    Behaviour behaviour;
    behaviour.bytesTaken = bytesTaken;
    behaviour.replyLength = replyLength;
    emulator->setBehaviour(behaviour);
    EXPECT_FALSE(Orvane(6, 0x01)) << what;
  }
}

TEST_F(LinkAgainstEmulator, SetsTheConfigurationByItsValueAndClaimsInterface0) {
  DeviceSetup setup;
  setup.configurationValue = 3;  // not the index 0 that names it
  attach(setup);
  ASSERT_TRUE(OpenUSB());
  // The value 3 reaches set-configuration. Interface 0 is then claimed and alternate setting 0
  // selected on it, each recorded once.
  EXPECT_EQ(emulator->configurationsSet(), std::vector<unsigned>{3});
  EXPECT_EQ(emulator->interfacesClaimed(), std::vector<unsigned>{0});
  const std::vector<std::pair<unsigned, unsigned>> interface0Setting0{{0, 0}};
  EXPECT_EQ(emulator->settingsSelected(), interface0Setting0);
  EXPECT_TRUE(Orvane(9, 0x0F));
}

TEST_F(LinkAgainstEmulator, WorksOnInterruptEndpointsToo) {
  DeviceSetup setup;
  setup.endpointType = EndpointType::Interrupt;
  attach(setup);
  ASSERT_TRUE(OpenUSB());
  EXPECT_TRUE(Orvane(9, 0x0F));
  EXPECT_EQ(emulator->commands().size(), 1u);
}

struct Neighbours {
  unsigned before;
  unsigned after;
  bool unreadable;
  std::size_t listedAt;  // where libusb must list the transmitter
};

void PrintTo(const Neighbours& n, std::ostream* out) {
  *out << n.before << " before, " << n.after << " after"
       << (n.unreadable ? ", one unreadable" : "");
}

class FindsTheTransmitterAmongOthers : public LinkAgainstEmulator,
                                       public ::testing::WithParamInterface<Neighbours> {};

TEST_P(FindsTheTransmitterAmongOthers, AndTalksToIt) {
  const Neighbours neighbours = GetParam();
  DeviceSetup setup;
  setup.othersBefore = neighbours.before;
  setup.othersAfter = neighbours.after;
  setup.unreadableOther = neighbours.unreadable;
  // Checks with libusb itself that the emulated bus lists the transmitter at the expected index,
  // so a failure here blames the layout, not the link.
  attach(setup);
  ASSERT_EQ(transmitterListIndex(), neighbours.listedAt)
      << "the emulated bus is not laid out as meant";

  ASSERT_TRUE(OpenUSB());
  EXPECT_TRUE(Orvane(12, 0x03));
  EXPECT_EQ(emulator->commands().size(), 1u);
}

// The first "other" has the transmitter's vendor and another product.
INSTANTIATE_TEST_SUITE_P(Listing, FindsTheTransmitterAmongOthers,
                         ::testing::Values(Neighbours{0, 0, false, 0}, Neighbours{3, 0, false, 3},
                                           Neighbours{0, 3, false, 0}, Neighbours{2, 2, false, 2},
                                           // unreadable descriptors keep a device off the list
                                           Neighbours{3, 1, true, 2}),
                         [](const auto& info) {
                           // Builds names such as 3Before1AfterOneUnreadable from the counts. In
                           // that last case one of the three devices before is unreadable and left
                           // off libusb's list, so the transmitter is listed at index 2.
                           const Neighbours& n = info.param;
                           return std::to_string(n.before) + "Before" + std::to_string(n.after) +
                                  "After" + (n.unreadable ? "OneUnreadable" : "");
                         });

TEST_F(LinkAgainstEmulator, NoTransmitterMeansFalseEverywhere) {
  // With 0 others the bus is empty; with 4, one of them is unreadable. Each pass ends with
  // CloseUSB because the next attach destroys this emulator.
  for (unsigned others : {0u, 4u}) {
    DeviceSetup setup;
    setup.transmitterPresent = false;
    setup.othersBefore = others;
    setup.unreadableOther = others > 0;
    attach(setup);
    EXPECT_FALSE(OpenUSB()) << others << " other devices";
    EXPECT_FALSE(Orvane(1, 0x01));
    CloseUSB();
  }
}

TEST_F(LinkAgainstEmulator, OrvaneWithoutOpenUSBSendsNothing) {
  attach();
  EXPECT_FALSE(Orvane(1, 0x01));
  EXPECT_TRUE(emulator->commands().empty());
}

TEST_F(LinkAgainstEmulator, RefusedConfigurationFailsAndCloseUSBLetsTheDeviceGo) {
  Behaviour refusing;
  refusing.refuseConfiguration = true;
  attach({}, refusing);
  EXPECT_FALSE(OpenUSB());
  EXPECT_FALSE(Orvane(1, 0x01));
  EXPECT_TRUE(emulator->commands().empty());
  // OpenUSB has failed, yet CloseUSB is still called. After it, the emulator must see no open
  // handle within HandleCloseLimit.
  CloseUSB();
  EXPECT_TRUE(emulator->waitForNoOpenHandles(HandleCloseLimit));
}

TEST_F(LinkAgainstEmulator, ADeviceWithoutTheReplyEndpointIsRefused) {
  DeviceSetup setup;
  setup.hasReplyEndpoint = false;
  attach(setup);
  EXPECT_FALSE(OpenUSB());
  EXPECT_FALSE(Orvane(1, 0x01));
}

TEST_F(LinkAgainstEmulator, UnpluggedBetweenCommands) {
  attach();
  ASSERT_TRUE(OpenUSB());
  ASSERT_TRUE(Orvane(1, 0x01));
  emulator->unplug();
  EXPECT_FALSE(Orvane(2, 0x01));
  CloseUSB();
  EXPECT_TRUE(emulator->waitForNoOpenHandles(HandleCloseLimit));
  EXPECT_FALSE(OpenUSB()) << "an unplugged transmitter is still found";
}

TEST_F(LinkAgainstEmulator, UnpluggedDuringTheRead) {
  Behaviour silent;
  silent.silent = true;
  attach({}, silent);
  ASSERT_TRUE(OpenUSB());
  // Unplugs only once the link's read is pending, so the removal lands in the middle of Orvane's
  // exchange.
  std::thread unplugger([this] {
    emulator->waitForPendingRead();
    emulator->unplug();
  });
  EXPECT_FALSE(Orvane(1, 0x01));
  unplugger.join();
  // The read ended with the device, not by a time-out.
  EXPECT_EQ(emulator->cancelledTransfers(), 0u);
  EXPECT_FALSE(Orvane(1, 0x01));
  CloseUSB();
  EXPECT_TRUE(emulator->waitForNoOpenHandles(HandleCloseLimit));
}

TEST_F(LinkAgainstEmulator, OpenUSBAfterCloseUSBStartsAfresh) {
  attach();
  ASSERT_TRUE(OpenUSB());
  ASSERT_TRUE(Orvane(1, 0x01));
  CloseUSB();
  ASSERT_TRUE(emulator->waitForNoOpenHandles(HandleCloseLimit));
  EXPECT_TRUE(emulator->interfacesClaimed().empty());
  // Between CloseUSB and the next OpenUSB, Orvane gives false and sends nothing. That is why only
  // two commands are counted at the end.
  EXPECT_FALSE(Orvane(1, 0x01));

  ASSERT_TRUE(OpenUSB());
  EXPECT_EQ(emulator->interfacesClaimed(), std::vector<unsigned>{0});
  EXPECT_TRUE(Orvane(2, 0x02));
  EXPECT_EQ(emulator->commands().size(), 2u);
}

TEST_F(LinkAgainstEmulator, OpenUSBAgainWhileReadyKeepsWorking) {
  attach();
  ASSERT_TRUE(OpenUSB());
  // A second OpenUSB on an open link gives true and keeps one handle, not two.
  EXPECT_TRUE(OpenUSB());
  EXPECT_TRUE(Orvane(1, 0x01));
  EXPECT_EQ(emulator->openHandles(), 1u);
}

TEST_F(LinkAgainstEmulator, CloseUSBIsHarmlessBeforeOpenAndTwice) {
  attach();
  // CloseUSB before any OpenUSB, and twice after one, must leave OpenUSB able to work again.
  CloseUSB();
  ASSERT_TRUE(OpenUSB());
  CloseUSB();
  CloseUSB();
  EXPECT_TRUE(emulator->waitForNoOpenHandles(HandleCloseLimit));
  EXPECT_TRUE(OpenUSB());
}

}  // namespace
}  // namespace orvane::emulator
