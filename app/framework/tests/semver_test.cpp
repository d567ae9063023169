/*
 * Checks that version texts parse strictly and that compare() orders them as semantic versioning
 * does.
 */
#include <gtest/gtest.h>

#include "quarvel/framework/context.hpp"

namespace quarvel::framework {
namespace {

TEST(SemVer, ParseAndOrder) {
  EXPECT_EQ(SemVer::parse("0.1.0")->text(), "0.1.0");
  EXPECT_FALSE(SemVer::parse("0.1"));
  EXPECT_FALSE(SemVer::parse("01.1.0"));
  EXPECT_FALSE(SemVer::parse("1.0.0-"));
  // Each neighbouring pair tests a rule: "alpha.1" precedes "alpha.beta" because numbers rank
  // below words, and "beta.2" precedes "beta.11" by value.
  const char* ascending[] = {"0.1.0", "0.2.0-alpha", "0.2.0-alpha.1", "0.2.0-alpha.beta", "0.2.0-beta.2",
                             "0.2.0-beta.11", "0.2.0-rc.1", "0.2.0", "0.10.0", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(compare(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[i + 1])), 0) << ascending[i];
  EXPECT_EQ(compare(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b")), 0);
}

}  // namespace
}  // namespace quarvel::framework
