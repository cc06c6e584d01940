// The emulated transmitters as a program sees them through libusb alone:
// where they are plugged, the configuration sysfs shows, unplugging and
// replugging, and a second program finding one in use.
#include "CommandFrame.h"
#include "TransmitterEmulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn in runSend, so the child gets this process's environment and with it the
// preload this test runs under.
extern char** environ;

namespace orvane::emulator {
namespace {

using namespace std::chrono_literals;

constexpr auto Patience = 10s;  // generous: only guards against a hang

// A libusb context, as one program holds it.
class Usb {
 public:
  // A failed init throws, so every Usb that exists holds a context for the destructor to exit.
  // Each Usb stands for a separate program.
  Usb() {
    if (libusb_init(&context_) != 0) throw std::runtime_error("libusb_init failed");
  }
  ~Usb() { libusb_exit(context_); }
  Usb(const Usb&) = delete;
  Usb& operator=(const Usb&) = delete;

  // One listed transmitter. parentClass stays -1 when there is no parent or when its descriptor
  // cannot be read.
  struct Found {
    std::string port;  // as a program would name it: bus, then port numbers
    unsigned address;
    std::string parentPort;  // empty on a root hub
    int parentClass = -1;
  };

  // The transmitters libusb lists now.
  std::vector<Found> transmitters() const {
    std::vector<Found> found;
    libusb_device** devices = nullptr;
    // A negative count is a libusb error: the loop does not run and no transmitters are returned.
    const ssize_t count = libusb_get_device_list(context_, &devices);
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      // Devices whose descriptor cannot be read are skipped, along with those of another vendor or
      // product.
      if (libusb_get_device_descriptor(devices[i], &descriptor) != 0 ||
          descriptor.idVendor != TransmitterVendorId ||
          descriptor.idProduct != TransmitterProductId)
        continue;
      Found transmitter{portOf(devices[i]), libusb_get_device_address(devices[i]), {}};
      if (libusb_device* parent = libusb_get_parent(devices[i])) {
        // A transmitter on a root-hub port has the root hub as its parent. That port has no
        // numbers, so this is just bus and dash: "1-" for "1-5", but "1-4" for "1-4.2".
        transmitter.parentPort = portOf(parent);
        libusb_device_descriptor parentDescriptor{};
        if (libusb_get_device_descriptor(parent, &parentDescriptor) == 0)
          transmitter.parentClass = parentDescriptor.bDeviceClass;
      }
      found.push_back(transmitter);
    }
    // The list is freed only when it was got; the 1 also drops the list's reference to each
    // device.
    if (count >= 0) libusb_free_device_list(devices, 1);
    return found;
  }

  std::set<std::string> transmitterPorts() const {
    std::set<std::string> ports;
    for (const Found& found : transmitters()) ports.insert(found.port);
    return ports;
  }

  // Waits until the transmitter on `port` is listed (with an address other
  // than `not`) or not listed any more; libusb learns of both from udev.
  std::optional<Found> waitFor(const std::string& port, bool listed,
                               unsigned notAddress = 0) const {
    // Lists the transmitters every 10 ms until the wanted state is seen or Patience runs out.
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto all = transmitters();
      const auto it = std::find_if(all.begin(), all.end(), [&](const Found& f) {
        // An entry at notAddress counts as absent. The default 0 is no address an enumerated
        // device has, so with it every entry counts.
        return f.port == port && f.address != notAddress;
      });
      // Waiting for a listing returns the entry. Waiting for a removal returns an empty Found,
      // which still tests true, unlike the nullopt of a timeout.
      if ((it != all.end()) == listed) return it != all.end() ? std::optional(*it) : Found{};
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Opens the first device on `port` that libusb_open accepts; a failed open leaves the handle
  // null and the search goes on. Null comes back when none opens, and freeing the list afterwards
  // leaves an opened handle its own reference to the device.
  libusb_device_handle* open(const std::string& port) const {
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &devices);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count && !handle; ++i)
      if (portOf(devices[i]) == port && libusb_open(devices[i], &handle) != 0) handle = nullptr;
    if (count >= 0) libusb_free_device_list(devices, 1);
    return handle;
  }

