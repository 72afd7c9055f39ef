#include "lzh_archive.h"

namespace kalibrex::bench {
namespace {

// CRC-16 with polynomial 0xA001 (reflected 0x8005), initial value 0: what extractors check the output against.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

void PutLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> MakeLzhArchive(const std::string& name, const std::vector<std::uint8_t>& stream,
                                         const std::uint8_t* original, std::size_t originalSize) {
  // Level 0: size of the header after its first two bytes, checksum of those bytes, then the fields below.
  std::vector<std::uint8_t> header;
  for (char c : std::string("-lh4-")) header.push_back(static_cast<std::uint8_t>(c));
  PutLittleEndian(header, static_cast<std::uint32_t>(stream.size()), 4);
  PutLittleEndian(header, static_cast<std::uint32_t>(originalSize), 4);
  PutLittleEndian(header, 0x5A210000, 4);  // MS-DOS date and time: 2025-01-01 00:00
  header.push_back(0x20);                  // attribute: archive
  header.push_back(0);                     // header level
  header.push_back(static_cast<std::uint8_t>(name.size()));
  for (char c : name) header.push_back(static_cast<std::uint8_t>(c));
  PutLittleEndian(header, Crc16(original, originalSize), 2);

  std::uint8_t sum = 0;
  for (std::uint8_t b : header) sum = static_cast<std::uint8_t>(sum + b);
  std::vector<std::uint8_t> archive;
  archive.reserve(2 + header.size() + stream.size() + 1);
  archive.push_back(static_cast<std::uint8_t>(header.size()));
  archive.push_back(sum);
  archive.insert(archive.end(), header.begin(), header.end());
  archive.insert(archive.end(), stream.begin(), stream.end());
  archive.push_back(0);  // end of archive
  return archive;
}

}  // namespace kalibrex::bench
