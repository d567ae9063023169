/*
 * Checks how a typed code is brought to one form, such as `LNK-ABCD-EFGH`, along with the kind its
 * prefix names. Letter case, hyphens and white space do not matter; other stray characters or a
 * wrong length refuse the whole input.
 */
#include "quarvel/proto/codes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace codes = quarvel::proto::codes;
using codes::CodeKind;

namespace {

// An empty `want` means refusal. `typed` ends at its first NUL, so inputs containing one have
// their own test.
struct Case {
  const char* typed;
  std::optional<codes::Code> want;
};

std::optional<codes::Code> code(CodeKind kind, const char* text) { return codes::Code{kind, text}; }

}  // namespace

TEST(Codes, Normalize) {
  const Case cases[] = {
      {"lnk-abcd-efgh", code(CodeKind::Link, "LNK-ABCD-EFGH")},
      {"lnkabcdefgh", code(CodeKind::Link, "LNK-ABCD-EFGH")},
      {"l n k a b c d e f g h", code(CodeKind::Link, "LNK-ABCD-EFGH")},
      {"REC OIL0 0000", code(CodeKind::Recover, "REC-0110-0000")},
      {"qvr-1234-5678", code(CodeKind::Register, "QVR-1234-5678")},
      {"QVR-WXYZ-ABCD", code(CodeKind::Register, "QVR-WXYZ-ABCD")},
      {" \t\n\v\f\rQVR--1234-5678-- ", code(CodeKind::Register, "QVR-1234-5678")},
      // Unicode white space of several lengths: U+0085, U+00A0, U+1680, U+2000, U+200A,
      // U+2028, U+2029, U+202F, U+205F, U+3000.
      {"QVR\xc2\x85"
       "1234\xc2\xa0"
       "5678",
       code(CodeKind::Register, "QVR-1234-5678")},
      {"\xe1\x9a\x80QVR\xe2\x80\x80"
       "12\xe2\x80\x8a"
       "34\xe2\x80\xa8"
       "56\xe2\x80\xa9"
       "7\xe2\x80\xaf"
       "8\xe2\x81\x9f\xe3\x80\x80",
       code(CodeKind::Register, "QVR-1234-5678")},
      // Refusals.
      {"LNK-ABCU-EFGH", std::nullopt},
      {"LNK-AB.D-EFGH", std::nullopt},
      {"LNK-AB_D-EFGH", std::nullopt},
      {"LNK-AB/D-EFGH", std::nullopt},
      {"LNK-ABCD-EFG\xc3\x89", std::nullopt},   // accented E in the body
      {"\xc3\x89LNK-ABCD-EFGH", std::nullopt},  // and before the code
      {"LNK-ABCD-EFG", std::nullopt},           // ten characters
      {"LNK-ABCD-EFGHJ", std::nullopt},         // twelve
      {"ABC-ABCD-EFGH", std::nullopt},
      {"1NK-ABCD-EFGH", std::nullopt},  // the prefix is never mapped
      {"LNK\xe2\x80\x93"
       "ABCD\xe2\x80\x93"
       "EFGH",
       std::nullopt},  // en dashes
      {"LNK\xe2\x80\x94"
       "ABCD\xe2\x80\x94"
       "EFGH",
       std::nullopt},  // em dashes
      {"LNK\xe2\x80\x8b"
       "ABCD-EFGH",
       std::nullopt},  // U+200B is no white space
      {"LNK\x1f"
       "ABCD-EFGH",
       std::nullopt},                      // nor is U+001F
      {"LNK-ABCD-EFG\xc2", std::nullopt},  // a cut-off sequence
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codes::normalize(c.typed), c.want) << c.typed;
}

TEST(Codes, NulInsideTheCodeRefusesIt) {
  // The length 13 counts the NUL, which here stands in for the last character.
  EXPECT_EQ(codes::normalize(std::string_view("LNK-ABCD-EFG\0", 13)), std::nullopt);
  EXPECT_EQ(codes::normalize(std::string_view("LNK-ABC\0-EFGH", 13)), std::nullopt);
}

// The prefix comes without its hyphen.
TEST(Codes, Prefix) {
  EXPECT_EQ(codes::prefix(CodeKind::Register), "QVR");
  EXPECT_EQ(codes::prefix(CodeKind::Link), "LNK");
  EXPECT_EQ(codes::prefix(CodeKind::Recover), "REC");
}
