// The Linux sleep inhibitor: a "block" inhibitor lock of the login manager (logind), taken over D-Bus with the
// sd-bus client of libsystemd. The library is loaded when first needed, so the program starts and updates
// drives on a computer without it; there, and wherever logind does not answer, no inhibitor is held.
//
// $KALIBREX_INHIBIT_BUS_ADDRESS (read with secure_getenv, so ignored in a set-user-id process) names another bus
// than the system bus; the tests point it at a private bus with a stand-in login manager.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "platform/os/os.h"
#include "platform/os/sleep_inhibitor.h"

namespace kalibrex::os {

namespace {

// What logind is asked to hold off while the drive is being written.
constexpr const char* kInhibitWhat = "sleep:shutdown:idle";
constexpr const char* kInhibitMode = "block";
// logind answers within milliseconds; a bus that does not answer must not hold up the update for long.
constexpr std::uint64_t kCallTimeoutUs = 2'000'000;

// The few sd-bus entry points used, declared from the library's manual pages. The objects stay opaque.
struct SdBus;
struct SdBusMessage;
struct SdBusError {
  const char* name = nullptr;
  const char* message = nullptr;
  int needFree = 0;
};

struct SdBusApi {
  int (*busNew)(SdBus**) = nullptr;
  int (*setAddress)(SdBus*, const char*) = nullptr;
  int (*setBusClient)(SdBus*, int) = nullptr;
  int (*start)(SdBus*) = nullptr;
  int (*openSystem)(SdBus**) = nullptr;
  int (*newMethodCall)(SdBus*, SdBusMessage**, const char*, const char*, const char*, const char*) = nullptr;
  int (*append)(SdBusMessage*, const char*, ...) = nullptr;
  int (*call)(SdBus*, SdBusMessage*, std::uint64_t, SdBusError*, SdBusMessage**) = nullptr;
  int (*read)(SdBusMessage*, const char*, ...) = nullptr;
  SdBusMessage* (*messageUnref)(SdBusMessage*) = nullptr;
  void (*errorFree)(SdBusError*) = nullptr;
  SdBus* (*flushCloseUnref)(SdBus*) = nullptr;
};

template <typename Function>
bool Bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// Loaded once and kept for the life of the process; nullptr when the library or one of its entries is missing.
const SdBusApi* LoadSdBus() {
  static std::once_flag once;
  static SdBusApi api;
  static bool usable = false;
  std::call_once(once, [] {
    // By its soname: the loader looks only in the system's library directories (and where the user's own
    // LD_LIBRARY_PATH says, which is ignored for set-user-id programs), never in the current directory.
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    usable = Bind(library, "sd_bus_new", api.busNew) && Bind(library, "sd_bus_set_address", api.setAddress) &&
             Bind(library, "sd_bus_set_bus_client", api.setBusClient) && Bind(library, "sd_bus_start", api.start) &&
             Bind(library, "sd_bus_open_system", api.openSystem) &&
             Bind(library, "sd_bus_message_new_method_call", api.newMethodCall) &&
             Bind(library, "sd_bus_message_append", api.append) && Bind(library, "sd_bus_call", api.call) &&
             Bind(library, "sd_bus_message_read", api.read) &&
             Bind(library, "sd_bus_message_unref", api.messageUnref) &&
             Bind(library, "sd_bus_error_free", api.errorFree) &&
             Bind(library, "sd_bus_flush_close_unref", api.flushCloseUnref);
  });
  return usable ? &api : nullptr;
}

SdBus* OpenBus(const SdBusApi& api) {
  SdBus* bus = nullptr;
  const std::string address = Environment("KALIBREX_INHIBIT_BUS_ADDRESS");
  if (address.empty()) return api.openSystem(&bus) >= 0 ? bus : nullptr;
  if (api.busNew(&bus) < 0) return nullptr;
  if (api.setAddress(bus, address.c_str()) < 0 || api.setBusClient(bus, 1) < 0 || api.start(bus) < 0) {
    api.flushCloseUnref(bus);
    return nullptr;
  }
  return bus;
}

// The inhibitor's file descriptor (our own copy), or -1.
int CallInhibit(const SdBusApi& api, SdBus* bus, const std::string& who, const std::string& why) {
  SdBusMessage* request = nullptr;
  if (api.newMethodCall(bus, &request, "org.freedesktop.login1", "/org/freedesktop/login1",
                        "org.freedesktop.login1.Manager", "Inhibit") < 0) {
    return -1;
  }
  int fd = -1;
  if (api.append(request, "ssss", kInhibitWhat, who.c_str(), why.c_str(), kInhibitMode) >= 0) {
    SdBusError error;
    SdBusMessage* reply = nullptr;
    if (api.call(bus, request, kCallTimeoutUs, &error, &reply) >= 0) {
      int lent = -1;
      // The descriptor belongs to the reply; the lock lasts as long as a copy of it stays open.
      if (api.read(reply, "h", &lent) >= 0 && lent >= 0) fd = fcntl(lent, F_DUPFD_CLOEXEC, 3);
      api.messageUnref(reply);
    }
    api.errorFree(&error);
  }
  api.messageUnref(request);
  return fd;
}

SleepInhibitor HoldLogindInhibitor(const std::string& who, const std::string& why) {
  const SdBusApi* api = LoadSdBus();
  if (!api) return SleepInhibitor();
  SdBus* bus = OpenBus(*api);
  if (!bus) return SleepInhibitor();
  const int fd = CallInhibit(*api, bus, who, why);
  // The lock is tied to the descriptor alone, not to the connection.
  api->flushCloseUnref(bus);
  if (fd < 0) return SleepInhibitor();
  return SleepInhibitor([fd] { close(fd); });
}

SleepInhibitorSource g_testSource;

}  // namespace

SleepInhibitor HoldSleepInhibitor(const std::string& who, const std::string& why) {
  if (g_testSource) return g_testSource(who, why);
  return HoldLogindInhibitor(who, why);
}

void SetSleepInhibitorSourceForTests(SleepInhibitorSource source) { g_testSource = std::move(source); }

}  // namespace kalibrex::os
