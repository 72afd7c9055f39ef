// The transcript's SHA-256: known answers from FIPS 180-4 and lengths around the padding boundaries, where a
// one-block and a two-block tail meet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim-drive/sha256.h"

namespace kalibrex {
namespace {

// Takes the text's bytes without a terminator, so "abc" hashes three bytes.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Produces the bytes 0, 1, 2 and so on in order; every size used here is at most 120, so no value
// wraps past 255.
std::vector<std::uint8_t> Counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// Padding adds one 0x80 byte and an 8-byte length. 55 + 1 + 8 = 64 fits one block, while 56 needs
// a second. 119 + 1 + 8 = 128 fills two blocks, and 120 needs a third.
TEST(SimDriveSha256, KnownAnswers) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::vector<std::uint8_t>(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"55 bytes: length fits the last block", Counting(55),
       "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
      {"56 bytes: length needs another block", Counting(56),
       "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
      {"63 bytes", Counting(63), "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
      {"64 bytes: one whole block", Counting(64), "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
      {"65 bytes", Counting(65), "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
      {"119 bytes", Counting(119), "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
      {"120 bytes", Counting(120), "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
  };
  // Compares lowercase hex text, so Sha256Hex has to emit lowercase digits.
  for (const Case& c : cases) EXPECT_EQ(c.digest, sim_drive::Sha256Hex(c.input)) << c.name;
}

}  // namespace
}  // namespace kalibrex
