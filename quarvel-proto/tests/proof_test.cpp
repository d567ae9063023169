/*
 * Checks that a proof is a signature over a fixed prefix, the word for the purpose and the nonce.
 * Expected texts are spelled out and signed directly, then compared with what prove returns.
 */
#include "quarvel/proto/proof.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using quarvel::proto::KeyPair;
using quarvel::proto::Purpose;
namespace proof = quarvel::proto::proof;
namespace ed = quarvel::proto::ed;

TEST(Proof, SignsTheExactText) {
  const auto key = KeyPair::generate();
  const struct {
    Purpose purpose;
    std::string nonce;
    // The nonce is appended unchanged: empty, with spaces and a newline, or non-ASCII, it is
    // neither trimmed nor encoded.
    std::string text;
  } cases[] = {
      {Purpose::Register, "n1", "quarvel/v1/register/n1"},
      {Purpose::Link, "", "quarvel/v1/link/"},
      {Purpose::Recover, " Spaced/Nonce\n", "quarvel/v1/recover/ Spaced/Nonce\n"},
      {Purpose::Login, "abc", "quarvel/v1/login/abc"},
      {Purpose::Login, "\xC3\xA9t\xC3\xA9", "quarvel/v1/login/\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string signature = proof::prove(key, c.purpose, c.nonce);
    EXPECT_EQ(signature.size(), 86u);
    EXPECT_EQ(signature, key.sign(c.text));
    // A second call must give the same signature, so nothing random may enter it.
    EXPECT_EQ(signature, proof::prove(key, c.purpose, c.nonce));
    EXPECT_TRUE(ed::verify(key.public_key(), c.text, signature));
  }
}

TEST(Proof, PurposesHaveTheirWordsAndDifferentSignatures) {
  const auto key = KeyPair::generate();
  const std::pair<Purpose, const char*> words[] = {{Purpose::Register, "register"},
                                                   {Purpose::Link, "link"},
                                                   {Purpose::Recover, "recover"},
                                                   {Purpose::Login, "login"}};
  // Key and nonce stay the same, so only the purpose can make signatures differ. Equal ones would
  // merge in the set and leave fewer than four.
  std::set<std::string> signatures;
  for (const auto& [purpose, word] : words) {
    EXPECT_EQ(proof::word(purpose), word);
    signatures.insert(proof::prove(key, purpose, "nonce"));
  }
  EXPECT_EQ(signatures.size(), 4u);
}

}  // namespace
