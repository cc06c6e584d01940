// The C++ face against the scripted device layer: what each failing step is
// called and how it is classed, which transmitter a port path picks, that a
// failed open holds nothing, and what a send reports.
#include "FakeUsbIo.h"
#include "LinkErrorText.h"
#include "Transmitter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32  // the daemon and its socket are POSIX only
#include "ForbiddenSocket.h"
#endif

namespace {

using orvane::testing::text;

using orvane::LinkErrorKind;
using orvane::Transmitter;
using Stage = fake::ConfigurationStage;

class Face : public ::testing::Test {
 protected:
  // Each test starts from an empty bus, so devices, faults, scripted steps and counters from an
  // earlier test do not carry over.
  void SetUp() override { fake::resetBus(); }

  // Two separate counts, the live fake objects and the devices open right now, must both be zero.
  static void expectNothingHeld() {
    EXPECT_EQ(fake::openObjects(), 0);
    EXPECT_EQ(fake::bus().devicesOpenNow(), 0u);
  }
};

// --- Opening ------------------------------------------------------------

struct OpenCase {
  // Used both as the test's name and as what PrintTo shows.
  const char* name;
  std::vector<fake::Device> devices;
  // Empty means no port is named, so the first matching transmitter is taken.
  std::string portPath;
  // The result as text() renders it: "ok" or "Kind: message".
  std::string expected;
  // Makes the listing of the bus itself fail, ahead of any device.
  bool listFails = false;
};

// Lets gtest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

// Starts from a default fake::Device, which the cases below treat as a transmitter on port 1-1.
// The default then has one change applied.
fake::Device transmitterWith(void (*change)(fake::Device&)) {
  fake::Device device;
  change(device);
  return device;
}

// A default transmitter that fails with status at the given configuration stage.
fake::Device refusing(Stage stage, fake::Status status) {
  fake::Device device;
  device.configurationFault = fake::ConfigurationFault{stage, status};
  return device;
}

class FailedOpen : public Face, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(FailedOpen, NamesTheStepAndTheStatusAndHoldsNothing) {
  const OpenCase& c = GetParam();
  // Copies the case's devices into the bus, so each instantiation sees its own scripted bus.
  fake::bus().devices = c.devices;
  fake::bus().listFails = c.listFails;
  Transmitter transmitter;

  EXPECT_EQ(text(transmitter.open(c.portPath)), c.expected);

