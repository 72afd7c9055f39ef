// Streams made by an independent archiver, each wrapped in a container and decoded through SelectSegment and
// DecodeSegment, compared with the digest of the bytes they stand for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "container_test_support.h"
#include "platform/sim-drive/sha256.h"

namespace kalibrex {
namespace {

namespace fs = std::filesystem;
using testing_support::DecodeCaptured;
using testing_support::LoadImage;
using testing_support::MakeContainer;
using testing_support::SegmentSpec;
using testing_support::SetDriveIdentity;

struct CorpusMember {
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
};

fs::path CorpusDir() { return fs::path(KALIBREX_SOURCE_DIR) / "tests" / "data" / "lh4-corpus"; }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The manifest is a flat list of objects; each member's fields are read from its own braces.
std::vector<CorpusMember> ReadManifest(const std::string& json) {
  std::vector<CorpusMember> members;
  const std::regex object(R"(\{[^{}]*\})");
  const std::regex file(R"re("lh4_file"\s*:\s*"([^"]*)")re");
  const std::regex size(R"re("original_size"\s*:\s*([0-9]+))re");
  const std::regex sha(R"re("sha256"\s*:\s*"([0-9a-f]{64})")re");
  for (std::sregex_iterator it(json.begin(), json.end(), object), end; it != end; ++it) {
    const std::string text = it->str();
    std::smatch f, s, h;
    if (!std::regex_search(text, f, file) || !std::regex_search(text, s, size) || !std::regex_search(text, h, sha))
      continue;
    members.push_back({f[1], std::stoull(s[1]), h[1]});
  }
  return members;
}

TEST(ContainerCorpus, EveryReferenceStreamDecodesExactly) {
  ASSERT_TRUE(fs::exists(CorpusDir() / "manifest.json")) << "the reference corpus is missing at " << CorpusDir();
  const auto members = ReadManifest(ReadText(CorpusDir() / "manifest.json"));
  ASSERT_FALSE(members.empty());
  constexpr std::array<std::uint8_t, 3> identity{0x42, 0x10, 0x07};

  for (const CorpusMember& member : members) {
    SCOPED_TRACE(member.file);
    const std::string stream = ReadText(CorpusDir() / member.file);
    // One container holds 2 MB of image and decodes to at most 2 MB; every current member fits.
    if (member.size > kImageSize || stream.size() + kSegmentHeadSize > kImageSize) {
      ADD_FAILURE() << "does not fit in one container; not decoded";
      continue;
    }
    SegmentSpec one{identity, static_cast<std::uint32_t>(member.size), {stream.begin(), stream.end()}};
    LoadImage(MakeContainer(one));
    SetDriveIdentity(identity);
    ASSERT_TRUE(SelectSegment(1));

    const auto run = DecodeCaptured();

    EXPECT_EQ(member.sha256, sim_drive::Sha256Hex({DecodedImage, static_cast<std::size_t>(member.size)}));
    EXPECT_EQ(std::string((member.size + 4095) / 4096, '.'), run.err);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(0u, CurrentBlockCount()) << "a complete stream ends with its last block";
  }
}

}  // namespace
}  // namespace kalibrex
