// Argon2id password hashes with libsodium's interactive limits.
#include "postoffice/engine/Password.h"

#include <sodium.h>

#include "postoffice/engine/Error.h"

namespace postrix::engine {
namespace {

// crypto_pwhash_str's salt and tag (32 bytes), in unpadded base64.
constexpr size_t kEncodedSaltChars =
    sodium_base64_ENCODED_LEN(crypto_pwhash_SALTBYTES, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) -
    1;
constexpr size_t kEncodedTagChars =
    sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) - 1;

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

bool isWellFormedPasswordHash(const std::string& hash) {
  // libsodium reads a C string: a NUL inside is damage it would not see.
  if (hash.size() >= crypto_pwhash_STRBYTES || hash.find('\0') != std::string::npos) return false;
  startSodium();
  // -1 for a string that is no Argon2id hash; 0 or 1 (other settings) for
  // one that is.
  if (crypto_pwhash_argon2id_str_needs_rehash(hash.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                              crypto_pwhash_MEMLIMIT_INTERACTIVE) < 0) {
    return false;
  }
  // Argon2 allows tags of 16 bytes and more, so a hash cut short often
  // still reads: its salt and tag must be of the sizes crypto_pwhash_str
  // writes.
  const size_t tag = hash.rfind('$');
  if (tag == std::string::npos || tag == 0) return false;
  const size_t salt = hash.rfind('$', tag - 1);
  return salt != std::string::npos && hash.size() - tag - 1 == kEncodedTagChars &&
         tag - salt - 1 == kEncodedSaltChars;
}

}  // namespace postrix::engine