  // A failed open must leave no partial state: nothing is open, no port is remembered, nothing is
  // attached, and every fake object is released.
  EXPECT_FALSE(transmitter.isOpen());
  EXPECT_EQ(transmitter.portPath(), "");
  EXPECT_FALSE(transmitter.isAttached());
  expectNothingHeld();
}

// The kind depends on both the status and the step. Busy while selecting the configuration or
// claiming the interface gives InUse, AccessDenied gives AccessDenied, NoDevice gives Gone, and
// other failures give Failed. A device with the transmitter's vendor but another product is not a
// match. The last case names port 1-1, so choosing by port also reaches endpoint binding.
INSTANTIATE_TEST_SUITE_P(
    Face, FailedOpen,
    ::testing::Values(
        OpenCase{"NoDevice", {}, "", "NotFound: no transmitter (0c70:0000) is attached"},
        OpenCase{"OnlyOtherDevices",
                 {fake::otherDevice(), fake::otherDevice(orvane::TransmitterVendorId, 1)},
                 "",
                 "NotFound: no transmitter (0c70:0000) is attached"},
        OpenCase{"NoneOnTheNamedPort",
                 {fake::transmitterOn("1-4.1"), fake::transmitterOn("1-4.3")},
                 "1-4.2",
                 "NotFound: no transmitter (0c70:0000) on port 1-4.2"},
        OpenCase{"AnotherDeviceOnTheNamedPort",
                 {[] {
                   // The port matches but the ids do not, so a port alone is not enough to pick a
                   // device.
                   fake::Device other = fake::otherDevice();
                   other.portPath = "1-4.2";
                   return other;
                 }()},
                 "1-4.2",
                 "NotFound: no transmitter (0c70:0000) on port 1-4.2"},
        OpenCase{"BusCannotBeListed",
                 {fake::Device{}},
                 "",
                 "Failed: listing the USB devices: LIBUSB_ERROR_IO",
                 true},
        OpenCase{"NoPermission",
                 {transmitterWith([](fake::Device& d) { d.openStatus = fake::AccessDenied; })},
                 "",
                 "AccessDenied: opening 1-1: LIBUSB_ERROR_ACCESS"},
        OpenCase{"UnpluggedWhileOpening",
                 {transmitterWith([](fake::Device& d) { d.openStatus = fake::NoDevice; })},
                 "",
                 "Gone: opening 1-1: LIBUSB_ERROR_NO_DEVICE"},
        OpenCase{"NoConfigurationDescriptor",
                 {refusing(Stage::ReadingDescriptor, fake::NotFound)},
                 "",
                 "Failed: reading configuration descriptor 0 of 1-1: LIBUSB_ERROR_NOT_FOUND"},
        OpenCase{"ConfigurationHeldByAnotherProgram",
                 {refusing(Stage::SelectingConfiguration, fake::Busy)},
                 "",
                 "InUse: selecting the configuration of 1-1: LIBUSB_ERROR_BUSY"},
        OpenCase{"InterfaceClaimedByAnotherProgram",
                 {refusing(Stage::ClaimingInterface, fake::Busy)},
                 "",
                 "InUse: claiming interface 0 of 1-1: LIBUSB_ERROR_BUSY"},
        OpenCase{"AlternateSettingRefused",
                 {refusing(Stage::SelectingAlternateSetting, fake::Failure)},
                 "",
                 "Failed: selecting alternate setting 0 of interface 0 of 1-1: LIBUSB_ERROR_IO"},
        OpenCase{
            "NoReplyEndpoint",
            {transmitterWith([](fake::Device& d) { d.endpoints = {orvane::CommandEndpoint}; })},
            "",
            "Failed: binding reply endpoint 0x81 of 1-1: LIBUSB_ERROR_NOT_FOUND"},
        OpenCase{"NoCommandEndpoint",
                 {transmitterWith([](fake::Device& d) { d.endpoints = {orvane::ReplyEndpoint}; })},
                 "1-1",
                 "Failed: binding command endpoint 0x02 of 1-1: LIBUSB_ERROR_NOT_FOUND"}),
    [](const auto& info) { return info.param.name; });

#ifndef _WIN32
// A user outside the daemon's group is told so, with the socket's path; the
// transmitter the daemon holds is not reached for directly (here one is
// attached that it would open).
TEST_F(Face, NoPermissionOnTheDaemonsSocketIsItsOwnError) {
  // An attached transmitter that a direct open would succeed on. This makes devicesOpened == 0
  // below a real check that no fallback happened.
  fake::bus().devices = {fake::transmitterOn("1-4.2")};
  const orvane::testing::ForbiddenSocket forbidden;
  const std::string expected =
      "DaemonAccessDenied: permission denied on the daemon's socket " + forbidden.path().string();
  // All the checks are folded into one bool returned from the lambda, so that they run while the
  // socket is denied.
  EXPECT_TRUE(forbidden.whereDenied([&] {
    Transmitter transmitter;
    const auto opened = transmitter.openShared();
    const auto found = orvane::findSharingDaemon();
    const auto status = orvane::readDaemonStatus();
    // openShared, findSharingDaemon and readDaemonStatus all report DaemonAccessDenied, and
    // openShared opens no USB device itself.
    return text(opened) == expected && !transmitter.isOpen() && fake::bus().devicesOpened == 0 &&
           !found && found.error().kind == LinkErrorKind::DaemonAccessDenied && !status &&
           status.error().kind == LinkErrorKind::DaemonAccessDenied;
  }));
}
#endif

TEST_F(Face, AnOpenErrorCarriesThePortOfTheTransmitterConcerned) {
  fake::Device held = fake::transmitterOn("1-4.2");
  // The only device is a transmitter whose interface is claimed elsewhere, so a plain open fails
  // with InUse on its own port.
  held.configurationFault = fake::ConfigurationFault{Stage::ClaimingInterface, fake::Busy};
  fake::bus().devices = {held};
  Transmitter transmitter;

  const auto inUse = transmitter.open();
  // Names a port with no device, so the error carries the named port even though a transmitter
  // exists elsewhere.
  const auto elsewhere = transmitter.open("2-1");
  fake::bus().devices.clear();
  // Nothing is attached and no port was named, so the error has no port.
  const auto none = transmitter.open();

  ASSERT_FALSE(inUse || elsewhere || none);
  EXPECT_EQ(inUse.error().portPath, "1-4.2");
  EXPECT_EQ(elsewhere.error().portPath, "2-1");
  EXPECT_EQ(none.error().portPath, "");
}

TEST_F(Face, OpensTheFirstTransmitterWhenNoPortIsNamed) {
  // Bus order is not port order: "3-2" is taken over "1-4.2" because it comes first.
  fake::bus().devices = {fake::otherDevice(), fake::transmitterOn("3-2"),
                         fake::transmitterOn("1-4.2")};
  Transmitter transmitter;

  ASSERT_EQ(text(transmitter.open()), "ok");

  EXPECT_TRUE(transmitter.isOpen());
  EXPECT_EQ(transmitter.portPath(), "3-2");
  // openOn and boundOn take a device's position in bus().devices. Here it is 1, because position 0
  // holds the other device.
  EXPECT_EQ(fake::state(fake::Object::OutPipe), fake::boundOn(1, orvane::CommandEndpoint));
  EXPECT_EQ(fake::bus().devicesOpened, 1);
}

TEST_F(Face, OpensTheTransmitterOnTheNamedPortOnly) {
  // "1-4" must match exactly. "1-4.2" comes earlier in the list but is not chosen, and position 3
  // is opened.
  fake::bus().devices = {fake::transmitterOn("3-2"), fake::otherDevice(),
                         fake::transmitterOn("1-4.2"), fake::transmitterOn("1-4")};
  Transmitter transmitter;

  ASSERT_EQ(text(transmitter.open("1-4")), "ok");

  EXPECT_EQ(transmitter.portPath(), "1-4");
  EXPECT_EQ(fake::state(fake::Object::UsbDevice), fake::openOn(3));
  EXPECT_EQ(fake::state(fake::Object::InPipe), fake::boundOn(3, orvane::ReplyEndpoint));
  EXPECT_EQ(fake::state(fake::Object::OutPipe), fake::boundOn(3, orvane::CommandEndpoint));
  EXPECT_EQ(fake::bus().devicesOpened, 1);
}

TEST_F(Face, OpeningAgainLetsGoOfTheTransmitterItHeld) {
  fake::bus().devices = {fake::transmitterOn("1-1"), fake::transmitterOn("1-2")};
  Transmitter transmitter;
  ASSERT_EQ(text(transmitter.open("1-1")), "ok");

  ASSERT_EQ(text(transmitter.open("1-2")), "ok");

  EXPECT_EQ(fake::bus().devicesOpenNow(), 1u);
  // The key is a device's position in the list. Only position 1, the second transmitter, still has
  // a holder, so the first was released.
  EXPECT_EQ(fake::bus().holders.count(1), 1u);
  EXPECT_EQ(transmitter.portPath(), "1-2");
}

TEST_F(Face, AFailedOpenAfterASuccessfulOneHoldsNothing) {
  fake::bus().devices = {fake::transmitterOn("1-1")};
  Transmitter transmitter;
  ASSERT_EQ(text(transmitter.open()), "ok");

  // The earlier open is given up before the search fails, so nothing stays held after this error.
  EXPECT_EQ(text(transmitter.open("1-9")), "NotFound: no transmitter (0c70:0000) on port 1-9");

  EXPECT_FALSE(transmitter.isOpen());
  expectNothingHeld();
}

TEST_F(Face, CloseAndDestructionReleaseTheDevice) {
  fake::bus().devices = {fake::Device{}};
  {
    Transmitter transmitter;
    ASSERT_EQ(text(transmitter.open()), "ok");
    // close releases everything and forgets the port. The same object can then open again, and
    // leaving the scope releases that second open.
    transmitter.close();
    expectNothingHeld();
    EXPECT_EQ(transmitter.portPath(), "");
    ASSERT_EQ(text(transmitter.open()), "ok");
  }
  expectNothingHeld();
}

TEST_F(Face, AMovedTransmitterStaysOpenInItsNewOwner) {
  fake::bus().devices = {fake::transmitterOn("2-3")};
  Transmitter first;
  ASSERT_EQ(text(first.open()), "ok");

  // Moving hands the open device to second, which can send on it. first becomes closed and answers
  // like a fresh object.
  Transmitter second = std::move(first);

  EXPECT_TRUE(second.isOpen());
  EXPECT_EQ(second.portPath(), "2-3");
  EXPECT_EQ(text(second.send(1, orvane::S1)), "ok");
  // The moved-from object is closed and usable again.
  EXPECT_FALSE(first.isOpen());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(text(first.send(1, orvane::S1)), "Failed: no transmitter is open");
  // Assigning an empty Transmitter releases the device second held.
  second = Transmitter{};
  expectNothingHeld();
}

// --- Listing ------------------------------------------------------------

TEST_F(Face, ListsTheAttachedTransmittersInSearchOrder) {
  // A transmitter that is no longer attached is left out of the list, and so is the
  // non-transmitter.
  fake::Device unplugged = fake::transmitterOn("1-7");
  unplugged.attached = false;
  fake::bus().devices = {fake::otherDevice(), fake::transmitterOn("1-4.2"), unplugged,
                         fake::transmitterOn("2-1")};
  // busNumber and deviceAddress come from the device, not from the port path. "2-1" still reports
  // bus 1 and the address set here, 9.
  fake::bus().devices[3].address = 9;

  const auto listed = orvane::listTransmitters();

  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).portPath, "1-4.2");
  EXPECT_EQ(listed->at(1).portPath, "2-1");
  EXPECT_EQ(listed->at(1).busNumber, 1u);
  EXPECT_EQ(listed->at(1).deviceAddress, 9u);
  expectNothingHeld();
}

