// A stand-in for UsbDkHelper.dll, the user-mode half of the UsbDk driver,
// that emulates the transmitter for the tests under wine. libusb's UsbDk
// backend loads it from the system folder and runs its real Windows code
// above it: transfers complete through libusb's I/O completion port and a
// time-out cancels the pending read with CancelIoEx, for real.
//
// Each redirected device is a named pipe: libusb gets its overlapped server
// end as the device's system handle; the stand-in holds the client end. A
// write is taken (logged, and its bytes drained from the pipe) and queues the
// reply on the client end; a read is a ReadFile on the server end, so it
// completes when a reply is there and stays pending, until cancelled, when
// the transmitter is silent.
//
// Controlled through the environment:
//   ORVANE_STANDIN_CONTROL  a file read at every call, one line of words:
//       ack | nak | silent | absent | unplugged   how the transmitter behaves
//         (absent: never listed; unplugged: not listed, and transfers on an
//         open handle fail as on a device that left the bus)
//       reply=HEX14   bytes 1 to 7 of every reply (default zeros)
//       others=N      N other devices listed before the transmitter
//     A missing file reads as "ack".
//   ORVANE_STANDIN_LOG  a file that gets one line per command frame taken,
//     "4E 03 00 00 00 00 00 00", as orvane-emulate's log begins its lines.
//   ORVANE_STANDIN_EVENTS  a file that gets a line when the transmitter is
//     taken ("open") and released: "close" while the program runs, "close at
//     exit" when the process is ending (its libraries are being unloaded).
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// The helper's records, laid out as libusb built by this same compiler sees
// them (its 64-bit-pointer fields are plain pointers with mingw).
constexpr std::size_t DeviceIdLength = 200;

struct DeviceId {
  WCHAR deviceId[DeviceIdLength];
  WCHAR instanceId[DeviceIdLength];
};

#pragma pack(push, 1)
struct DeviceDescriptor {
  std::uint8_t bLength, bDescriptorType;
  std::uint16_t bcdUSB;
  std::uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
  std::uint16_t idVendor, idProduct, bcdDevice;
  std::uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};
#pragma pack(pop)
static_assert(sizeof(DeviceDescriptor) == 18);

struct DeviceInfo {
  DeviceId id;
  ULONG64 filterId;  // libusb's bus number
  ULONG64 port;      // libusb's port number; the address is port + 1
  ULONG64 speed;
  DeviceDescriptor descriptor;
};

struct ConfigurationRequest {
  DeviceId id;
  ULONG64 index;
};

struct TransferRequest {
  ULONG64 endpointAddress;
  void* buffer;
  ULONG64 bufferLength;
  ULONG64 transferType;
  ULONG64 isochronousPacketCount;
  void* isochronousPackets;
  ULONG64 bytesTransferred;
  ULONG64 usbdStatus;
  void* isochronousResults;
};

enum TransferResult { TransferFailure = 0, TransferSuccess, TransferSuccessAsync };

constexpr ULONG64 FullSpeed = 2;
constexpr ULONG64 UsbdStatusSuccess = 0;
constexpr ULONG64 UsbdStatusDeviceGone = 0xC0007000;
constexpr std::uint16_t TransmitterVendor = 0x0C70;
constexpr std::uint16_t TransmitterProduct = 0x0000;
constexpr std::size_t FrameSize = 8;
constexpr std::uint8_t Ack = 0xFA;

enum class Mode { Ack, Nak, Silent, Absent, Unplugged };