  // Builds the bus number, a dash, then the port numbers from the root hub joined by dots: bus 2
  // with ports 1, 3, 1 gives "2-1.3.1". A root hub has no port numbers and gives "2-".
  static std::string portOf(libusb_device* device) {
    std::uint8_t numbers[8];
    const int depth = libusb_get_port_numbers(device, numbers, sizeof numbers);
    std::string port = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < depth; ++i) port += (i ? "." : "") + std::to_string(numbers[i]);
    return port;
  }

 private:
  libusb_context* context_ = nullptr;
};

// Deleter that closes the handle when a Handle goes out of scope. Tests declare each Handle after
// its Usb, so handles close before libusb_exit.
struct HandleClose {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleClose>;

// One command out and its reply back: the libusb error of the first step that fails.
int exchange(libusb_device_handle* handle, std::uint8_t board) {
  Frame frame{};
  buildCommand(frame, board, S1);
  int moved = 0;
  if (int r = libusb_bulk_transfer(handle, CommandEndpoint, frame.data(), FrameSize, &moved,
                                   TransferTimeoutMs))
    return r;
  if (int r = libusb_bulk_transfer(handle, ReplyEndpoint, frame.data(), FrameSize, &moved,
                                   TransferTimeoutMs))
    return r;
  return frame[0] == Ack ? 0 : LIBUSB_ERROR_OTHER;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, the same as
// an empty file.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Errors are compared by name, so that a failing check prints names rather than bare numbers.
std::string errorName(int code) { return libusb_error_name(code); }

class Topology : public ::testing::Test {
 protected:
  // The streamed message, and with it front(), is evaluated only when the check fails, that is
  // when the list is not empty. A test that never emplaces an emulator, such as the refused
  // layouts, skips the check.
  void TearDown() override {
    if (emulator) {
      EXPECT_TRUE(emulator->unexpectedRequests().empty())
          << "first unexpected usbfs request: 0x" << std::hex
          << emulator->unexpectedRequests().front().request;
    }
  }
  // Empty until a test emplaces it with its own setup, so each test chooses its own layout.
  std::optional<TransmitterEmulator> emulator;
};

TEST_F(Topology, EachTransmitterSitsOnItsPortBehindTheHubsOfItsPath) {
  DeviceSetup setup;
  setup.ports = {"1-4.2", "1-5", "2-1.3.1", "1-4.3"};
  setup.othersBefore = 2;  // on ports 1-1 and 1-2
  emulator.emplace(setup);
  EXPECT_EQ(emulator->ports(), setup.ports);

  Usb usb;
  const auto found = usb.transmitters();
  // The other devices do not carry the transmitter IDs, so only the four set up are listed.
  ASSERT_EQ(found.size(), 4u);
  for (const Usb::Found& transmitter : found) {
    SCOPED_TRACE(transmitter.port);
    // The parent is the port cut at its last separator: "1-4.2" becomes "1-4" and "2-1.3.1"
    // becomes "2-1.3". On a root hub the cut is the dash, which is kept, so "1-5" gives "1-".
    const auto cut = transmitter.port.find_last_of(".-");
    const bool onRootHub = transmitter.port[cut] == '-';
    EXPECT_EQ(transmitter.parentPort,
              onRootHub ? transmitter.port.substr(0, cut + 1) : transmitter.port.substr(0, cut));
    // Root hubs and the hubs on a path, like 1-4 and 2-1.3, all must report the hub class.
    EXPECT_EQ(transmitter.parentClass, LIBUSB_CLASS_HUB);
    // sysfs says what the kernel says of it.
    const std::string sys = emulator->syspath(transmitter.port);
    EXPECT_EQ(sys.substr(sys.rfind('/') + 1), transmitter.port);
    // For "1-4.2", busnum reads "1" and devpath reads "4.2", each ending in a newline as sysfs
    // attributes do.
    EXPECT_EQ(fileText(sys + "/busnum"),
              transmitter.port.substr(0, transmitter.port.find('-')) + "\n");
    EXPECT_EQ(fileText(sys + "/devnum"), std::to_string(transmitter.address) + "\n");
    EXPECT_EQ(fileText(sys + "/devpath"),
              transmitter.port.substr(transmitter.port.find('-') + 1) + "\n");
  }
  EXPECT_EQ(usb.transmitterPorts(), (std::set<std::string>{"1-4.2", "1-5", "2-1.3.1", "1-4.3"}));
  // Addresses are unique per bus.
  std::set<std::pair<char, unsigned>> addresses;
  // Takes the bus from the port's first character, which holds for the single-digit buses used
  // here. Equal sizes mean no bus repeats an address.
  for (const auto& transmitter : found) addresses.emplace(transmitter.port[0], transmitter.address);
  EXPECT_EQ(addresses.size(), found.size());
}

TEST_F(Topology, EachTransmitterTakesItsOwnCommandsAndTheRecordSaysWhich) {
  DeviceSetup setup;
  setup.ports = {"1-4.2", "1-5"};
  emulator.emplace(setup);
  Behaviour refusing;
  // 1-5 replies with a first byte of 0x00 instead of Ack. Its exchange therefore fails after both
  // transfers go through, and its command is still recorded.
  refusing.replyHead = 0x00;
  emulator->setBehaviour("1-5", refusing);
  Usb usb;
  Handle near(usb.open("1-4.2"));
  Handle far(usb.open("1-5"));
  ASSERT_TRUE(near && far);
  ASSERT_EQ(libusb_claim_interface(near.get(), 0), 0);
  ASSERT_EQ(libusb_claim_interface(far.get(), 0), 0);

  EXPECT_EQ(exchange(near.get(), 7), 0);
  EXPECT_EQ(exchange(far.get(), 9), LIBUSB_ERROR_OTHER)
      << "1-5 answers without the acknowledgement";
  EXPECT_EQ(exchange(near.get(), 8), 0);

  // Holds the commands in the order taken across both transmitters, each with its port, so the
  // interleaving 7, 9, 8 is checked.
  const auto taken = emulator->takenCommands();
  ASSERT_EQ(taken.size(), 3u);
  const std::vector<std::pair<std::string, unsigned>> expected{
      {"1-4.2", 7}, {"1-5", 9}, {"1-4.2", 8}};
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].port, expected[i].first);
    EXPECT_EQ(decodeCommand(taken[i].frame).board, expected[i].second);
  }
  EXPECT_EQ(emulator->commands("1-4.2").size(), 2u);
  EXPECT_EQ(emulator->commands("1-5").size(), 1u);
  EXPECT_EQ(emulator->commands().size(), 3u);
}

