// The C++ face through real libusb against the emulated transmitter: what it
// reports for a send, a refusal, a silent transmitter, an unplug, a device
// held by another program, and that a failed open leaves no handle behind.
#include "LinkErrorText.h"
#include "Transmitter.h"
#include "TransmitterEmulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using orvane::testing::text;

using namespace std::chrono_literals;
using emulator::Behaviour;
using emulator::DeviceSetup;
using emulator::TransmitterEmulator;

// Waits for handle closing rely on this limit.
constexpr auto HandleCloseLimit = 10s;  // generous: only guards against a hang

// The bus learns of an unplug a moment after it happened.
bool detachedWithin(const Transmitter& transmitter, std::chrono::milliseconds limit) {
  // Polls isAttached every 5 ms. Returns false if the device is still seen as attached at the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (transmitter.isAttached()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The one line transmitter-open prints, run as a program of its own.
std::string openInAnotherProcess(const std::string& port = {}) {
  // TRANSMITTER_OPEN_FILE is the program to run. With no port the command ends in a space and the
  // program picks its own transmitter. Only its first line is read, without the newline, and an
  // empty string means it printed nothing.
  const std::string command = std::string(TRANSMITTER_OPEN_FILE) + " " + port;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  std::string result = read ? line : "";
  if (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

class FaceAgainstEmulator : public ::testing::Test {
 protected:
  void attach(const DeviceSetup& setup = {}, const Behaviour& behaviour = {}) {
    // emplace replaces any emulator already running, with the given setup and behaviour.
    emulator.emplace(setup, behaviour);
  }
  // The transmitter is closed before the emulator is checked. The streamed message, which calls
  // front(), is only built when the list is not empty. The members are destroyed in reverse order,
  // so the transmitter goes before the emulator it talks to.
  void TearDown() override {
    transmitter.close();
    if (emulator) {
      EXPECT_TRUE(emulator->unexpectedRequests().empty())
          << "first unexpected usbfs request: 0x" << std::hex
          << emulator->unexpectedRequests().front().request;
    }
  }

  std::optional<TransmitterEmulator> emulator;
  Transmitter transmitter;
};

TEST_F(FaceAgainstEmulator, OpensOnTheListedPortAndSendsAcknowledgedCommands) {
  DeviceSetup setup;
  // Two other devices come before the transmitter, so the listing and the open must both skip
  // them.
  setup.othersBefore = 2;
  attach(setup);
  const auto listed = listTransmitters();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_FALSE(listed->at(0).portPath.empty());

  ASSERT_EQ(text(transmitter.open()), "ok");
  EXPECT_EQ(transmitter.portPath(), listed->at(0).portPath);
  EXPECT_TRUE(transmitter.isAttached());
  EXPECT_EQ(text(transmitter.send(7, S1 | S4)), "ok");
  EXPECT_EQ(text(transmitter.send(32, AllOutputs)), "ok");

  const auto received = emulator->commands();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], (Frame{0x4E, 0x03, 0x00, 0, 0, 0, 0, 0}));
  // Bytes 3 to 7 are zero here, unlike with the fake's scripted reply tail.
  EXPECT_EQ(received[1], (Frame{0xC0, 0x03, 0x03, 0, 0, 0, 0, 0}));
}

TEST_F(FaceAgainstEmulator, OpensByThePortPathTheListGives) {
  attach();
  const auto listed = listTransmitters();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);

  ASSERT_EQ(text(transmitter.open(listed->at(0).portPath)), "ok");
  EXPECT_EQ(transmitter.portPath(), listed->at(0).portPath);
  transmitter.close();

  // Closing first means the failed open has nothing of its own to release.
  EXPECT_EQ(text(transmitter.open("9-9.9")), "NotFound: no transmitter (0c70:0000) on port 9-9.9");
}

TEST_F(FaceAgainstEmulator, ARefusedCommandIsNotAcknowledged) {
  Behaviour refusing;
  refusing.replyHead = 0x00;
  attach({}, refusing);
  ASSERT_EQ(text(transmitter.open()), "ok");

  EXPECT_EQ(text(transmitter.send(3, S1)),
            "NotAcknowledged: " + transmitter.portPath() +
                " did not acknowledge the command: reply byte 0 was 0x00, not 0xFA");

  // Back to the default behaviour, the same open link is acknowledged again, so a refusal does not
  // spoil it.
  emulator->setBehaviour({});
  EXPECT_EQ(text(transmitter.send(3, S1)), "ok");
}

TEST_F(FaceAgainstEmulator, ASilentTransmitterTimesOut) {
  Behaviour silent;
  silent.silent = true;
  attach({}, silent);
  ASSERT_EQ(text(transmitter.open()), "ok");

  // The write succeeds and only the read, which gets no answer, times out.
  EXPECT_EQ(text(transmitter.send(5, S3)), "TimedOut: reading the reply from " +
                                               transmitter.portPath() + ": LIBUSB_ERROR_TIMEOUT");
}

