/*
 * Signs a purpose and a nonce as one text, such as `quarvel/v1/login/n`; the purpose word keeps a
 * signature for one action from matching another.
 */
#include "quarvel/proto/proof.hpp"

#include "quarvel/proto/panic.hpp"

namespace quarvel::proto::proof {

std::string_view word(Purpose purpose) {
  switch (purpose) {
    case Purpose::Register:
      return "register";
    case Purpose::Link:
      return "link";
    case Purpose::Recover:
      return "recover";
    case Purpose::Login:
      return "login";
  }
  // Reached when the value matches no case above.
  panic("unknown proof purpose");
}

std::string prove(const KeyPair& key, Purpose purpose, std::string_view nonce) {
  std::string text = "quarvel/v1/";
  text += word(purpose);
  text += '/';
  text += nonce;
  return key.sign(text);
}

}  // namespace quarvel::proto::proof
