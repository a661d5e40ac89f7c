// The message scrambler: vectors worked by hand from the register's
// definition, round trips over a table of bodies, the texts that are no
// scrambled ones, and the hexadecimal helpers.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "fullduplex/message_scrambler.h"

namespace {

// Owns what the scrambler returns.
struct Text {
  explicit Text(char *p) : text(p) {}
  ~Text() { free_scrambled(text); }
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  std::string str() const { return text ? text : "(null)"; }
  char *text;
};

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// With the feedback constant 0xD0000001, step by step: from state 1 every
// one of the eight steps flips its bit; from state 2 the first step only
// shifts (state 1), the other seven flip.
TEST(Scrambler, VectorsWorkedByHand) {
  ASSERT_EQ(kScrambleFeedback, 0xD0000001u);
  Text one(scramble_string_seeded("\0", 1, 1));
  EXPECT_EQ(one.str(), "00000001ff");
  Text two(scramble_string_seeded("\0", 1, 2));
  EXPECT_EQ(two.str(), "000000027f");
  uint32_t state = 1;
  EXPECT_EQ(scramble_byte(0x00, &state), 0xff);
  EXPECT_EQ(state, 0x9F600001u);  // 0x4F600000 ^ 0xD0000001 after the eighth step
}

TEST(Scrambler, EveryByteComesBackFromTheSameState) {
  for (uint32_t start : {1u, 2u, 0x12345678u, 0xffffffffu}) {
    for (int b = 0; b < 256; ++b) {
      uint32_t forward = start, backward = start;
      unsigned char scrambled = scramble_byte(static_cast<unsigned char>(b), &forward);
      EXPECT_EQ(scramble_byte(scrambled, &backward), b);
      EXPECT_EQ(forward, backward);  // the state does not depend on the byte
    }
  }
}

TEST(Scrambler, BodiesSurviveTheRoundTrip) {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  std::string large(5000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) % 253);
  const std::string bodies[] = {"abc", "x", "hello, full duplex", std::string("\0a\0b\0", 5), everyByte, large};
  for (const std::string &body : bodies) {
    SCOPED_TRACE(body.size());
    const uint32_t seed = 0x5eed0001u;
    Text text(scramble_string_seeded(body.data(), static_cast<int>(body.size()), seed));
    ASSERT_NE(text.text, nullptr);
    EXPECT_EQ(std::strlen(text.text), 8 + 2 * body.size());
    EXPECT_EQ(std::string(text.text, 8), "5eed0001");
    EXPECT_EQ(std::string(text.text).find_first_not_of("0123456789abcdef"), std::string::npos);
    int length = -1;
    Text plain(unscramble_string(text.text, &length));
    ASSERT_NE(plain.text, nullptr);
    ASSERT_EQ(length, static_cast<int>(body.size()));  // from the text, not up to a NUL
    EXPECT_EQ(std::string(plain.text, static_cast<std::size_t>(length)), body);
    EXPECT_EQ(plain.text[length], '\0');
    // Upper-case digits read alike.
    const std::string shouted = upper(text.text);
    Text again(unscramble_string(shouted.c_str(), &length));
    EXPECT_EQ(std::string(again.text, static_cast<std::size_t>(length)), body);
    // The same body from the same state: the same text; another state: another.
    Text same(scramble_string_seeded(body.data(), static_cast<int>(body.size()), seed));
    EXPECT_EQ(same.str(), text.str());
    Text other(scramble_string_seeded(body.data(), static_cast<int>(body.size()), seed + 1));
    EXPECT_NE(other.str().substr(8), text.str().substr(8));
  }
}

TEST(Scrambler, TheStartStateIsTheTimeInSeconds) {
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  Text text(scramble_string("abc", 3));
  const auto after = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_NE(text.text, nullptr);
  ASSERT_EQ(std::strlen(text.text), 14u);
  uint32_t seed = static_cast<uint32_t>(std::stoul(std::string(text.text, 8), nullptr, 16));
  EXPECT_GE(seed, before);
  EXPECT_LE(seed, after);
  int length = 0;
  Text plain(unscramble_string(text.text, &length));
  EXPECT_EQ(std::string(plain.text, 3), "abc");
  // A NUL-terminated text by -1.
  Text byText(scramble_string("abc", -1));
  ASSERT_NE(byText.text, nullptr);
  EXPECT_EQ(std::strlen(byText.text), 14u);
}