TEST_F(FaceAgainstEmulator, UnpluggedItIsGone) {
  attach();
  ASSERT_EQ(text(transmitter.open()), "ok");
  ASSERT_EQ(text(transmitter.send(1, S1)), "ok");
  const std::string port = transmitter.portPath();

  emulator->unplug();

  EXPECT_EQ(text(transmitter.send(2, S2)),
            "Gone: writing the command to " + port + ": LIBUSB_ERROR_NO_DEVICE");
  transmitter.close();
  // After close, the emulator must see its handles closed. Then a fresh open finds nothing
  // attached.
  EXPECT_TRUE(emulator->waitForNoOpenHandles(HandleCloseLimit));
  EXPECT_EQ(text(transmitter.open()), "NotFound: no transmitter (0c70:0000) is attached");
}

TEST_F(FaceAgainstEmulator, UnpluggedItIsNoLongerAttached) {
  attach();
  ASSERT_EQ(text(transmitter.open()), "ok");
  ASSERT_TRUE(transmitter.isAttached());

  emulator->unplug();

  // Polls, because the bus reports the unplug only after a short delay.
  EXPECT_TRUE(detachedWithin(transmitter, 5s));
}

TEST_F(FaceAgainstEmulator, UnpluggedDuringTheReplyItIsGone) {
  Behaviour silent;
  silent.silent = true;
  attach({}, silent);
  ASSERT_EQ(text(transmitter.open()), "ok");
  // Unplugs only once the read is pending, so the unplug falls inside the reply step rather than
  // the write.
  std::thread unplugger([this] {
    emulator->waitForPendingRead();
    emulator->unplug();
  });

  const auto sent = transmitter.send(1, S1);
  // Joined before any assertion, so that a failed ASSERT cannot leave the thread running.
  unplugger.join();

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, LinkErrorKind::Gone) << sent.error().message;
  EXPECT_EQ(sent.error().message,
            "reading the reply from " + transmitter.portPath() + ": LIBUSB_ERROR_NO_DEVICE");
}

TEST_F(FaceAgainstEmulator, AFailedOpenLeavesNoHandleOpen) {
  Behaviour refusing;
  refusing.refuseConfiguration = true;
  attach({}, refusing);

  const auto opened = transmitter.open();

  ASSERT_FALSE(opened);
  // A refused configuration gives Failed here, not InUse. The error names the configuration step,
  // and the emulator must see no handle left open.
  EXPECT_EQ(opened.error().kind, LinkErrorKind::Failed);
  EXPECT_TRUE(opened.error().message.starts_with("selecting the configuration of "))
      << opened.error().message;
  EXPECT_FALSE(transmitter.isOpen());
  EXPECT_TRUE(emulator->waitForNoOpenHandles(HandleCloseLimit));
}

TEST_F(FaceAgainstEmulator, NoTransmitterIsNotFoundAndListsNothing) {
  DeviceSetup setup;
  setup.transmitterPresent = false;
  setup.othersBefore = 3;
  attach(setup);

  const auto listed = listTransmitters();
  // With no transmitter, the listing still succeeds and is empty. Only the open is an error.
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(text(transmitter.open()), "NotFound: no transmitter (0c70:0000) is attached");
}

DeviceSetup onPorts(std::vector<std::string> ports) {
  DeviceSetup setup;
  setup.ports = std::move(ports);
  // One other device comes before the transmitters on the given ports.
  setup.othersBefore = 1;
  return setup;
}

std::vector<std::string> portsOf(const std::vector<AttachedTransmitter>& listed) {
  std::vector<std::string> ports;
  for (const auto& transmitter : listed) ports.push_back(transmitter.portPath);
  // Sorted, because the test compares the set of ports and not the list's order.
  std::sort(ports.begin(), ports.end());
  return ports;
}

TEST_F(FaceAgainstEmulator, ListsEveryTransmitterByItsPort) {
  attach(onPorts({"1-4.2", "2-1", "1-4.3"}));

  const auto listed = listTransmitters();

  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(portsOf(*listed), (std::vector<std::string>{"1-4.2", "1-4.3", "2-1"}));
  ASSERT_EQ(text(transmitter.open()), "ok");
  // Opening with no port must choose the transmitter listed first.
  EXPECT_EQ(transmitter.portPath(), listed->at(0).portPath) << "not the first one listed";
}

