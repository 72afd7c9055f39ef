// The packaging tool's -lh4- encoder, checked through the program's own decoder, against exact bits, against
// Debian's lhasa, and against the sizes of an independent encoder.
#include "tools/packing/lh4_encoder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "package/container.h"
#include "package/drive_identity.h"
#include "package/package.h"
#include "tools/packing/captured_output.h"
#include "tools/packing/demo_image.h"
#include "tools/packing/huffman_code.h"
#include "tools/packing/lh4_block.h"
#include "tools/packing/lh4_parser.h"

namespace kalibrex::pack {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Result of one decode by the program: the bytes, its captured standard output, and the block
// count it has left afterwards.
struct Decoded {
  Bytes bytes;
  std::string reports;  // what the decoder wrote to standard output
  std::uint16_t blockCountAfter = 0;
};

// The stream as segment 1 of a container in the package block, selected and decoded as the update run does.
Decoded DecodeThroughProgram(const Bytes& stream, std::size_t decodedSize) {
  // The image imitates a package block. The signature comes first, a triplet sits at 14, and the
  // decoded size and the stream size are stored big-endian at 20–23 and 26–29. The stream starts
  // at 48. The triplet shares 0x12, 0x34, 0x56 with the DriveIdentity bytes set below.
  Bytes image(kImageSize, 0);
  EXPECT_LE(stream.size() + kSegmentHeadSize, kImageSize);
  std::copy(ContainerSignature, ContainerSignature + kContainerSignatureLength, image.begin());
  const std::uint8_t triplet[6] = {0x12, 0xED, 0x34, 0xCB, 0x56, 0xA9};
  std::copy(triplet, triplet + 6, image.begin() + 14);
  for (int i = 0; i < 4; ++i) {
    // Shifts of 24, 16, 8 and 0 store each size most significant byte first; a size of 5000
    // becomes 00 00 13 88.
    image[20 + i] = static_cast<std::uint8_t>(decodedSize >> (24 - 8 * i));
    image[26 + i] = static_cast<std::uint8_t>(stream.size() >> (24 - 8 * i));
  }
  // std::min keeps an oversized stream from writing past the image; the EXPECT above has already
  // recorded that failure.
  std::copy_n(stream.begin(), std::min(stream.size(), kImageSize - kSegmentHeadSize), image.begin() + 48);
  LoadPackage(image.data(), image.size());
  ResetContainerState();
  DriveIdentity[0] = 0x12;
  DriveIdentity[1] = 0x34;
  DriveIdentity[2] = 0x56;
  EXPECT_TRUE(SelectSegment(1));

  Decoded result;
  // CapturedOutput holds standard output while the decoder runs, and Release returns what was
  // written, so any complaint from the decoder ends up in reports.
  CapturedOutput quiet;
  DecodeSegment();
  result.reports = quiet.Release();
  result.blockCountAfter = CurrentBlockCount();
  // Only decodedSize bytes are read back from DecodedImage.
  result.bytes.assign(DecodedImage, DecodedImage + decodedSize);
  return result;
}

// Marsaglia's 32-bit xorshift with shifts 13, 17 and 5, keeping the top byte of each state; a zero
// seed would stay zero and give only zero bytes.
Bytes Random(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Words are drawn with the classic rand() linear congruential step, using bits 16 and up, and the
// last word is cut so that exactly size bytes remain.
Bytes Text(std::size_t size) {
  const std::string words[] = {"drive ",   "firmware ", "the ",    "update ",   "chunk ", "of ",
                               "segment ", "laser ",    "image\n", "download ", "a ",     "checksum "};
  Bytes out;
  std::uint32_t x = 7;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const std::string& w = words[(x >> 16) % std::size(words)];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(size);
  return out;
}

// Byte values with Fibonacci-like frequencies: an unlimited Huffman code for them would be 20 bits deep.
Bytes SkewedFrequencies() {
  // Symbol k (byte value 11k + 1, from 1 to 232) appears as often as the k-th Fibonacci number: 1,
  // 1, 2, 3, 5 … up to 17711, for 46367 bytes in all.
  Bytes out;
  std::uint32_t a = 1;
  std::uint32_t b = 1;
  for (std::uint8_t symbol = 0; symbol < 22; ++symbol) {
    out.insert(out.end(), a, static_cast<std::uint8_t>(symbol * 11 + 1));
    const std::uint32_t next = a + b;
    a = b;
    b = next;
  }
  // Shuffle so that runs do not turn everything into matches.
  std::uint32_t x = 99;
  // Fisher–Yates shuffle from the last index down, driven by a linear congruential generator.
  for (std::size_t i = out.size() - 1; i > 0; --i) {
    x = x * 1664525u + 1013904223u;
    std::swap(out[i], out[x % (i + 1)]);
  }
  return out;
}

// Builds 200 runs of 1 + (37k mod 700) bytes with values cycling 0, 1, 2, so neighbouring runs
// differ: run 1 is 38 ones, and run 19 is 4 ones.
Bytes Runs() {
  Bytes out;
  for (int k = 0; k < 200; ++k)
    out.insert(out.end(), static_cast<std::size_t>(1 + (k * 37) % 700), static_cast<std::uint8_t>(k % 3));
  return out;
}

// A random 4 KB block three times: every match lies exactly 4096 bytes back (distance 4095).
Bytes WindowRepeats() {
  const Bytes block = Random(4096, 5);
  Bytes out;
  for (int k = 0; k < 3; ++k) out.insert(out.end(), block.begin(), block.end());
  return out;
}

// Reads the whole file and keeps the first size bytes; a file that cannot be opened gives an empty
// input.
Bytes FileHead(const char* path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), {});
  if (out.size() > size) out.resize(size);
  return out;
}

