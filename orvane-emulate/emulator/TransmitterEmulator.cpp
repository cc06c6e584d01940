/*
 * Holds one Slot per emulated transmitter and drives the umockdev testbed they share. The
 * constructor adds every device of the BusLayout to sysfs in the layout's order and gives each
 * transmitter a UsbfsDevice that answers its node. Unplug and replug move a slot's UsbfsDevice to
 * its gone list or make a new one, with the sysfs records and uevents to match. The queries read
 * the SharedRecord that the devices write into, under its mutex, which is the same lock each ioctl
 * is answered under. The plugging mutex is always taken before the record's mutex, never after.
 */
#include "TransmitterEmulator.h"

#include "EmulatedBus.h"
#include "UsbfsDevice.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace orvane::emulator {
namespace {

// Adds the device's umockdev record. On failure umockdev fills `raw`; once GErrorPtr owns it, the
// error is freed after the exception text is built.
void addToSysfs(UMockdevTestbed* testbed, const BusDevice& device) {
  GError* raw = nullptr;
  const bool added = umockdev_testbed_add_from_string(testbed, sysfsRecord(device).c_str(), &raw);
  GErrorPtr error(raw);
  if (!added)
    throw std::runtime_error(std::string("cannot add an emulated device: ") + error->message);
}

// What the kernel tells udev, and udev every program that watches (libusb
// among them): the "remove" goes out while the device can still be described.
void announceArrival(UMockdevTestbed* testbed, const BusDevice& device) {
  umockdev_testbed_uevent(testbed, device.syspath.c_str(), "add");
}

void removeFromSysfs(UMockdevTestbed* testbed, const BusDevice& device) {
  // The event goes first and the record second; the other way round, listeners would get a remove
  // for a device they can no longer describe.
  umockdev_testbed_uevent(testbed, device.syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed, device.syspath.c_str());
}

}  // namespace

// One transmitter, across its plug-ins.
struct Slot {
  BusDevice device;  // its address is that of the last plug-in
  Behaviour behaviour;
  std::unique_ptr<UsbfsDevice> plugged;  // none while unplugged
  // Earlier plug-ins, still answering the files opened on them with ENODEV.
  std::vector<std::unique_ptr<UsbfsDevice>> gone;
};

struct TransmitterEmulator::Impl {
  DeviceSetup setup;
  BusLayout layout;
  // Keeps two replugs of one slot from both passing the `plugged` check and taking two addresses.
  std::mutex plugging;  // one unplug or replug at a time
  SharedRecord record;  // its mutex guards what follows
  GObjectPtr<UMockdevTestbed> testbed;
  std::vector<Slot> slots;

  // BusLayout is built here from the setup and so checks the port paths before any testbed exists.
  explicit Impl(const DeviceSetup& deviceSetup) : setup(deviceSetup), layout(deviceSetup) {}

  // Matches the text exactly as portPath() gives it, so the port must be written in that form.
  Slot& slotOn(const std::string& port) {
    for (Slot& slot : slots)
      if (slot.device.portPath() == port) return slot;
    throw std::invalid_argument("no emulated transmitter on port '" + port + "'");
  }
  // Shares the lookup with the non-const overload; the slot is only read through the returned
  // reference.
  const Slot& slotOn(const std::string& port) const {
    return const_cast<Impl*>(this)->slotOn(port);
  }

  // A null port means every slot; otherwise only the named one, and a port that has no transmitter
  // throws.
  std::vector<Slot*> slotsFor(const std::string* port) {
    std::vector<Slot*> chosen;
    if (port)
      chosen.push_back(&slotOn(*port));
    else
      for (Slot& slot : slots) chosen.push_back(&slot);
    return chosen;
  }

  void unplug(Slot& slot);
  void replug(Slot& slot);
  std::vector<unsigned> addressesInUse(unsigned bus) const;
};

void TransmitterEmulator::Impl::unplug(Slot& slot) {
  // One plug change at a time. The record lock inside is released before the sysfs removal.
  std::lock_guard one(plugging);
  {
    std::lock_guard lock(record.mutex);
    // Already unplugged: nothing happens, not even a second remove event.
    if (!slot.plugged) return;
    // The device is marked unplugged before it leaves sysfs, so a client that reacts to the
    // removal already gets ENODEV.
    slot.plugged->unplug();
    // Kept rather than destroyed, so the files still open on the old node keep getting ENODEV and
    // can reap their ended transfers.
    slot.gone.push_back(std::move(slot.plugged));
  }
  removeFromSysfs(testbed.get(), slot.device);
}

// The addresses a new plug-in must not take: those of the devices on the bus
// and of earlier plug-ins whose nodes still answer.
std::vector<unsigned> TransmitterEmulator::Impl::addressesInUse(unsigned bus) const {
  // Must be called with record.mutex held, since it reads `plugged` and `gone`, which the ioctl
  // handlers use.
  std::vector<unsigned> used;
  for (const Slot& slot : slots) {
    if (slot.device.bus != bus) continue;
    if (slot.plugged) used.push_back(slot.device.address);
    // An earlier plug-in holds its address for as long as its UsbfsDevice is kept in `gone`.
    for (const auto& earlier : slot.gone) used.push_back(earlier->device().address);
  }
  return used;
}

