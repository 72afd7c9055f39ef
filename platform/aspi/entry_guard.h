// The two entry points of a layer library are called from C-level code that cannot catch a C++ exception: one
// that escaped would end the host process. Every layer runs its entry points through GuardEntry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>

#include "platform/aspi/aspi_records.h"

namespace kalibrex::aspi {

namespace detail {
inline void ReportEscaped(const char* prefix, const char* entry, const char* what, void* srb) noexcept {
  std::fprintf(stderr, "%s: %s: %s\n", prefix, entry, what);
  std::fflush(stderr);
  if (srb != nullptr) StoreSrbStatus(static_cast<SRB_Header*>(srb)->SRB_Status, SS_ERR);
}
}  // namespace detail

// Returns what `work` returns. When it throws, whatever it throws, says so on stderr ("<prefix>: <entry>:
// <what>"), stores SS_ERR in the request's SRB_Status when `srb` is given (byte 1 of every record), so that a
// caller polling an execute request is not left waiting, and returns `on_failure`.
template <class Work>
std::uint32_t GuardEntry(const char* prefix, const char* entry, void* srb, std::uint32_t on_failure,
                         Work&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    detail::ReportEscaped(prefix, entry, e.what(), srb);
  } catch (...) {
    detail::ReportEscaped(prefix, entry, "an exception that is not a std::exception", srb);
  }
  return on_failure;
}

}  // namespace kalibrex::aspi
