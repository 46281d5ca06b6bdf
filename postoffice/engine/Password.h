// Password hashing: Argon2id through libsodium, with its interactive
// settings. Only hashes are ever stored; the password text stays in the
// caller's buffer.
#pragma once

#include <string>
#include <string_view>

namespace postrix::engine {

// The crypto_pwhash_str form ("$argon2id$v=19$...") of password. Throws
// EngineError(kInsufficientMemory) when the hash cannot be computed.
std::string hashPassword(std::string_view password);

// Whether password matches hash. A hash of another form never matches.
bool verifyPassword(const std::string& hash, std::string_view password);

// Whether hash was made with other settings than hashPassword uses now.
bool passwordNeedsRehash(const std::string& hash);

// Whether hash is a well-formed Argon2id hash in crypto_pwhash_str form, as
// libsodium reads it ("$argon2id$v=19$m=...,t=...,p=...$salt$hash"), with
// whatever settings, and with the salt and tag sizes crypto_pwhash_str
// writes. A damaged one matches no password. (Bytes changed within the salt
// or tag still read: only the password could tell.)
bool isWellFormedPasswordHash(const std::string& hash);

}  // namespace postrix::engine