TEST_F(Face, ListingTheSameDevicesTheSearchWouldTry) {
  // Positions 0 to 125 are other devices and position 126, the 127th, is a transmitter. The 128th
  // device is beyond what the search tries, and the listing uses the same limit, so only "1-127"
  // is listed.
  std::vector<fake::Device> devices(127, fake::otherDevice());
  devices[126] = fake::transmitterOn("1-127");
  devices.push_back(fake::transmitterOn("1-128"));  // past the searched devices
  fake::bus().devices = devices;

  const auto listed = orvane::listTransmitters();

  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).portPath, "1-127");
}

TEST_F(Face, AnUnreadableBusListsNothingAndSaysWhy) {
  fake::bus().devices = {fake::Device{}};
  // Listing fails even though a transmitter is present, and the message names the listing step
  // with the status.
  fake::bus().listFails = true;

  const auto listed = orvane::listTransmitters();

  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "listing the USB devices: LIBUSB_ERROR_IO");
}

TEST_F(Face, AnExceptionWhileListingIsAnErrorNotAThrow) {
  // Listing throws inside the device layer. listTransmitters must turn this into a Failed result
  // with the listing prefix instead of letting it escape.
  fake::bus().throwOnList = true;

  const auto listed = orvane::listTransmitters();

  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, LinkErrorKind::Failed);
  EXPECT_TRUE(listed.error().message.starts_with("listing the USB devices: "))
      << listed.error().message;
}