TEST_F(FaceAgainstEmulator, TheNamedPortPicksTheTransmitterThatGetsTheCommand) {
  attach(onPorts({"1-4.2", "2-1", "1-4.3"}));

  // Each open gives up the previous one. The number sent depends on the port, so the frames show
  // which device got which command.
  for (const std::string port : {"1-4.3", "2-1"}) {
    ASSERT_EQ(text(transmitter.open(port)), "ok");
    EXPECT_EQ(transmitter.portPath(), port);
    EXPECT_EQ(text(transmitter.send(port == "2-1" ? 2 : 3, S1)), "ok");
  }

  EXPECT_EQ(emulator->commands("1-4.3"), (std::vector<Frame>{{0x46, 0, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(emulator->commands("2-1"), (std::vector<Frame>{{0x44, 0, 0, 0, 0, 0, 0, 0}}));
  EXPECT_TRUE(emulator->commands("1-4.2").empty());
  // "1-4" is not a prefix match for "1-4.2" or "1-4.3".
  EXPECT_EQ(text(transmitter.open("1-4")), "NotFound: no transmitter (0c70:0000) on port 1-4");
}

TEST_F(FaceAgainstEmulator, RepluggedItIsAnotherDeviceOnTheSamePort) {
  attach(onPorts({"1-4.2"}));
  ASSERT_EQ(text(transmitter.open()), "ok");

  emulator->unplug("1-4.2");
  // Unplugged and plugged back on the same port while the old handle is still held.
  emulator->replug("1-4.2");

  // The handle held is dead even though a transmitter is back on its port.
  EXPECT_EQ(text(transmitter.send(1, S1)),
            "Gone: writing the command to 1-4.2: LIBUSB_ERROR_NO_DEVICE");
  EXPECT_TRUE(detachedWithin(transmitter, 5s));
  ASSERT_EQ(text(transmitter.open("1-4.2")), "ok");
  EXPECT_TRUE(transmitter.isAttached());
  EXPECT_EQ(text(transmitter.send(2, S2)), "ok");
  // Only the send after reopening reached the device. The first send failed at its write.
  EXPECT_EQ(emulator->commands("1-4.2"), (std::vector<Frame>{{0x84, 0, 0, 0, 0, 0, 0, 0}}));
}

TEST_F(FaceAgainstEmulator, OpensAgainOnceTheTransmitterIsBack) {
  attach(onPorts({"1-4.2"}));
  ASSERT_EQ(text(transmitter.open()), "ok");
  emulator->unplug("1-4.2");
  EXPECT_TRUE(detachedWithin(transmitter, 5s));
  transmitter.close();

  // While unplugged, even the named port finds nothing. After replug the same port opens again.
  EXPECT_EQ(text(transmitter.open("1-4.2")), "NotFound: no transmitter (0c70:0000) on port 1-4.2");
  emulator->replug("1-4.2");

  ASSERT_EQ(text(transmitter.open("1-4.2")), "ok");
  EXPECT_EQ(text(transmitter.send(7, S1 | S4)), "ok");
}

TEST_F(FaceAgainstEmulator, AnotherProgramIsToldItIsInUse) {
  attach();
  ASSERT_EQ(text(transmitter.open()), "ok");
  const std::string port = transmitter.portPath();

  // A separate process tries the transmitter this one holds. It must report InUse with this port
  // and the busy status.
  const std::string other = openInAnotherProcess();

  EXPECT_TRUE(other.starts_with("InUse: ")) << other;
  EXPECT_NE(other.find(port + ": LIBUSB_ERROR_BUSY"), std::string::npos) << other;
  // The holder is undisturbed.
  EXPECT_EQ(text(transmitter.send(4, S4)), "ok");
}

TEST_F(FaceAgainstEmulator, OneHeldByAnotherProgramIsInUseUntilItLetsGo) {
  attach();
  const auto output =
      std::filesystem::temp_directory_path() / ("transmitter-open-" + std::to_string(::getpid()));
  const std::string command = std::string(TRANSMITTER_OPEN_FILE) + " --hold > " + output.string();
  // Opened for writing, so this test holds the holder's standard input and its pclose is what lets
  // the holder exit.
  std::FILE* holder = popen(command.c_str(), "w");
  ASSERT_NE(holder, nullptr);
  const auto holderSaid = [&] {
    std::ifstream in(output);
    std::string line;
    std::getline(in, line);
    return line;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits up to 10 s for the holder's first line, which starts with "open " once it holds the
  // device.
  while (holderSaid().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(holderSaid().starts_with("open ")) << holderSaid();

  const auto opened = transmitter.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, LinkErrorKind::InUse) << opened.error().message;

  pclose(holder);  // its standard input closes and it exits
  std::filesystem::remove(output);
  // With the holder gone, the device opens here.
  EXPECT_EQ(text(transmitter.open()), "ok");
}

TEST_F(FaceAgainstEmulator, OnlyTheTransmitterHeldElsewhereIsInUse) {
  attach(onPorts({"1-4.2", "2-1"}));
  ASSERT_EQ(text(transmitter.open("2-1")), "ok");

  // Only the held port is busy. The other port opens in another process, which prints "open" and
  // the port.
  EXPECT_EQ(openInAnotherProcess("2-1"),
            "InUse: selecting the configuration of 2-1: LIBUSB_ERROR_BUSY");
  EXPECT_EQ(openInAnotherProcess("1-4.2"), "open 1-4.2");
}

}  // namespace
}  // namespace orvane