// A captureless lambda converts to the make pointer, so the tables can mix lambdas and named
// makers.
struct Input {
  const char* name;
  Bytes (*make)();
};

// Sizes cover the edges: nothing, one byte and two bytes, 4096 and 4097 on either side of the 4 KB
// -lh4- window, and full kImageSize images.
const Input kInputs[] = {
    {"Empty", [] { return Bytes{}; }},
    {"OneByte", [] { return Bytes{0x41}; }},
    {"TwoBytes",
     [] {
       return Bytes{0x00, 0xFF};
     }},
    {"Incompressible", [] { return Random(150000, 1); }},  // more literals than one block holds
    {"Zeros2MB", [] { return Bytes(kImageSize, 0); }},
    {"Runs", Runs},
    {"Text", [] { return Text(200000); }},
    {"Exactly4096", [] { return Text(4096); }},
    {"Exactly4097", [] { return Text(4097); }},
    {"WindowRepeats", WindowRepeats},
    {"SkewedFrequencies", SkewedFrequencies},
    {"BinLs", [] { return FileHead("/bin/ls", 300000); }},
    {"DemoImage2MB", MakeDemoImage},
};

class Lh4RoundTrip : public ::testing::TestWithParam<Input> {};

TEST_P(Lh4RoundTrip, ProgramDecoderGivesBackTheInput) {
  const Bytes data = GetParam().make();
  const Bytes stream = EncodeLh4(data);
  const Decoded back = DecodeThroughProgram(stream, data.size());
  EXPECT_TRUE(back.bytes == data) << "decoded bytes differ";
  EXPECT_EQ("", back.reports) << "the decoder found a malformed code (a length above 16 reports Bad table (2))";
  EXPECT_EQ(0u, back.blockCountAfter) << "the stream must end with its last block, or the next decode goes on with it";
}

// Test names come from Input::name, so each name must be unique and usable as an identifier.
INSTANTIATE_TEST_SUITE_P(Inputs, Lh4RoundTrip, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<Input>& info) { return std::string(info.param.name); });

TEST(Lh4Encoder, EmptyInputGivesEmptyStream) { EXPECT_TRUE(EncodeLh4({}).empty()); }

