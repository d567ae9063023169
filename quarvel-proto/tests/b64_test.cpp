/*
 * Checks unpadded base64 with `-` and `_` in both directions: fixed pairs, texts to refuse, and
 * random bytes of each length from 0 to 70.
 */
#include "quarvel/proto/b64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quarvel/proto/random.hpp"

namespace {

namespace b64 = quarvel::proto::b64;
using Bytes = std::vector<std::uint8_t>;

TEST(B64, Encode) {
  const struct {
    Bytes bytes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, "ABCDEFGH"},
      {{0x00}, "AA"},
      {{0xFF}, "_w"},
      {{0xFB, 0xFF}, "-_8"},
      {{0xFF, 0xFF, 0xFF}, "____"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64::encode(c.bytes), c.text);
    EXPECT_EQ(b64::decode(c.text), c.bytes) << c.text;
  }
}

TEST(B64, DecodeRefuses) {
  // `AB` carries 12 bits for one byte; the last four are 0001 but must be zero, as in `AA`.
  for (const char* text : {
           "A",         // a lone character in the last group
           "AAAAA",     //
           "AB",        // bits that no byte uses
           "AAB",       //
           "_x",        //
           "AA==",      // padding
           "AAA=",      //
           "AA AA",     // space inside
           "AA+/",      // the other alphabet
           "AAAA\n",    // line break at the end
           "AA\r\nAA",  //
           "AA.A",      //
           "\xC3\xA9" "AA",
       }) {
    EXPECT_EQ(b64::decode(text), std::nullopt) << text;
  }
  // The explicit length keeps the NUL in the view; a C string would end at the valid `AA`.
  EXPECT_EQ(b64::decode(std::string_view("AA\0A", 4)), std::nullopt);
}

TEST(B64, RoundTripsEveryLength) {
  for (std::size_t n = 0; n <= 70; ++n) {
    Bytes bytes(n);
    quarvel::proto::random::bytes(bytes);
    const std::string text = b64::encode(bytes);
    // Four characters for three bytes, rounded up: 1 byte gives 6 / 3 = 2.
    EXPECT_EQ(text.size(), (4 * n + 2) / 3);
    EXPECT_EQ(b64::decode(text), bytes) << text;
  }
}

}  // namespace
