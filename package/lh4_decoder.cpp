/*
 * Keeps the process's one decoder and reads each block header into it: a 16-bit symbol count, then
 * the three codes.
 */
#include "package/lh4_decoder.h"

namespace kalibrex::lh4 {
namespace {

DecoderState g_decoder;

}  // namespace

DecoderState& Decoder() { return g_decoder; }

void ResetDecoder() { g_decoder = DecoderState{}; }

bool StartBlock(DecoderState& decoder) {
  BitReader& reader = decoder.reader;
  Tables& tables = decoder.tables;
  decoder.BlockCount = static_cast<std::uint16_t>(ReadBits(reader, 16));
  // The && stops at the first failure. The literal/length lengths come through the code-length
  // code, so that code must be read first.
  const bool usable = ReadAuxLengths(reader, tables, kCodeLengthCount, 5, 3) && ReadSymbolLengths(reader, tables) &&
                      ReadAuxLengths(reader, tables, kDistanceCount, 4, -1);
  // This keeps later decodes off partly built tables.
  if (!usable) decoder.BlockCount = 0;
  return usable;
}

}  // namespace kalibrex::lh4