// Block of one symbol: count 1; code-length code m=0, v=0; literal code m=0, v=0x41; distance code m=0, v=0.
TEST(Lh4Encoder, OneByteStreamHasExactBits) {
  const Bytes data = {0x41};
  EXPECT_EQ((Bytes{0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00}), EncodeLh4(data));
}

// Long runs of one repeated match get blocks of their own whose single-symbol codes cost no bits per symbol.
TEST(Lh4Encoder, LongRunsCostOnlyBlockHeaders) {
  const Bytes zeros(kImageSize, 0);
  EXPECT_LE(EncodeLh4(zeros).size(), 32u);
  // Period 2: every match has distance 1, whose class carries no extra bits either.
  Bytes pattern;
  while (pattern.size() < 500000) pattern.insert(pattern.end(), {0xDE, 0xAD});
  EXPECT_LE(EncodeLh4(pattern).size(), 32u);
}

// Encoding twice must give identical bytes, so the output depends on the input alone.
TEST(Lh4Encoder, SameInputGivesSameStream) {
  const Bytes data = Text(50000);
  EXPECT_EQ(EncodeLh4(data), EncodeLh4(data));
}

// The block splitter decides by PlanBlock's bit count, so it must be exactly what WriteBlock writes.
TEST(Lh4Block, PlannedSizeIsWrittenSize) {
  // Blocks of 1, 100 and 5000 tokens are cut, with the last block of each pass shortened by
  // std::min, so both single-token blocks and large blocks are planned.
  const Bytes inputs[] = {Text(30000), Random(5000, 2), Runs(), SkewedFrequencies(), Bytes{0x41}, Bytes(1000, 0)};
  // A single price region starting at offset 0 with the initial model prices the whole input.
  const std::vector<PriceRegion> regions = {{0, PriceModel::Initial()}};
  for (const Bytes& data : inputs) {
    const std::vector<Token> tokens = ParseOptimal(data, regions, ParseOptions{});
    for (const std::size_t blockSize : {std::size_t{1}, std::size_t{100}, std::size_t{5000}}) {
      for (std::size_t begin = 0; begin < tokens.size(); begin += blockSize) {
        const auto block = std::span<const Token>(tokens).subspan(begin, std::min(blockSize, tokens.size() - begin));
        BlockHistogram histogram;
        histogram.AddAll(block);
        const BlockPlan plan = PlanBlock(histogram);
        BitWriter out;
        WriteBlock(out, plan, block);
        // ASSERT stops at the first mismatch and reports the block's size and start.
        ASSERT_EQ(plan.bits, out.BitCount()) << "block of " << block.size() << " tokens at " << begin;
      }
    }
  }
}

// Sums 2^-l over the used lengths, where 1.0 means a complete prefix code: lengths 1, 2, 2 give
// 0.5 + 0.25 + 0.25. Each term is an exact binary fraction, so EXPECT_DOUBLE_EQ can compare
// against 1.0.
double KraftSum(const std::vector<std::uint8_t>& lengths) {
  double sum = 0;
  for (std::uint8_t l : lengths) sum += l ? std::ldexp(1.0, -l) : 0.0;
  return sum;
}

struct LengthCase {
  const char* name;
  std::vector<std::uint32_t> frequencies;
  int limit;
};

// Returns at least two ones even when count is below 2; Fibonacci(30) ends at 832040.
std::vector<std::uint32_t> Fibonacci(int count) {
  std::vector<std::uint32_t> f{1, 1};
  while (static_cast<int>(f.size()) < count) f.push_back(f[f.size() - 1] + f[f.size() - 2]);
  return f;
}

