// The floor of a full update: replays, through the simulated layer, exactly the requests a real run sent (read
// from its transcript), with nothing else around them. Whatever the program costs above this is its own.
//
//   request-floor LAYER.so TRANSCRIPT.jsonl
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/aspi/aspi_records.h"

namespace aspi = kalibrex::aspi;

namespace {

// Reads pairs of hex digits; an odd trailing character is dropped, and std::stoi throws on a pair
// that is not hex.
std::vector<std::uint8_t> FromHex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Every exec request uses this one zero-initialized 64 KiB buffer; the transcript supplies only
// buf_len.
std::uint8_t g_buffer[65536];

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LAYER.so TRANSCRIPT.jsonl\n", argv[0]);
    return 2;
  }
  std::vector<nlohmann::json> requests;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) requests.push_back(nlohmann::json::parse(line));
  }
  // RTLD_NOW binds all of the layer's symbols at load time, before the timer starts.
  void* layer = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!layer) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  auto support = reinterpret_cast<aspi::GetASPI32SupportInfoFn>(dlsym(layer, "GetASPI32SupportInfo"));
  auto send = reinterpret_cast<aspi::SendASPI32CommandFn>(dlsym(layer, "SendASPI32Command"));
  // A missing entry point exits with 2, like the load and usage errors.
  if (!support || !send) return 2;

  // Timing starts only after the transcript has been parsed and the layer loaded, so it covers
  // just the replayed calls.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& r : requests) {
    // at() throws on a missing field. Unknown ops are skipped but still counted in the printed
    // total.
    const std::string op = r.at("op");
    if (op == "support_info") {
      support();
    } else if (op == "ha_inquiry") {
      aspi::SRB_HAInquiry srb{};
      srb.SRB_Cmd = aspi::SC_HA_INQUIRY;
      srb.SRB_HaId = r.at("ha");
      send(&srb);
    } else if (op == "get_dev_type") {
      aspi::SRB_GDEVBlock srb{};
      srb.SRB_Cmd = aspi::SC_GET_DEV_TYPE;
      srb.SRB_HaId = r.at("ha");
      srb.SRB_Target = r.at("target");
      srb.SRB_Lun = r.at("lun");
      send(&srb);
    } else if (op == "set_timeouts") {
      aspi::SRB_GetSetTimeouts srb{};
      srb.SRB_Cmd = aspi::SC_GETSET_TIMEOUTS;
      srb.SRB_Flags = aspi::SRB_DIR_OUT;
      srb.SRB_HaId = r.at("ha");
      srb.SRB_Target = r.at("target");
      srb.SRB_Timeout = r.at("timeout_half_s");
      send(&srb);
    } else if (op == "exec") {
      aspi::SRB_ExecSCSICmd srb{};
      srb.SRB_Cmd = aspi::SC_EXEC_SCSI_CMD;
      srb.SRB_HaId = r.at("ha");
      srb.SRB_Target = r.at("target");
      srb.SRB_Flags = r.at("flags");
      srb.SRB_BufLen = r.at("buf_len");
      srb.SRB_BufPointer = g_buffer;
      srb.SRB_SenseLen = aspi::SENSE_LEN;
      // The CDB length is always 12; a shorter hex CDB leaves the remaining bytes zero from srb{},
      // and a longer one is cut to 12.
      srb.SRB_CDBLen = 12;
      const auto cdb = FromHex(r.at("cdb"));
      std::memcpy(srb.CDBByte, cdb.data(), std::min<std::size_t>(cdb.size(), 12));
      // Only exec requests are polled until they leave SS_PENDING; the other requests are sent
      // without waiting on a status.
      send(&srb);
      while (aspi::LoadSrbStatus(srb.SRB_Status) == aspi::SS_PENDING) std::this_thread::yield();
    }
  }
  // The elapsed time is taken with steady_clock, so changes to the wall clock do not affect it.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu requests in %.3f s\n", requests.size(), seconds);
  return 0;
}
