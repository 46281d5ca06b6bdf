// Small checks the engine's and the storage interface's tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <random>
#include <string>

#include "postoffice/engine/Error.h"

namespace postrix::testing {

// size bytes of every value, the same for the same seed.
inline std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The condition body failed on; a test failure when it succeeded.
inline engine::Errc failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const engine::EngineError& error) {
    return error.code();
  }
  ADD_FAILURE() << "succeeded";
  return engine::Errc::kBadParam;
}

}  // namespace postrix::testing
