// Signed proofs for sign-in, registration, device linking and recovery.
#pragma once

#include <string>
#include <string_view>

#include "quarvel/proto/ed.hpp"

namespace quarvel::proto::proof {

enum class Purpose { Register, Link, Recover, Login };

// The word that goes into the signed text: "register", "link", "recover", "login".
std::string_view word(Purpose purpose);

// Signature over "quarvel/v1/{word}/{nonce}", the nonce taken byte for byte.
std::string prove(const KeyPair& key, Purpose purpose, std::string_view nonce);

}  // namespace quarvel::proto::proof

namespace quarvel::proto {
using proof::Purpose;
}