void TransmitterEmulator::Impl::replug(Slot& slot) {
  std::lock_guard one(plugging);
  BusDevice device;
  Behaviour behaviour;
  {
    std::lock_guard lock(record.mutex);
    if (slot.plugged) return;
    // The new address is chosen under the record lock, so the in-use list cannot change while
    // nextAddress skips through it.
    slot.device.address = layout.nextAddress(slot.device.bus, addressesInUse(slot.device.bus));
    // Copies are taken so the new device can be built after the lock is released.
    device = slot.device;
    behaviour = slot.behaviour;
  }
  // The node answers before the device shows up, so that a client that sees
  // it arrive can open it at once.
  auto plugged = std::make_unique<UsbfsDevice>(testbed.get(), device, setup, behaviour, record);
  // If this throws, `plugged` is destroyed and detaches the node; the slot stays unplugged, though
  // with the new address already stored.
  addToSysfs(testbed.get(), device);
  announceArrival(testbed.get(), device);
  std::lock_guard lock(record.mutex);
  plugged->setBehaviour(slot.behaviour);  // it may have changed meanwhile
  // Set only after the add event, so pluggedIn stays false until the device has been announced.
  slot.plugged = std::move(plugged);
}

TransmitterEmulator::TransmitterEmulator(const DeviceSetup& setup, const Behaviour& behaviour)
    : impl_(std::make_unique<Impl>(setup)) {
  // The testbed must exist before any device is added; layout.devices() lists every hub before
  // what hangs from it.
  impl_->testbed.reset(umockdev_testbed_new());
  for (const BusDevice& device : impl_->layout.devices()) {
    if (device.role == DeviceRole::Transmitter) {
      Slot& slot = impl_->slots.emplace_back();
      slot.device = device;
      slot.behaviour = behaviour;
      // The transmitter's node answers before its sysfs record is added just below.
      slot.plugged = std::make_unique<UsbfsDevice>(impl_->testbed.get(), device, setup, behaviour,
                                                   impl_->record);
    }
    addToSysfs(impl_->testbed.get(), device);
  }
  // The transmitters in the order the setup named them.
  if (!setup.ports.empty()) {
    std::vector<Slot> ordered;
    for (const std::string& port : setup.ports) {
      // Relies on BusLayout having accepted every port and made a transmitter for it, so the parse
      // holds a value and the search below finds a slot.
      const std::string name = parsePortPath(port)->text();
      auto found = std::find_if(impl_->slots.begin(), impl_->slots.end(),
                                [&](const Slot& slot) { return slot.device.portPath() == name; });
      // Slots are moved out; the old vector is left with moved-from slots and is replaced whole on
      // the next line.
      ordered.push_back(std::move(*found));
    }
    impl_->slots = std::move(ordered);
  }
}

// No sink may be running when the devices go; each device then cuts its
// handler off before the testbed goes.
TransmitterEmulator::~TransmitterEmulator() {
  // Clears the sink and waits for any running sink call to end, so no sink runs from here on.
  onCommand({});
  for (Slot& slot : impl_->slots) {
    // Each UsbfsDevice detaches its node while impl_ and its testbed are still whole.
    slot.plugged.reset();
    slot.gone.clear();
  }
}

std::vector<std::string> TransmitterEmulator::ports() const {
  std::vector<std::string> ports;
  for (const Slot& slot : impl_->slots) ports.push_back(slot.device.portPath());
  return ports;
}

void TransmitterEmulator::setBehaviour(const Behaviour& behaviour) {
  // A request being answered sees either the old behaviour or the new one, never half of each.
  std::lock_guard lock(impl_->record.mutex);
  for (Slot* slot : impl_->slotsFor(nullptr)) {
    slot->behaviour = behaviour;
    if (slot->plugged) slot->plugged->setBehaviour(behaviour);
  }
}

void TransmitterEmulator::setBehaviour(const std::string& port, const Behaviour& behaviour) {
  std::lock_guard lock(impl_->record.mutex);
  Slot& slot = impl_->slotOn(port);
  slot.behaviour = behaviour;
  if (slot.plugged) slot.plugged->setBehaviour(behaviour);
}

void TransmitterEmulator::onCommand(std::function<void(const TakenCommand&)> sink) {
  std::unique_lock lock(impl_->record.mutex);
  // The lock is held from the wait to the swap, so no new sink call can start in between. A sink
  // that called this would wait forever on its own count.
  impl_->record.sinkIdle.wait(lock, [this] { return impl_->record.sinkCallsRunning == 0; });
  impl_->record.sink = std::move(sink);
}

void TransmitterEmulator::unplug() {
  // Slots go one at a time, each under its own plugging lock, so the set is not unplugged in one
  // step.
  for (Slot& slot : impl_->slots) impl_->unplug(slot);
}

void TransmitterEmulator::unplug(const std::string& port) { impl_->unplug(impl_->slotOn(port)); }

