// One plug-in of an emulated transmitter as usbfs shows it: its node under
// /dev/bus/usb and the files clients opened on it. It answers their ioctls
// (configuration, interface claims, transfers) on umockdev's worker thread
// the way the kernel would; once unplugged it answers ENODEV, and a replug
// is a new UsbfsDevice on a new node.
#pragma once

#include "EmulatedBus.h"
#include "TransmitterEmulator.h"

#include <glib-object.h>
#include <umockdev.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvane::emulator {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// What every transmitter reports to the emulator, and the emulator's lock
// that guards it and every UsbfsDevice.
struct SharedRecord {
  std::mutex mutex;
  std::condition_variable readPending;  // a read of a reply endpoint is waiting

  std::vector<TakenCommand> commands;
  std::vector<unsigned> configurationsSet;
  std::vector<std::pair<unsigned, unsigned>> settingsSelected;
  unsigned releases = 0;
  unsigned discards = 0;
  std::vector<UnexpectedRequest> unexpected;

  std::function<void(const TakenCommand&)> sink;
  unsigned sinkCallsRunning = 0;
  std::condition_variable sinkIdle;
};

// A transfer a client submitted, with its memory resolved.
struct Urb {
  UMockdevIoctlClient* client = nullptr;
  GObjectPtr<UMockdevIoctlData> header;
  GObjectPtr<UMockdevIoctlData> buffer;

  std::uint8_t endpoint() const;
  void finish(int status, int actualLength);
};

// One open usbfs file.
struct ClientState {
  GObjectPtr<UMockdevIoctlClient> client;  // held, so that its address stays its own
  std::deque<Urb> reapable;
  bool claimed = false;
};

class UsbfsDevice {
 public:
  // Starts answering on `device`'s node. Call without the record's lock:
  // umockdev's worker may be waiting for it.
  UsbfsDevice(UMockdevTestbed* testbed, const BusDevice& device, const DeviceSetup& setup,
              const Behaviour& behaviour, SharedRecord& record);
  // Stops answering; call without the record's lock.
  ~UsbfsDevice();
  UsbfsDevice(const UsbfsDevice&) = delete;
  UsbfsDevice& operator=(const UsbfsDevice&) = delete;

  // The rest is called with the record's lock held.
  const BusDevice& device() const { return device_; }
  void setBehaviour(const Behaviour& behaviour) { behaviour_ = behaviour; }
  void unplug();
  bool anyClaimed();
  unsigned openFiles();
  bool readPending() const { return !pendingReads_.empty(); }

 private:
  // Each returns the ioctl result and sets `error` for a failure.
  long handle(UMockdevIoctlClient* client, unsigned long request, int& error,
              std::vector<TakenCommand>& taken);
  long capabilities(UMockdevIoctlData& arg, int& error);
  long setConfiguration(UMockdevIoctlData& arg, int& error);
  long claimInterface(UMockdevIoctlClient* client, ClientState& state, UMockdevIoctlData& arg,
                      int& error);
  long releaseInterface(ClientState& state, UMockdevIoctlData& arg, int& error);
  long setInterface(ClientState& state, UMockdevIoctlData& arg, int& error);
  long submit(UMockdevIoctlClient* client, ClientState& state, UMockdevIoctlData& arg, int& error,
              std::vector<TakenCommand>& taken);
  long standardRequest(Urb urb, ClientState& state, int& error);
  long reap(ClientState& state, UMockdevIoctlData& arg, int& error);
  long discard(UMockdevIoctlClient* client, UMockdevIoctlData& arg, int& error);

  bool claimedByOther(const UMockdevIoctlClient* client) const;
  void takeCommand(Urb urb, ClientState& state, std::vector<TakenCommand>& taken);
  void answerPendingReads();
  void showActiveConfiguration();
  void forgetClosedClients();

  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);

  UMockdevTestbed* testbed_;
  BusDevice device_;
  DeviceSetup setup_;
  Behaviour behaviour_;
  SharedRecord& record_;
  GObjectPtr<UMockdevIoctlBase> handler_;

  bool unplugged_ = false;
  unsigned activeConfiguration_;
  std::map<UMockdevIoctlClient*, ClientState> clients_;
  std::deque<Urb> pendingReads_;
  std::deque<Frame> owedReplies_;
};

}  // namespace orvane::emulator