TEST(HuffmanCode, LengthsStayWithinTheLimitAndFormACompleteCode) {
  // Three symbols used among 510: plain Huffman merges 1 and 5 first, so 9 would get 1 bit and the
  // other two 2 bits.
  std::vector<std::uint32_t> sparse(510, 0);
  sparse[3] = 5;
  sparse[300] = 9;
  sparse[509] = 1;
  // Fibonacci(19) would need 18 bits without a limit, and limit 7 still fits 19 symbols since 2^7
  // = 128. With 510 equal counts, a complete code needs 2 lengths of 8 and 508 of 9, since 2/256 +
  // 508/512 = 1.
  const LengthCase cases[] = {
      {"fibonacci 30, limit 16", Fibonacci(30), 16},
      {"fibonacci 19, limit 7", Fibonacci(19), 7},
      {"all 510 equal", std::vector<std::uint32_t>(510, 3), 16},
      {"two symbols", {0, 7, 0, 1}, 16},
      {"sparse", sparse, 16},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> lengths = LimitedCodeLengths(c.frequencies, c.limit);
    ASSERT_EQ(c.frequencies.size(), lengths.size());
    EXPECT_DOUBLE_EQ(1.0, KraftSum(lengths));
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      EXPECT_LE(lengths[s], c.limit);
      // A symbol gets a length exactly when its frequency is nonzero.
      EXPECT_EQ(c.frequencies[s] == 0, lengths[s] == 0) << "symbol " << s;
      for (std::size_t t = 0; t < lengths.size(); ++t) {
        // Order is checked only among used symbols, since unused ones have length 0.
        if (c.frequencies[s] > c.frequencies[t] && c.frequencies[t] > 0) {
          EXPECT_LE(lengths[s], lengths[t]) << "a more frequent symbol got a longer code";
        }
      }
    }
  }
}

TEST(HuffmanCode, LimitCostsNoMoreThanNeeded) {
  // Where plain Huffman fits the limit, the limited code is just as short.
  const std::vector<std::uint32_t> freq = {10, 20, 30, 40, 1, 2};
  const auto cost = [&](const std::vector<std::uint8_t>& l) {
    return std::inner_product(freq.begin(), freq.end(), l.begin(), std::uint64_t{0});
  };
  EXPECT_EQ(cost(LimitedCodeLengths(freq, 16)), cost(LimitedCodeLengths(freq, 5)));
  EXPECT_LT(cost(LimitedCodeLengths(freq, 16)), cost(LimitedCodeLengths(freq, 3)));
}

TEST(HuffmanCode, CanonicalCodesFollowLengthThenSymbolOrder) {
  const std::vector<std::uint8_t> lengths = {2, 1, 3, 0, 3};
  // Shorter lengths take the smaller codes, and ties go in symbol order: symbol 1 gets 0, symbol 0
  // gets 10, and symbols 2 and 4 get 110 and 111. Unused symbol 3 gets 0.
  EXPECT_EQ((std::vector<std::uint16_t>{0b10, 0b0, 0b110, 0, 0b111}), CanonicalCodes(lengths));
}