TEST_F(Topology, TheDefaultTransmitterIsAloneOnPort1) {
  emulator.emplace();
  EXPECT_EQ(emulator->ports(), std::vector<std::string>{"1-1"});
  EXPECT_EQ(Usb().transmitterPorts(), std::set<std::string>{"1-1"});
}

TEST_F(Topology, ImpossibleLayoutsAreRefused) {
  // Each layout, tried alone, must be refused with invalid_argument at construction. The cases are
  // malformed strings, bus or port numbers not accepted, a repeated port, a transmitter used as
  // another's hub, and a port the other device already has.
  const std::vector<std::string> bad[] = {
      {""},
      {"1"},
      {"1-"},
      {"0-1"},
      {"128-1"},
      {"1-0"},
      {"1-32"},
      {"1-4."},
      {"1-4..2"},
      {"1-01"},
      {"x-1"},
      {"1-1.2.3.4.5.6.7.8"},
      {"1-4", "1-4"},    // twice the same port
      {"1-4", "1-4.2"},  // a transmitter is no hub
      {"1-1"},           // taken by the other device below
  };
  for (const auto& ports : bad) {
    DeviceSetup setup;
    setup.ports = ports;
    // One other device comes first, on 1-1 as the last layout shows, so that layout collides with
    // it.
    setup.othersBefore = 1;
    EXPECT_THROW(TransmitterEmulator{setup}, std::invalid_argument)
        << testing::PrintToString(ports);
  }
}

