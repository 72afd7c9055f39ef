// The download-and-commit flows of the model families, and their shared building blocks.
#pragma once

#include <cstdint>

namespace kalibrex {

// The two characters the "MRW-502" drives require in the marker bytes of their upper-range chunks.
inline constexpr std::uint8_t kMrw502Marker1 = 'Z';
inline constexpr std::uint8_t kMrw502Marker2 = 'K';

enum class CommitWait { WithMessages, PlainSleep };

// Progress bar range 0 .. CommandTimeout, "Upload..." in the status line; family 3 also puts the bar at 0.
void FlowStart(bool resetPosition);

// Each returns false when it ended the run (nothing more may be sent).
bool SendFixedChunks(const std::uint8_t* source, std::uint32_t imageStart, std::uint32_t driveStart,
                     std::uint32_t count, std::uint8_t marker1, std::uint8_t marker2);
bool SendRemainingBytes(const std::uint8_t* source, std::uint32_t length);
// Reads one byte of every page of an image range, so that the pages a download will send are in memory before
// its first chunk rather than each faulted in between two chunks. Stays inside the image.
void TouchImageRange(const std::uint8_t* source, std::uint64_t start, std::uint64_t length);
// An empty message ends a failed check without a message box.
bool CommitAndVerify(std::uint8_t flags, CommitWait wait, const char* failureMessage);
bool PrepareContainerImage();

bool Family1Flow();
bool Family2Flow();
bool Family3Flow();
bool Family4Flow();
bool Family5Flow();

// Runs the flow of family 1 to 5; false when the run ended.
bool RunFamilyFlow(int family);

}  // namespace kalibrex