TEST(Scrambler, EmptyAndMissingBodies) {
  struct Row {
    const char *name;
    const void *data;
    int length;
    std::size_t textLength;  // 0: no text
  };
  for (const Row &row : {Row{"empty body", "", 0, 9}, Row{"empty text by -1", "", -1, 9}, Row{"no data", nullptr, 0, 8},
                         Row{"no data by -1", nullptr, -1, 8}, Row{"no data with a length", nullptr, 5, 0},
                         Row{"length below -1", "abc", -2, 0}}) {
    SCOPED_TRACE(row.name);
    Text text(scramble_string_seeded(row.data, row.length, 0x01020304u));
    if (row.textLength == 0) {
      EXPECT_EQ(text.text, nullptr);
      continue;
    }
    ASSERT_NE(text.text, nullptr);
    EXPECT_EQ(std::strlen(text.text), row.textLength);
    EXPECT_EQ(std::string(text.text, 8), "01020304");
    int length = -1;
    Text plain(unscramble_string(text.text, &length));
    EXPECT_EQ(length, 0);
    if (row.textLength == 9) {
      EXPECT_EQ(text.text[8], 'e');
      ASSERT_NE(plain.text, nullptr);  // an empty text
      EXPECT_EQ(plain.text[0], '\0');
    } else {
      EXPECT_EQ(plain.text, nullptr);  // as it was given
    }
  }
}

TEST(Scrambler, TextsThatAreNoScrambledOnesComeBackAsThemselves) {
  for (const char *text : {"plain words", "", "1234567", "abcdefg!", "12345678 "}) {
    SCOPED_TRACE(text);
    int length = -1;
    Text plain(unscramble_string(text, &length));
    ASSERT_NE(plain.text, nullptr);
    EXPECT_STREQ(plain.text, text);
    EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
  }
  int length = -1;
  EXPECT_EQ(unscramble_string(nullptr, &length), nullptr);
  EXPECT_EQ(length, 0);
  // A digit left over at the end is ignored.
  Text text(scramble_string_seeded("ab", 2, 7));
  std::string odd = text.str() + "5";
  Text plain(unscramble_string(odd.c_str(), &length));
  EXPECT_EQ(length, 2);
  EXPECT_EQ(std::string(plain.text, 2), "ab");
}

TEST(Scrambler, ABoundedTextEndsAtItsNulOrItsSize) {
  Text text(scramble_string_seeded("bounded", 7, 99));
  const std::string digits = text.str();
  // No NUL within the size: the size ends it.
  std::string noNul = digits + "ffff";
  char *plain = nullptr;
  int length = -1;
  ASSERT_TRUE(unscramble_bounded(noNul.data(), static_cast<int>(digits.size()), &plain, &length));
  EXPECT_EQ(std::string(plain, static_cast<std::size_t>(length)), "bounded");
  free_scrambled(plain);
  // A NUL within the size ends it first.
  std::string withNul = digits + std::string("\0ffff", 5);
  ASSERT_TRUE(unscramble_bounded(withNul.data(), static_cast<int>(withNul.size()), &plain, &length));
  EXPECT_EQ(std::string(plain, static_cast<std::size_t>(length)), "bounded");
  free_scrambled(plain);
}

TEST(Scrambler, HexadecimalHelpers) {
  const unsigned char bytes[] = {0x00, 0x7f, 0xa5, 0xff};
  char out[2 * 4 + 2];
  char *end = hex_encode(out, 4, bytes, 1);
  EXPECT_STREQ(out, "007fa5ffe");
  EXPECT_EQ(end, out + 9);
  hex_encode(out, 4, bytes, 0);
  EXPECT_STREQ(out, "007fa5ff");

  unsigned char decoded[8];
  EXPECT_EQ(hex_decode("007FA5ff", decoded, 8), 4);
  EXPECT_EQ(std::memcmp(decoded, bytes, 4), 0);
  EXPECT_EQ(hex_decode("007fa", decoded, 8), 2);  // a last single digit is left
  EXPECT_EQ(hex_decode("00112233", decoded, 3), 2);  // room - 1 bytes at most
  EXPECT_EQ(decoded[2], 0);
  EXPECT_EQ(hex_decode("", decoded, 8), 0);
  EXPECT_EQ(decoded[0], 0);

  int length = -1;
  EXPECT_EQ(is_hex_string("09afAF", &length), 1);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(is_hex_string("09ag", &length), 0);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(is_hex_string("", nullptr), 1);
}

}  // namespace