TEST_F(Topology, SysfsShowsTheActiveConfigurationAsTheKernelDoes) {
  DeviceSetup setup;
  setup.ports = {"1-3"};
  // The device's own configuration value, which the following checks expect the kernel to have
  // selected at plug-in.
  setup.configurationValue = 3;
  emulator.emplace(setup);
  const std::string attribute = emulator->syspath("1-3") + "/bConfigurationValue";
  Usb usb;
  Handle handle(usb.open("1-3"));
  ASSERT_TRUE(handle);

  // Configured by the kernel when plugged in, with the device's own value.
  int active = -1;
  EXPECT_EQ(fileText(attribute), "3\n");
  ASSERT_EQ(libusb_get_configuration(handle.get(), &active), 0);
  EXPECT_EQ(active, 3);

  const struct {
    int set;
    const char* shown;
    int read;
  } steps[] = {{-1, "", 0}, {3, "3\n", 3}, {0, "", 0}, {3, "3\n", 3}};
  for (const auto& [set, shown, read] : steps) {
    SCOPED_TRACE(set);
    ASSERT_EQ(libusb_set_configuration(handle.get(), set), 0);
    EXPECT_EQ(fileText(attribute), shown);
    ASSERT_EQ(libusb_get_configuration(handle.get(), &active), 0);
    EXPECT_EQ(active, read);
  }
  // A value the device lacks fails and leaves configuration 3 in place.
  EXPECT_EQ(libusb_set_configuration(handle.get(), 2), LIBUSB_ERROR_NOT_FOUND)
      << "no configuration 2";
  EXPECT_EQ(fileText(attribute), "3\n");
}

TEST_F(Topology, ReplugComesBackOnTheSamePortUnderANewAddress) {
  DeviceSetup setup;
  setup.ports = {"1-4.2", "1-5"};
  emulator.emplace(setup);
  // With a single context, the unplug and replug must reach libusb while it runs, not through a
  // fresh init.
  Usb usb;  // one context throughout, as a long-running program keeps it
  const auto before = usb.waitFor("1-4.2", true);
  ASSERT_TRUE(before);
  // Kept to show that the replug gets a new device node.
  const std::string nodeBefore = emulator->devnode("1-4.2");
  Handle old(usb.open("1-4.2"));
  ASSERT_TRUE(old);
  ASSERT_EQ(libusb_claim_interface(old.get(), 0), 0);
  ASSERT_EQ(exchange(old.get(), 1), 0);

  emulator->unplug("1-4.2");
  EXPECT_FALSE(emulator->pluggedIn("1-4.2"));
  EXPECT_EQ(emulator->devnode("1-4.2"), "");
  // The open handle fails at once after the unplug, even before libusb is waited on to drop the
  // device from its list.
  EXPECT_EQ(exchange(old.get(), 2), LIBUSB_ERROR_NO_DEVICE);
  ASSERT_TRUE(usb.waitFor("1-4.2", false)) << "still listed after the unplug";
  EXPECT_EQ(usb.transmitterPorts(), std::set<std::string>{"1-5"});

  emulator->replug("1-4.2");
  EXPECT_TRUE(emulator->pluggedIn("1-4.2"));
  // The old address is excluded, so a stale entry is not taken for the replugged device.
  const auto after = usb.waitFor("1-4.2", true, before->address);
  ASSERT_TRUE(after) << "not listed again after the replug";
  EXPECT_GT(after->address, before->address) << "the kernel gives the next address";
  EXPECT_NE(emulator->devnode("1-4.2"), nodeBefore);
  EXPECT_EQ(after->parentPort, "1-4");

  Handle fresh(usb.open("1-4.2"));
  ASSERT_TRUE(fresh);
  // The old handle claimed interface 0 before the unplug, yet the fresh handle can claim it.
  EXPECT_EQ(libusb_claim_interface(fresh.get(), 0), 0) << "the dead handle holds no claim";
  EXPECT_EQ(exchange(fresh.get(), 3), 0);
  EXPECT_EQ(exchange(old.get(), 4), LIBUSB_ERROR_NO_DEVICE) << "a handle from before stays dead";

  const auto frames = emulator->commands("1-4.2");
  // Only boards 1 and 3 reached the device, since 2 and 4 went to a dead handle, so the second
  // frame is board 3.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(decodeCommand(frames[1]).board, 3u);
}

