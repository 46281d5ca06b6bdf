// Argon2id password hashes with libsodium's interactive limits.
#include "postoffice/engine/Password.h"

#include <sodium.h>

#include "postoffice/engine/Error.h"

namespace postrix::engine {
namespace {

void startSodium() {
  // Safe to call again: later calls only answer 1.
  if (sodium_init() < 0)
    throw EngineError(Errc::kInsufficientMemory, "password hash: cannot start");
}

}  // namespace

std::string hashPassword(std::string_view password) {
  startSodium();
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(hash, password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw EngineError(Errc::kInsufficientMemory, "password hash: out of memory");
  }
  return std::string(hash);
}

bool verifyPassword(const std::string& hash, std::string_view password) {
  if (hash.size() >= crypto_pwhash_STRBYTES || hash.rfind("$argon2id$", 0) != 0) return false;
  startSodium();
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool passwordNeedsRehash(const std::string& hash) {
  if (hash.size() >= crypto_pwhash_STRBYTES) return true;
  return crypto_pwhash_str_needs_rehash(hash.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0;
}

}  // namespace postrix::engine
