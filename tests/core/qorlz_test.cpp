// QorLZ block format: round trips on varied data, hand-made blocks decoded by the rules of the
// format, and malformed blocks refused without reading or writing out of bounds.
#include "core/qorlz.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarkun {
namespace {

// Slot of the 3 bytes of `text` as both sides of the format hash them.
uint32_t Slot(const char* text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
  return ((v >> 12) ^ v) & 0xFFF;
}

// Writes blocks item by item, with a control word before every group of 32 items.
class TBlockBuilder {
 public:
  explicit TBlockBuilder(uint32_t plainLength) {
    if (plainLength >= 0x8000) {
      Word16(0x8000 | (plainLength & 0x7FFF));
      Word16(plainLength >> 15);
    } else {
      Word16(plainLength);
    }
  }
  TBlockBuilder& Literal(char c) {
    Item(false);
    fBlock += c;
    return *this;
  }
  TBlockBuilder& Literals(const std::string& text) {
    for (char c : text) Literal(c);
    return *this;
  }
  TBlockBuilder& Match(uint32_t slot, size_t length) {
    Item(true);
    if (length <= 17) {
      Word16((slot << 4) | uint32_t(length - 2));
    } else {
      Word16(slot << 4);
      fBlock += char(length - 18);
    }
    return *this;
  }
  std::string Block() const { return fBlock; }