TEST_F(Topology, EndpointZeroAnswersTheStandardRequestsUntilUnplugged) {
  DeviceSetup setup;
  setup.configurationValue = 3;
  emulator.emplace(setup);
  Usb usb;
  Handle handle(usb.open("1-1"));
  ASSERT_TRUE(handle);
  unsigned char data[64] = {};
  EXPECT_EQ(libusb_control_transfer(handle.get(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0,
                                    0, data, 2, 1000),
            2);
  EXPECT_EQ(libusb_control_transfer(handle.get(), LIBUSB_ENDPOINT_IN,
                                    LIBUSB_REQUEST_GET_CONFIGURATION, 0, 0, data, 1, 1000),
            1);
  EXPECT_EQ(data[0], 3);
  ASSERT_EQ(libusb_get_descriptor(handle.get(), LIBUSB_DT_DEVICE, 0, data, sizeof data),
            LIBUSB_DT_DEVICE_SIZE);
  // Bytes 8 and 9 of a device descriptor are idVendor, low byte first.
  EXPECT_EQ(data[8] | (data[9] << 8), TransmitterVendorId);
  ASSERT_GE(libusb_get_descriptor(handle.get(), LIBUSB_DT_CONFIG, 0, data, sizeof data),
            LIBUSB_DT_CONFIG_SIZE);
  // Byte 5 of a configuration descriptor is bConfigurationValue.
  EXPECT_EQ(data[5], 3) << "bConfigurationValue";
  // A vendor request the emulator does not answer stalls endpoint zero, which libusb reports as
  // LIBUSB_ERROR_PIPE.
  EXPECT_EQ(libusb_control_transfer(handle.get(), LIBUSB_REQUEST_TYPE_VENDOR, 0x42, 0, 0, nullptr,
                                    0, 1000),
            LIBUSB_ERROR_PIPE);

  // With no port given, unplug acts on the single default transmitter on 1-1.
  emulator->unplug();
  EXPECT_EQ(libusb_control_transfer(handle.get(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0,
                                    0, data, 2, 1000),
            LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(Topology, ReplugAndUnplugAreHarmlessWhenRepeated) {
  emulator.emplace();
  Usb usb;
  // A replug of a device that is already plugged in must leave it listed once.
  emulator->replug();  // plugged in already
  EXPECT_EQ(usb.transmitters().size(), 1u);
  const unsigned address = usb.transmitters().at(0).address;
  for (int round = 0; round < 3; ++round) {
    emulator->unplug();
    emulator->unplug();
    ASSERT_TRUE(usb.waitFor("1-1", false));
    emulator->replug();
    emulator->replug();
    // Every round excludes the first address, not the address from the previous round.
    const auto back = usb.waitFor("1-1", true, address);
    ASSERT_TRUE(back) << "round " << round;
    Handle handle(usb.open("1-1"));
    ASSERT_TRUE(handle);
    EXPECT_EQ(exchange(handle.get(), 5), 0);
  }
  // A port with no transmitter is refused rather than ignored.
  EXPECT_THROW(emulator->unplug("1-9"), std::invalid_argument);
}

TEST_F(Topology, ASecondProgramFindsTheInterfaceBusy) {
  emulator.emplace();
  // Two contexts stand for two programs, each with its own device handle.
  Usb first;
  Usb second;
  Handle holder(first.open("1-1"));
  Handle latecomer(second.open("1-1"));
  ASSERT_TRUE(holder && latecomer);
  ASSERT_EQ(libusb_claim_interface(holder.get(), 0), 0);

  EXPECT_EQ(errorName(libusb_claim_interface(latecomer.get(), 0)), errorName(LIBUSB_ERROR_BUSY));
  // Changing the configuration is also refused while another handle holds the interface.
  EXPECT_EQ(errorName(libusb_set_configuration(latecomer.get(), 1)), errorName(LIBUSB_ERROR_BUSY));
  // usbfs claims the interface for a transfer and cannot; libusb calls that an I/O error.
  EXPECT_EQ(errorName(exchange(latecomer.get(), 1)), errorName(LIBUSB_ERROR_IO));
  EXPECT_EQ(exchange(holder.get(), 2), 0);

  ASSERT_EQ(libusb_release_interface(holder.get(), 0), 0);
  // After the release the roles swap: the latecomer claims and sends, and the holder is now the
  // one refused.
  EXPECT_EQ(libusb_claim_interface(latecomer.get(), 0), 0);
  EXPECT_EQ(exchange(latecomer.get(), 3), 0);
  EXPECT_EQ(errorName(libusb_claim_interface(holder.get(), 0)), errorName(LIBUSB_ERROR_BUSY));
}

// The library in another process, while this one holds the transmitter.
int runSend(const std::vector<std::string>& args) {
  std::vector<std::string> all{ORVANE_SEND_FILE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Topology, AnotherProcessCannotOpenWhatThisOneHolds) {
  emulator.emplace();
  Usb usb;
  Handle holder(usb.open("1-1"));
  ASSERT_TRUE(holder);
  ASSERT_EQ(libusb_claim_interface(holder.get(), 0), 0);
  // "1:1" sends board 1 with mask 1.
  EXPECT_EQ(runSend({"1:1"}), 1) << "OpenUSB must fail while another program holds the interface";
  EXPECT_TRUE(emulator->commands().empty());

  // The handle is closed, and the emulator is waited on until it sees no open handle, so the
  // second run does not race the close.
  holder.reset();
  ASSERT_TRUE(emulator->waitForNoOpenHandles(Patience));
  EXPECT_EQ(runSend({"1:1"}), 0);
  EXPECT_EQ(emulator->commands().size(), 1u);
}

TEST_F(Topology, TheCommandSinkMayAskTheEmulatorWhatItHasSeen) {
  emulator.emplace();
  std::vector<std::size_t> seen;
  std::vector<std::string> ports;
  // The sink runs once for each command taken, after that command is recorded, since the counts it
  // sees are 1 and then 2.
  emulator->onCommand([&](const TakenCommand& command) {
    seen.push_back(emulator->commands().size());  // would deadlock under the emulator's lock
    ports.push_back(command.port);
  });
  Usb usb;
  Handle handle(usb.open("1-1"));
  ASSERT_TRUE(handle);
  EXPECT_EQ(exchange(handle.get(), 1), 0);
  EXPECT_EQ(exchange(handle.get(), 2), 0);
  // The sink is cleared before seen and ports are checked, so the sink holding references to them
  // cannot run again.
  emulator->onCommand({});
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(ports, (std::vector<std::string>{"1-1", "1-1"}));
}

}  // namespace
}  // namespace orvane::emulator