// Debian's lhasa as an independent decoder: our stream in a minimal level-0 archive.
std::uint16_t Crc16(const Bytes& data) {
  // Reflected CRC-16 with polynomial 0xA001 and initial value 0, which LHA headers carry for the
  // original data.
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

void PutLittleEndian(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Level-0 header: size and checksum of the rest, method, sizes, DOS time, attribute, level, name, CRC-16.
Bytes LhaArchive(const Bytes& original, const Bytes& stream) {
  // With this name the body has 32 bytes: 5 for the method, 4 each for the two sizes and the time,
  // 1 each for attribute, level and name length, 10 for the name and 2 for the CRC.
  Bytes body = {'-', 'l', 'h', '4', '-'};
  PutLittleEndian(body, static_cast<std::uint32_t>(stream.size()), 4);
  PutLittleEndian(body, static_cast<std::uint32_t>(original.size()), 4);
  PutLittleEndian(body, 0x00210000, 4);  // 1980-01-01 00:00
  body.push_back(0x20);
  body.push_back(0);
  const std::string name = "member.bin";
  body.push_back(static_cast<std::uint8_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  PutLittleEndian(body, Crc16(original), 2);
  // The first byte counts the body and the second is the body's byte sum modulo 256; neither
  // includes these two bytes.
  Bytes archive = {static_cast<std::uint8_t>(body.size()),
                   static_cast<std::uint8_t>(std::accumulate(body.begin(), body.end(), 0u) & 0xFF)};
  archive.insert(archive.end(), body.begin(), body.end());
  archive.insert(archive.end(), stream.begin(), stream.end());
  archive.push_back(0);  // end of archive
  return archive;
}

// std::system returns 0 only when the shell command succeeds, which here means command -v found
// lhasa.
bool LhasaInstalled() { return std::system("command -v lhasa > /dev/null 2>&1") == 0; }

class Lh4Lhasa : public ::testing::TestWithParam<Input> {};

TEST_P(Lh4Lhasa, LhasaExtractsTheSameBytes) {
  ASSERT_TRUE(LhasaInstalled()) << "lhasa is not installed (scripts/install-deps.sh installs it)";
  const Bytes data = GetParam().make();
  // The directory name carries the input name and process id, so concurrent runs do not share
  // files.
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("lh4_lhasa_" + std::string(GetParam().name) + "_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const Bytes archive = LhaArchive(data, EncodeLh4(data));
  std::ofstream(dir / "a.lzh", std::ios::binary)
      .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  // lhasa's p command writes the member to standard output and q keeps it quiet; output and errors
  // are redirected into files in the directory.
  const std::string command = "lhasa pq '" + (dir / "a.lzh").string() + "' > '" + (dir / "out").string() + "' 2> '" +
                              (dir / "err").string() + "'";
  const int status = std::system(command.c_str());
  // WIFEXITED and WEXITSTATUS unpack the wait status from std::system; only a normal exit with
  // code 0 passes.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  std::ifstream out(dir / "out", std::ios::binary);
  const Bytes extracted((std::istreambuf_iterator<char>(out)), {});
  EXPECT_TRUE(extracted == data) << "lhasa extracted " << extracted.size() << " bytes";
  fs::remove_all(dir);
}

const Input kLhasaInputs[] = {
    {"OneByte", [] { return Bytes{0x41}; }},
    {"Text", [] { return Text(100000); }},
    {"Runs", Runs},
    {"Incompressible", [] { return Random(100000, 3); }},
    {"WindowRepeats", WindowRepeats},
    {"SkewedFrequencies", SkewedFrequencies},
    {"DemoImage2MB", MakeDemoImage},
};

INSTANTIATE_TEST_SUITE_P(Inputs, Lh4Lhasa, ::testing::ValuesIn(kLhasaInputs),
                         [](const ::testing::TestParamInfo<Input>& info) { return std::string(info.param.name); });

// The reference corpus: streams of an independent encoder. Decoding each with the program's decoder gives the
// original; our stream for it must be no larger than the independent one.
TEST(Lh4Encoder, NoLargerThanTheIndependentEncoderOnTheCorpus) {
  // KALIBREX_SOURCE_DIR is supplied by the build and points at the source tree.
  const fs::path corpus = fs::path(KALIBREX_SOURCE_DIR) / "tests" / "data" / "lh4-corpus";
  ASSERT_TRUE(fs::exists(corpus / "manifest.json")) << "the reference corpus is missing at " << corpus;
  const nlohmann::json manifest = nlohmann::json::parse(std::ifstream(corpus / "manifest.json"));
  for (const auto& member : manifest.at("members")) {
    const std::string file = member.at("lh4_file");
    SCOPED_TRACE(file);
    // original_size says how many bytes to decode, and compressed_size is the size of the
    // independent stream that ours must not exceed.
    const std::size_t size = member.at("original_size");
    const std::size_t independent = member.at("compressed_size");
    if (size > kImageSize) continue;  // only what one decoded image holds
    std::ifstream in(corpus / file, std::ios::binary);
    const Bytes theirs((std::istreambuf_iterator<char>(in)), {});
    // The original is whatever the program decodes from the independent stream, so that stream
    // also exercises the decoder.
    const Bytes original = DecodeThroughProgram(theirs, size).bytes;
    const Bytes ours = EncodeLh4(original);
    EXPECT_LE(ours.size(), independent);
    EXPECT_TRUE(DecodeThroughProgram(ours, size).bytes == original);
  }
}

}  // namespace
}  // namespace kalibrex::pack
