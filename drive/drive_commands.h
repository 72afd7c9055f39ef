// The ten commands the program sends to a drive, and the layouts of the answers it reads.
#pragma once

#include <cstdint>

namespace kalibrex {

// INQUIRY data.
inline constexpr std::uint32_t kInquiryLength = 36;
inline constexpr std::uint32_t kInquiryLineStart = 8;  // vendor, product, revision: 28 characters
inline constexpr std::uint32_t kInquiryLineLength = 28;
inline constexpr std::uint32_t kInquiryProductSafeStart = 20;
inline constexpr std::uint32_t kInquiryRevisionStart = 32;

// DriveInfoBlock.
inline constexpr std::uint32_t kDriveInfoLength = 128;
inline constexpr std::uint32_t kDriveInfoFamilyLetter = 0;
inline constexpr std::uint32_t kDriveInfoVariant = 79;

// ParameterPage.
inline constexpr std::uint32_t kParameterPageLength = 128;
inline constexpr std::uint16_t kIdentityPage = 7;
inline constexpr std::uint32_t kPageTripletStart = 122;

// SenseData byte 2, compared whole.
inline constexpr std::uint32_t kSenseKeyByte = 2;
inline constexpr std::uint8_t kUnitAttention = 6;

bool Inquiry(std::uint8_t allocationLength);
bool TestUnitReady();
bool ReadDriveInfo();
bool ProbeVendorSupport(std::uint32_t length);
bool ReadParameterPage(std::uint16_t page);
bool WriteParameterPage(std::uint32_t length, std::uint16_t page);
// Also switches LongCommandMode on: the flash programming runs on the worker with progress.
bool CommitFirmware(std::uint8_t flags);
// `source`: the chunk's bytes, sent from there instead of from TransferBuffer (nullptr: TransferBuffer).
bool DownloadChunk(std::uint32_t offset, std::uint32_t length, std::uint8_t marker1, std::uint8_t marker2,
                   const std::uint8_t* source = nullptr);
bool WriteBuffer(std::uint8_t mode, std::uint8_t bufferId, std::uint32_t offset, std::uint32_t length,
                 std::uint8_t control, const std::uint8_t* source = nullptr);
bool PrepareDownload();

}  // namespace kalibrex
