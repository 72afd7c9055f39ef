#include "tools/packing/lh4_encoder.h"

#include <cstddef>

#include "tools/packing/bit_writer.h"
#include "tools/packing/block_splitter.h"
#include "tools/packing/lh4_block.h"
#include "tools/packing/lh4_parser.h"

namespace kalibrex::pack {

namespace {

// Each parse is priced with the statistics of the blocks the previous one produced; a few rounds settle.
// Coarse blocks price the early rounds well enough; only the parse that is written gets the fine split.
constexpr int kParseRounds = 3;
constexpr std::size_t kCoarseBlock = 1024;
constexpr std::size_t kFineBlock = 64;

struct Encoding {
  std::vector<Token> tokens;
  std::vector<std::size_t> cuts;  // block boundaries
};

std::vector<PriceRegion> RegionsOf(const Encoding& e) {
  std::vector<PriceRegion> regions;
  std::size_t byte = 0;
  for (std::size_t k = 1; k < e.cuts.size(); ++k) {
    BlockHistogram h;
    for (std::size_t i = e.cuts[k - 1]; i < e.cuts[k]; ++i) h.Add(e.tokens[i]);
    regions.push_back({byte, PriceModel::FromHistogram(h)});
    for (std::size_t i = e.cuts[k - 1]; i < e.cuts[k]; ++i) byte += TokenLength(e.tokens[i]);
  }
  return regions;
}

}  // namespace

std::vector<std::uint8_t> EncodeLh4(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  const ParseOptions options;
  std::vector<PriceRegion> regions{{0, PriceModel::Initial()}};
  Encoding encoding;
  for (int round = 0; round < kParseRounds; ++round) {
    const bool last = round + 1 == kParseRounds;
    encoding.tokens = ParseOptimal(data, regions, options);
    encoding.cuts = SplitBlocks(encoding.tokens, last ? kFineBlock : kCoarseBlock);
    if (!last) regions = RegionsOf(encoding);
  }

  BitWriter out;
  const std::span<const Token> tokens(encoding.tokens);
  for (std::size_t k = 1; k < encoding.cuts.size(); ++k) {
    const std::span<const Token> block = tokens.subspan(encoding.cuts[k - 1], encoding.cuts[k] - encoding.cuts[k - 1]);
    BlockHistogram histogram;
    histogram.AddAll(block);
    WriteBlock(out, PlanBlock(histogram), block);
  }
  return out.Finish();
}

}  // namespace kalibrex::pack
