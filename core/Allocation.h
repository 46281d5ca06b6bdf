// The blocks the extension allocates for itself: session records and item
// buffers. They come from Tcl's allocator, as a Tcl extension's do, except
// in the sanitizer builds: Tcl's threaded allocator carves small blocks out
// of large pooled ones, where AddressSanitizer sees neither a write past a
// block nor a block that is never freed. There the C library serves them,
// so both are caught. Blocks Tcl hands out itself (Tcl_SplitPath's list)
// still go back with Tcl_Free.
#pragma once

#include <tcl.h>

#include <cstddef>
#include <cstdlib>

namespace postrix {

#ifdef POSTRIX_SANITIZE

// A block of size bytes; like Tcl_Alloc, never null.
inline char* allocBlock(size_t size) {
  char* block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) std::abort();
  return block;
}
// A block of size bytes, or null when there is no room, like Tcl_AttemptAlloc.
inline char* attemptAllocBlock(size_t size) { return static_cast<char*>(std::malloc(size)); }
inline void freeBlock(char* block) { std::free(block); }

#else

inline char* allocBlock(size_t size) { return Tcl_Alloc(static_cast<unsigned>(size)); }
inline char* attemptAllocBlock(size_t size) {
  return Tcl_AttemptAlloc(static_cast<unsigned>(size));
}
inline void freeBlock(char* block) { Tcl_Free(block); }

#endif

}  // namespace postrix