// --- Sending --------------------------------------------------------------

struct SendCase {
  const char* name;
  // A default Step is a full, successful 8-byte transfer, as the cases with {} show.
  fake::Step write;
  fake::Step read;
  std::string expected;
};

void PrintTo(const SendCase& c, std::ostream* out) { *out << c.name; }

// An 8-byte reply whose byte 0 is first, followed by 1 to 7. bytes can make the transfer report
// fewer bytes.
fake::Step replying(std::uint8_t first, std::size_t bytes = 8) {
  return fake::Step{.transferred = bytes, .reply = {first, 1, 2, 3, 4, 5, 6, 7}};
}

class Send : public Face, public ::testing::WithParamInterface<SendCase> {};

TEST_P(Send, ReportsTheOutcomeOfOneExchange) {
  const SendCase& c = GetParam();
  fake::bus().devices = {fake::transmitterOn("1-4.2")};
  Transmitter transmitter;
  ASSERT_EQ(text(transmitter.open()), "ok");
  // Exactly one write and one read are scripted for the single exchange under test.
  fake::bus().writes = {c.write};
  fake::bus().reads = {c.read};

  EXPECT_EQ(text(transmitter.send(9, orvane::AllOutputs)), c.expected);

  // A failed send leaves the transmitter open: closing is the caller's call.
  EXPECT_TRUE(transmitter.isOpen());
}

