// Unloading libOrvaneLink without CloseUSB must leave nothing open on the
// transmitter. The library is loaded by hand here, so that this process can
// unload it while the emulated transmitter watches.
#include "TransmitterEmulator.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>

namespace orvane::emulator {
namespace {

using namespace std::chrono_literals;

// Owns one reference to the library from dlopen. Copies are deleted so that reference is dropped
// once, by unload or by the destructor. unload sets the handle to null, so a second call does
// nothing.
class LoadedLink {
 public:
  LoadedLink() : handle_(dlopen(ORVANE_LINK_FILE, RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedLink() { unload(); }
  LoadedLink(const LoadedLink&) = delete;
  LoadedLink& operator=(const LoadedLink&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  template <class Function>
  Function* symbol(const char* name) const {
    return reinterpret_cast<Function*>(dlsym(handle_, name));
  }
  void unload() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
  }
  static bool stillMapped() {
    // RTLD_NOLOAD gives a handle only if the library is still mapped, and never loads it. The
    // extra reference it takes is dropped at once, so asking changes nothing.
    void* handle = dlopen(ORVANE_LINK_FILE, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
  }

 private:
  void* handle_;
};

void openAndUnload(TransmitterEmulator& emulator, bool sendOne) {
  LoadedLink link;
  ASSERT_TRUE(link.loaded()) << dlerror();
  auto* openUsb = link.symbol<bool()>("OpenUSB");
  auto* orvane = link.symbol<bool(unsigned char, unsigned char)>("Orvane");
  ASSERT_TRUE(openUsb && orvane);
  // The result is checked only when a command is sent. With a refused configuration OpenUSB may
  // fail, yet one device handle must still be open below.
  const bool opened = openUsb();
  if (sendOne) {
    ASSERT_TRUE(opened);
    ASSERT_TRUE(orvane(7, 0x09));
    ASSERT_EQ(emulator.interfacesClaimed(), std::vector<unsigned>{0});
  }
  ASSERT_EQ(emulator.openHandles(), 1u);
  // The library is unmapped without CloseUSB, so whatever the tests count after this happened
  // without it.
  link.unload();
  ASSERT_FALSE(LoadedLink::stillMapped()) << "the library stayed loaded; this test proves nothing";
}

TEST(UnloadWithoutCloseUSB, ReleasesTheInterfaceAndClosesTheDevice) {
  TransmitterEmulator emulator;
  openAndUnload(emulator, true);
  EXPECT_EQ(emulator.commands().size(), 1u);
  EXPECT_GE(emulator.explicitReleases(), 1u);
  // The close is waited for, up to ten seconds, rather than read once.
  EXPECT_TRUE(emulator.waitForNoOpenHandles(10s));
  EXPECT_TRUE(emulator.interfacesClaimed().empty());
}

TEST(UnloadWithoutCloseUSB, ClosesAPartlyOpenConnection) {
  Behaviour refusing;
  refusing.refuseConfiguration = true;
  TransmitterEmulator emulator({}, refusing);
  openAndUnload(emulator, false);
  EXPECT_TRUE(emulator.waitForNoOpenHandles(10s));
}

}  // namespace
}  // namespace orvane::emulator