void TransmitterEmulator::replug() {
  for (Slot& slot : impl_->slots) impl_->replug(slot);
}

void TransmitterEmulator::replug(const std::string& port) { impl_->replug(impl_->slotOn(port)); }

bool TransmitterEmulator::pluggedIn(const std::string& port) const {
  std::lock_guard lock(impl_->record.mutex);
  return impl_->slotOn(port).plugged != nullptr;
}

void TransmitterEmulator::waitForPendingRead() const {
  std::unique_lock lock(impl_->record.mutex);
  // The condition is notified when a read is queued; only plugged-in devices count, because
  // unplugging ends every pending read.
  impl_->record.readPending.wait(lock, [this] {
    return std::any_of(impl_->slots.begin(), impl_->slots.end(), [](const Slot& slot) {
      return slot.plugged && slot.plugged->readPending();
    });
  });
}

bool TransmitterEmulator::waitForNoOpenHandles(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // No event tells of a closed file; openHandles prunes closed clients on each call, so this polls
  // every 5 ms until the deadline.
  while (openHandles() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string TransmitterEmulator::devnode() const {
  std::lock_guard lock(impl_->record.mutex);
  // Empty when there is no transmitter or the first one is unplugged.
  if (impl_->slots.empty() || !impl_->slots.front().plugged) return {};
  return impl_->slots.front().device.devnode();
}

std::string TransmitterEmulator::devnode(const std::string& port) const {
  std::lock_guard lock(impl_->record.mutex);
  const Slot& slot = impl_->slotOn(port);
  return slot.plugged ? slot.device.devnode() : std::string{};
}

std::string TransmitterEmulator::syspath(const std::string& port) const {
  // Read without the lock: replug changes only a slot's address, never its syspath.
  return impl_->slotOn(port).device.syspath;
}

std::vector<Frame> TransmitterEmulator::commands() const {
  std::lock_guard lock(impl_->record.mutex);
  std::vector<Frame> frames;
  for (const TakenCommand& command : impl_->record.commands) frames.push_back(command.frame);
  return frames;
}

std::vector<Frame> TransmitterEmulator::commands(const std::string& port) const {
  // Read before the lock is taken, since a slot's port path never changes.
  const std::string name = impl_->slotOn(port).device.portPath();
  std::lock_guard lock(impl_->record.mutex);
  std::vector<Frame> frames;
  for (const TakenCommand& command : impl_->record.commands)
    if (command.port == name) frames.push_back(command.frame);
  return frames;
}

std::vector<TakenCommand> TransmitterEmulator::takenCommands() const {
  std::lock_guard lock(impl_->record.mutex);
  return impl_->record.commands;
}

std::vector<unsigned> TransmitterEmulator::configurationsSet() const {
  std::lock_guard lock(impl_->record.mutex);
  return impl_->record.configurationsSet;
}

namespace {

constexpr unsigned InterfaceNumber = 0;

bool claimedOn(Slot& slot) {
  // Counts claims made through any plug-in of the slot, earlier ones included.
  if (slot.plugged && slot.plugged->anyClaimed()) return true;
  return std::any_of(slot.gone.begin(), slot.gone.end(),
                     [](const auto& earlier) { return earlier->anyClaimed(); });
}

}  // namespace

std::vector<unsigned> TransmitterEmulator::interfacesClaimed() const {
  std::lock_guard lock(impl_->record.mutex);
  const bool claimed = std::any_of(impl_->slots.begin(), impl_->slots.end(), claimedOn);
  // The transmitter has only interface 0, so a single claim anywhere reports it.
  return claimed ? std::vector<unsigned>{InterfaceNumber} : std::vector<unsigned>{};
}

std::vector<unsigned> TransmitterEmulator::interfacesClaimed(const std::string& port) const {
  std::lock_guard lock(impl_->record.mutex);
  return claimedOn(impl_->slotOn(port)) ? std::vector<unsigned>{InterfaceNumber}
                                        : std::vector<unsigned>{};
}

std::vector<std::pair<unsigned, unsigned>> TransmitterEmulator::settingsSelected() const {
  std::lock_guard lock(impl_->record.mutex);
  return impl_->record.settingsSelected;
}

unsigned TransmitterEmulator::openHandles() const {
  std::lock_guard lock(impl_->record.mutex);
  unsigned files = 0;
  for (Slot& slot : impl_->slots) {
    if (slot.plugged) files += slot.plugged->openFiles();
    // Files opened on earlier plug-ins stay open until their clients close them, so they count
    // too.
    for (const auto& earlier : slot.gone) files += earlier->openFiles();
  }
  return files;
}

unsigned TransmitterEmulator::explicitReleases() const {
  std::lock_guard lock(impl_->record.mutex);
  return impl_->record.releases;
}

unsigned TransmitterEmulator::cancelledTransfers() const {
  std::lock_guard lock(impl_->record.mutex);
  return impl_->record.discards;
}

std::vector<UnexpectedRequest> TransmitterEmulator::unexpectedRequests() const {
  std::lock_guard lock(impl_->record.mutex);
  return impl_->record.unexpected;
}

}  // namespace orvane::emulator