// Acknowledged means byte 0 is exactly 0xFA, so 0xFB is refused. A timed-out write is reported
// before any read. Short transfers are measured against 8 bytes. A read that returns an error
// status fails even though all 8 bytes arrived starting with 0xFA, so the status is checked before
// the contents.
INSTANTIATE_TEST_SUITE_P(
    Face, Send,
    ::testing::Values(
        SendCase{"Acknowledged", {}, replying(0xFA), "ok"},
        SendCase{"Refused",
                 {},
                 replying(0x00),
                 "NotAcknowledged: 1-4.2 did not acknowledge the command: reply byte 0 was 0x00, "
                 "not 0xFA"},
        SendCase{"AlmostAcknowledged",
                 {},
                 replying(0xFB),
                 "NotAcknowledged: 1-4.2 did not acknowledge the command: reply byte 0 was 0xFB, "
                 "not 0xFA"},
        SendCase{"WriteTimesOut",
                 {.status = fake::TimedOut, .transferred = 0},
                 {},
                 "TimedOut: writing the command to 1-4.2: LIBUSB_ERROR_TIMEOUT"},
        SendCase{"ReplyTimesOut",
                 {},
                 {.status = fake::TimedOut, .transferred = 0},
                 "TimedOut: reading the reply from 1-4.2: LIBUSB_ERROR_TIMEOUT"},
        SendCase{"ShortWrite",
                 {.transferred = 7},
                 {},
                 "Failed: writing the command to 1-4.2: 7 of 8 bytes went out"},
        SendCase{"ShortAcknowledgedReply",
                 {},
                 replying(0xFA, 3),
                 "Failed: reading the reply from 1-4.2: 3 of 8 bytes came back"},
        SendCase{"ReadFailsAfterDeliveringAnAck",
                 {},
                 {.status = fake::Failure, .transferred = 8, .reply = {0xFA}},
                 "Failed: reading the reply from 1-4.2: LIBUSB_ERROR_IO"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Face, SendWritesTheCommandFrameAndCarriesTheReplyTail) {
  fake::bus().devices = {fake::Device{}};
  Transmitter transmitter;
  ASSERT_EQ(text(transmitter.open()), "ok");
  // Bytes 3 to 7 of this reply are nonzero, so they can be followed into the next frame.
  fake::bus().reads = {fake::ackWith({0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77})};

  ASSERT_EQ(text(transmitter.send(7, orvane::S1 | orvane::S4)), "ok");
  ASSERT_EQ(text(transmitter.send(32, orvane::AllOutputs)), "ok");

  const auto& written = fake::bus().written;
  ASSERT_EQ(written.size(), 2u);
  // The first frame carries zeros in bytes 3 to 7. The second carries bytes 3 to 7 of the reply to
  // the first send.
  EXPECT_EQ(written[0], (orvane::Frame{0x4E, 0x03, 0x00, 0, 0, 0, 0, 0}));
  EXPECT_EQ(written[1], (orvane::Frame{0xC0, 0x03, 0x03, 0x33, 0x44, 0x55, 0x66, 0x77}));
  // Two sends make four transfers, a write and a read each, and every one uses a 1000 timeout.
  EXPECT_EQ(fake::bus().timeouts, (std::vector<unsigned>{1000, 1000, 1000, 1000}));
}

TEST_F(Face, SendingWithNothingOpenTouchesNoDevice) {
  fake::bus().devices = {fake::Device{}};
  Transmitter transmitter;

  EXPECT_EQ(text(transmitter.send(1, orvane::S1)), "Failed: no transmitter is open");

  // With nothing open the send fails before asking the device layer for anything, not even a
  // listing.
  EXPECT_TRUE(fake::bus().requests.empty());
}

// --- Unplugging -----------------------------------------------------------

TEST_F(Face, AnUnpluggedTransmitterIsGoneThenNoLongerAttached) {
  fake::bus().devices = {fake::otherDevice(), fake::transmitterOn("1-4.2")};
  Transmitter transmitter;
  ASSERT_EQ(text(transmitter.open()), "ok");
  ASSERT_TRUE(transmitter.isAttached());

  // Unplugs the held transmitter at position 1 without changing the list.
  fake::bus().devices[1].attached = false;

  // The write is the first step to notice the unplug, and it reports Gone. close must still
  // release the dead handle.
  EXPECT_EQ(text(transmitter.send(3, orvane::S2)),
            "Gone: writing the command to 1-4.2: LIBUSB_ERROR_NO_DEVICE");
  EXPECT_FALSE(transmitter.isAttached());
  transmitter.close();
  expectNothingHeld();
}

TEST_F(Face, AnotherDeviceOnTheSamePortIsNotTheOneHeld) {
  fake::bus().devices = {fake::transmitterOn("1-4.2")};
  Transmitter transmitter;
  ASSERT_EQ(text(transmitter.open()), "ok");

  // Replugged: same port, new address.
  fake::bus().devices[0].attached = false;
  // A transmitter back on the same port, but with a new address. isAttached does not count it as
  // the one held.
  fake::Device replugged = fake::transmitterOn("1-4.2");
  replugged.address = 40;
  fake::bus().devices.push_back(replugged);

  EXPECT_FALSE(transmitter.isAttached());
}

TEST_F(Face, IsAttachedOpensNothing) {
  fake::bus().devices = {fake::Device{}};
  Transmitter transmitter;
  ASSERT_EQ(text(transmitter.open()), "ok");
  // Clears the request log after opening, so that only what isAttached does is recorded.
  fake::bus().forgetWhatWasDone();

  EXPECT_TRUE(transmitter.isAttached());

  // isAttached only lists the bus. A Transmitter that was never opened is not attached.
  EXPECT_EQ(fake::bus().requests, std::vector<std::string>{"list"});
  EXPECT_FALSE(Transmitter{}.isAttached());
}

}  // namespace
