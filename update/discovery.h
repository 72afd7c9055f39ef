// Finding the drives while the window is created, listing them, and choosing those the package fits.
#pragma once

#include <cstdint>
#include <string>

#include "drive/enumeration.h"

namespace kalibrex {

inline constexpr std::uint8_t kUpdateQueueCapacity = 20;

// Device indices to update, appended in ascending order and taken from the end.
extern std::uint8_t UpdateQueue[kUpdateQueueCapacity];
extern std::uint8_t UpdateQueueLength;
extern bool BootModeFound;
extern char PackageFamilyLetter;
extern char DriveFamilyLetter;
extern std::uint8_t DriveVariant;

// What discovery learnt of each drive, so that every drive is judged by its own values in the run.
struct DriveFacts {
  bool showsBootCode = false;
  char familyLetter = 0;
  std::uint8_t variant = 0;
};
extern DriveFacts DriveFactsOf[kDeviceListCapacity];

// Set for --list and the dry run's capture: discovery decides as always but writes nothing to a drive (a damaged
// identity is not repaired).
extern bool DiscoveryLooksOnly;

void RunDiscovery();
void ResetDiscoveryState();

// INQUIRY bytes 8 to 35 of the TransferBuffer as a drive line, ending early at a zero byte.
std::string InquiryLineText();

// Inquiry(36) into an answer area cleared first, for every INQUIRY whose bytes are looked at: a drive that
// answers short, or fails after moving part of an answer, then leaves zeros, never bytes of an earlier command
// (a chunk just sent can hold a revision text).
bool InquiryIntoClearedArea();

}  // namespace kalibrex