struct Control {
  Mode mode = Mode::Ack;
  std::array<std::uint8_t, 7> reply{};
  unsigned others = 0;
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool parseHex(const std::string& text, std::array<std::uint8_t, 7>& bytes) {
  if (text.size() != 2 * bytes.size()) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char* end = nullptr;
    const std::string pair = text.substr(2 * i, 2);
    const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

Control readControl() {
  Control control;
  std::ifstream file(environment("ORVANE_STANDIN_CONTROL"));
  std::string word;
  while (file >> word) {
    if (word == "ack")
      control.mode = Mode::Ack;
    else if (word == "nak")
      control.mode = Mode::Nak;
    else if (word == "silent")
      control.mode = Mode::Silent;
    else if (word == "absent")
      control.mode = Mode::Absent;
    else if (word == "unplugged")
      control.mode = Mode::Unplugged;
    else if (word.rfind("reply=", 0) == 0)
      parseHex(word.substr(6), control.reply);
    else if (word.rfind("others=", 0) == 0)
      control.others = std::strtoul(word.c_str() + 7, nullptr, 10);
  }
  return control;
}

bool transmitterListed(const Control& control) {
  return control.mode != Mode::Absent && control.mode != Mode::Unplugged;
}

void appendLine(const std::string& path, const std::string& line) {
  if (FILE* file = std::fopen(path.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

void logFrame(const std::uint8_t* frame, std::size_t size) {
  const std::string path = environment("ORVANE_STANDIN_LOG");
  if (path.empty()) return;
  std::string line;
  for (std::size_t i = 0; i < size; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", frame[i]);
    line += byte;
  }
  line += '\n';
  appendLine(path, line);
}

void logEvent(const char* event) {
  const std::string path = environment("ORVANE_STANDIN_EVENTS");
  if (!path.empty()) appendLine(path, std::string(event) + '\n');
}

// True once the process has begun to end: what the library releases then,
// it releases as it is unloaded, not because its caller asked.
bool processEnding() {
  using Query = BOOLEAN(WINAPI*)();
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress")));
  return query && query();
}

// Devices are told apart by their ids; the transmitter's are the same on
// every list, so unplugging and plugging it back finds the same device.
void setId(DeviceId& id, unsigned number) {
  std::swprintf(id.deviceId, DeviceIdLength, L"USB\\VID_STANDIN&PID_%04u", number);
  std::swprintf(id.instanceId, DeviceIdLength, L"standin-%u", number);
}

constexpr unsigned TransmitterNumber = 0;

unsigned numberOf(const DeviceId& id) {
  unsigned number = 0;
  std::swscanf(id.instanceId, L"standin-%u", &number);
  return number;
}

DeviceInfo deviceInfo(unsigned number, unsigned port) {
  DeviceInfo info{};
  setId(info.id, number);
  info.filterId = 1;
  info.port = port;
  info.speed = FullSpeed;
  const bool transmitter = number == TransmitterNumber;
  info.descriptor = {.bLength = 18,
                     .bDescriptorType = 1,
                     .bcdUSB = 0x0110,
                     .bDeviceClass = 0,
                     .bDeviceSubClass = 0,
                     .bDeviceProtocol = 0,
                     .bMaxPacketSize0 = 8,
                     .idVendor = transmitter ? TransmitterVendor : std::uint16_t{0x1D6B},
                     .idProduct = transmitter ? TransmitterProduct : std::uint16_t(0x0100 + number),
                     .bcdDevice = 0x0100,
                     .iManufacturer = 0,
                     .iProduct = 0,
                     .iSerialNumber = 0,
                     .bNumConfigurations = 1};
  return info;
}

// Configuration 1: interface 0 with the reply endpoint 0x81 and the command
// endpoint 0x02, both bulk, 8 bytes.
std::array<std::uint8_t, 32> configurationDescriptor() {
  return {9, 2, 32,   0, 1, 1,    0, 0x80, 50,  // configuration
          9, 4, 0,    0, 2, 0xFF, 0, 0,    0,   // interface 0, alternate setting 0
          7, 5, 0x81, 2, 8, 0,    0,            // endpoint 0x81, bulk
          7, 5, 0x02, 2, 8, 0,    0};           // endpoint 0x02, bulk
}

// One redirected device: the pipe that carries its transfers.
struct Redirection {
  HANDLE server = INVALID_HANDLE_VALUE;  // libusb's system handle, overlapped
  HANDLE client = INVALID_HANDLE_VALUE;
  bool transmitter = false;
  std::atomic<unsigned> queuedReplies{0};

  ~Redirection() {
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  }
};

std::unique_ptr<Redirection> openPipe() {
  static std::atomic<unsigned> counter{0};
  char name[96];
  std::snprintf(name, sizeof name, "\\\\.\\pipe\\orvane-usbdk-standin-%lu-%u",
                GetCurrentProcessId(), counter++);
  auto redirection = std::make_unique<Redirection>();
  redirection->server = CreateNamedPipeA(
      name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (redirection->server == INVALID_HANDLE_VALUE) return nullptr;
  redirection->client =
      CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (redirection->client == INVALID_HANDLE_VALUE) return nullptr;
  return redirection;
}

Redirection* redirectionOf(HANDLE handle) { return static_cast<Redirection*>(handle); }

// Starts `request` as an overlapped transfer on the server end; it completes
// through libusb's completion port.
TransferResult startTransfer(HANDLE server, TransferRequest* request, OVERLAPPED* overlapped,
                             bool write) {
  const DWORD length = static_cast<DWORD>(request->bufferLength);
  const BOOL done = write ? WriteFile(server, request->buffer, length, nullptr, overlapped)
                          : ReadFile(server, request->buffer, length, nullptr, overlapped);
  if (done || GetLastError() == ERROR_IO_PENDING) return TransferSuccessAsync;
  return TransferFailure;
}

void drain(HANDLE client, DWORD length) {
  std::uint8_t bytes[64];
  while (length > 0) {
    DWORD read = 0;
    if (!ReadFile(client, bytes, std::min<DWORD>(length, sizeof bytes), &read, nullptr) || !read)
      return;
    length -= read;
  }
}

void queueReply(Redirection& redirection, const Control& control) {
  std::array<std::uint8_t, FrameSize> reply{};
  reply[0] = control.mode == Mode::Nak ? 0x00 : Ack;
  std::copy(control.reply.begin(), control.reply.end(), reply.begin() + 1);
  DWORD written = 0;
  if (WriteFile(redirection.client, reply.data(), FrameSize, &written, nullptr) &&
      written == FrameSize)
    ++redirection.queuedReplies;
}

}  // namespace

extern "C" {

BOOL UsbDk_GetDevicesList(DeviceInfo** devices, ULONG* count) {
  const Control control = readControl();
  const unsigned total = control.others + (transmitterListed(control) ? 1 : 0);
  auto* list = static_cast<DeviceInfo*>(std::calloc(total ? total : 1, sizeof(DeviceInfo)));
  if (!list) return FALSE;
  unsigned listed = 0;
  for (unsigned other = 1; other <= control.others; ++other)
    list[listed++] = deviceInfo(other, 1 + other);
  // Port 1 of bus 1: "1-1", as orvane-emulate puts a lone transmitter.
  if (transmitterListed(control)) list[listed++] = deviceInfo(TransmitterNumber, 1);
  *devices = list;
  *count = listed;
  return TRUE;
}

void UsbDk_ReleaseDevicesList(DeviceInfo* devices) { std::free(devices); }

BOOL UsbDk_GetConfigurationDescriptor(ConfigurationRequest* request, void** descriptor,
                                      ULONG* length) {
  if (request->index != 0) return FALSE;
  const auto bytes = configurationDescriptor();
  void* copy = std::malloc(bytes.size());
  if (!copy) return FALSE;
  std::memcpy(copy, bytes.data(), bytes.size());
  *descriptor = copy;
  *length = static_cast<ULONG>(bytes.size());
  return TRUE;
}

void UsbDk_ReleaseConfigurationDescriptor(void* descriptor) { std::free(descriptor); }

HANDLE UsbDk_StartRedirect(DeviceId* id) {
  const bool transmitter = numberOf(*id) == TransmitterNumber;
  if (transmitter && !transmitterListed(readControl())) return INVALID_HANDLE_VALUE;
  auto redirection = openPipe();
  if (!redirection) return INVALID_HANDLE_VALUE;
  redirection->transmitter = transmitter;
  if (transmitter) logEvent("open");
  return redirection.release();
}

BOOL UsbDk_StopRedirect(HANDLE handle) {
  if (redirectionOf(handle)->transmitter) logEvent(processEnding() ? "close at exit" : "close");
  delete redirectionOf(handle);
  return TRUE;
}

HANDLE UsbDk_GetRedirectorSystemHandle(HANDLE handle) { return redirectionOf(handle)->server; }

TransferResult UsbDk_WritePipe(HANDLE handle, TransferRequest* request, OVERLAPPED* overlapped) {
  Redirection& redirection = *redirectionOf(handle);
  const Control control = readControl();
  request->bytesTransferred = 0;
  request->usbdStatus = UsbdStatusSuccess;
  if (redirection.transmitter && control.mode == Mode::Unplugged) {
    request->usbdStatus = UsbdStatusDeviceGone;
  } else {
    request->bytesTransferred = request->bufferLength;
    if (redirection.transmitter) {
      logFrame(static_cast<const std::uint8_t*>(request->buffer),
               static_cast<std::size_t>(request->bufferLength));
    }
  }
  const TransferResult result = startTransfer(redirection.server, request, overlapped, true);
  drain(redirection.client, static_cast<DWORD>(request->bufferLength));
  if (result != TransferFailure && redirection.transmitter &&
      (control.mode == Mode::Ack || control.mode == Mode::Nak))
    queueReply(redirection, control);
  return result;
}

TransferResult UsbDk_ReadPipe(HANDLE handle, TransferRequest* request, OVERLAPPED* overlapped) {
  Redirection& redirection = *redirectionOf(handle);
  const Control control = readControl();
  request->usbdStatus = UsbdStatusSuccess;
  request->bytesTransferred = 0;
  if (redirection.transmitter && control.mode == Mode::Unplugged) {
    request->usbdStatus = UsbdStatusDeviceGone;
  } else if (redirection.queuedReplies > 0) {
    // One whole reply is there: this read takes it.
    --redirection.queuedReplies;
    request->bytesTransferred = std::min<ULONG64>(request->bufferLength, FrameSize);
  }
  return startTransfer(redirection.server, request, overlapped, false);
}

BOOL UsbDk_AbortPipe(HANDLE handle, ULONG64) { return CancelIo(redirectionOf(handle)->server); }
BOOL UsbDk_ResetPipe(HANDLE, ULONG64) { return TRUE; }
BOOL UsbDk_SetAltsetting(HANDLE, ULONG64, ULONG64) { return TRUE; }
BOOL UsbDk_ResetDevice(HANDLE) { return TRUE; }

}  // extern "C"