 private:
  void Word16(uint32_t w) {
    fBlock += char(w & 0xFF);
    fBlock += char((w >> 8) & 0xFF);
  }
  void Item(bool match) {
    if (fItems % 32 == 0) {
      fControl = fBlock.size();
      fBlock.append(4, '\0');
    }
    if (match) fBlock[fControl + (fItems % 32) / 8] |= char(1 << (fItems % 8));
    ++fItems;
  }
  std::string fBlock;
  size_t fControl = 0;
  size_t fItems = 0;
};

std::string Decode(const std::string& block) {
  std::string plain = "untouched";
  if (!QorLZDecompress(block, plain)) return "<refused>";
  return plain;
}

TEST(QorLZ, HandMadeBlocks) {
  struct {
    const char* name;
    std::string block;
    std::string plain;
  } cases[] = {
      {"empty", std::string("\0\0", 2), ""},
      {"literals only", TBlockBuilder(3).Literals("abc").Block(), "abc"},
      // "abc" entered at 0 once the literal at 2 is written; the match copies it to 4.
      {"short match", TBlockBuilder(8).Literals("abcX").Match(Slot("abc"), 3).Literal('Y').Block(),
       "abcXabcY"},
      // A source closer than the length repeats itself.
      {"overlapping run", TBlockBuilder(13).Literals("aaa").Match(Slot("aaa"), 10).Block(),
       std::string(13, 'a')},
      {"length byte", TBlockBuilder(121).Literals("aaa").Match(Slot("aaa"), 118).Block(),
       std::string(121, 'a')},
      // Positions inside a match are never entered: position 5 ("bcd", inside the match at 4)
      // must not replace position 1 in the slot of "bcd", whose bytes continue with "a".
      {"positions inside a match not entered",
       TBlockBuilder(13).Literals("abcd").Match(Slot("abc"), 3).Literals("dQ")
           .Match(Slot("bcd"), 4).Block(),
       "abcdabcdQbcda"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.plain, Decode(c.block)) << c.name;
  }
}

TEST(QorLZ, HandMadeBlockWithLongHeaderAndManyGroups) {
  // 3 literals + 146 matches of 273 + one of 139 = 40000 bytes in 150 items (5 control words),
  // with the plain length in the two-word header form.
  TBlockBuilder builder(40000);
  builder.Literals("abc");
  // Every match repeats the 3-byte period, so the slot of "abc" keeps naming a position whose
  // bytes continue the pattern.
  for (int i = 0; i < 146; ++i) builder.Match(Slot("abc"), 273);
  builder.Match(Slot("abc"), 139);
  std::string expected;
  while (expected.size() < 40000) expected += "abc";
  expected.resize(40000);
  const std::string block = builder.Block();
  EXPECT_EQ(40000, QorLZDecompressedLength(block.data(), block.size()));
  EXPECT_EQ(expected, Decode(block));
}

TEST(QorLZ, MalformedBlocksAreRefused) {
  const std::string good = TBlockBuilder(8).Literals("abcX").Match(Slot("abc"), 3).Literal('Y').Block();
  struct {
    const char* name;
    std::string block;
  } cases[] = {
      {"no header", ""},
      {"half header", std::string("\x05", 1)},
      {"long header cut", std::string("\x40\x9C", 2)},
      {"no control word", std::string("\x03\x00", 2)},
      {"control word cut", std::string("\x03\x00\x00\x00", 4)},
      {"match to an empty slot", TBlockBuilder(6).Literals("abc").Match(Slot("zzz"), 3).Block()},
      {"match word cut", good.substr(0, 2 + 4 + 4 + 1)},
      {"length byte missing", TBlockBuilder(21).Literals("aaa").Match(Slot("aaa"), 18).Block()
                                  .substr(0, 2 + 4 + 3 + 2)},
      {"output past the header length", TBlockBuilder(5).Literals("aaa").Match(Slot("aaa"), 10).Block()},
      {"literal past the header length", TBlockBuilder(2).Literals("abc").Block()},
      {"output short of the header length", TBlockBuilder(9).Literals("abc").Block()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ("<refused>", Decode(c.block)) << c.name;
  }
  // A header announcing more than the caller allows is refused before allocating.
  std::string plain;
  EXPECT_FALSE(QorLZDecompress(TBlockBuilder(40000).Block(), plain, 1000));
}

std::vector<std::pair<std::string, std::string>> VariedData() {
  std::mt19937 random(1234);
  auto randomBytes = [&](size_t n, int alphabet) {
    std::string s(n, '\0');
    for (auto& c : s) c = char(random() % alphabet);
    return s;
  };
  std::string json;
  for (int i = 0; json.size() < 100000; ++i) {
    json += "{\"ID\":" + std::to_string(i) + ",\"Name\":\"person" + std::to_string(i % 37) +
            "\",\"Email\":\"p" + std::to_string(i * 7919 % 1000) + "@example.org\"},";
  }
  std::vector<std::pair<std::string, std::string>> data = {
      {"empty", ""},
      {"one byte", "x"},
      {"ten bytes", "0123456789"},
      {"eleven bytes", "aaaaaaaaaaa"},
      {"twelve bytes", "aaaaaaaaaaaa"},
      {"run of 1000", std::string(1000, 'z')},
      {"run of 100000", std::string(100000, '\0')},
      {"random 70000", randomBytes(70000, 256)},
      {"small alphabet 50000", randomBytes(50000, 3)},
      {"json 100k", json},
      {"just under long header", json.substr(0, 0x7FFF)},
      {"just long header", json.substr(0, 0x8000)},
  };
  for (size_t n : {31, 32, 33, 63, 64, 65, 300}) {
    data.push_back({"random " + std::to_string(n), randomBytes(n, 4)});
  }
  return data;
}

TEST(QorLZ, RoundTripOnVariedData) {
  for (const auto& [name, plain] : VariedData()) {
    const std::string block = QorLZCompress(plain);
    EXPECT_LE(block.size(), QorLZCompressDestLen(plain.size())) << name;
    EXPECT_EQ(int64_t(plain.size()), QorLZDecompressedLength(block.data(), block.size())) << name;
    std::string back;
    ASSERT_TRUE(QorLZDecompress(block, back)) << name;
    EXPECT_EQ(plain, back) << name;
  }
}

TEST(QorLZ, CompressesRedundantData) {
  std::string periodic;
  while (periodic.size() < 100000) periodic += "abcd";
  // Matches of at most 273 bytes, 3 bytes each: about 1.1 KB.
  EXPECT_LT(QorLZCompress(periodic).size(), 1500u);
  // A run of one byte finds its slot always naming the previous position, closer than the 3
  // bytes a match needs, so it stays literal (plus the control words).
  // 2 header + 4 + 32 literals + 4 + 32 literals + the zero word after the 64th item.
  EXPECT_EQ(78u, QorLZCompress(std::string(64, 'z')).size());
  // The empty block is its 2-byte header alone.
  EXPECT_EQ(std::string("\0\0", 2), QorLZCompress(""));
}

}  // namespace
}  // namespace tarkun
