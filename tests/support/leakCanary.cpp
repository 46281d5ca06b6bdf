// leak-canary: drops a block the extension's way (core/Allocation.h), so the
// sanitizer build proves that its tests would report a leaked block.
#include <cstring>

#include "core/Allocation.h"

int main() {
  char* block = postrix::allocBlock(64);
  std::memset(block, 1, 64);
  block = nullptr;
  return 0;
}
