// PathElements: a path split into its elements the way the host platform's
// Tcl splits it, for the commands that take the last element of a path as a
// file or item name.
#pragma once

#include <tcl.h>

namespace postrix {

class PathElements {
 public:
  explicit PathElements(const char* path) { Tcl_SplitPath(path, &count_, &elements_); }
  ~PathElements() { Tcl_Free(reinterpret_cast<char*>(elements_)); }
  PathElements(const PathElements&) = delete;
  PathElements& operator=(const PathElements&) = delete;

  // The last element ("report.txt" of "C:/mail/report.txt"), or null when the
  // path has none (the empty path). Lives as long as this object.
  const char* last() const { return count_ > 0 ? elements_[count_ - 1] : nullptr; }

 private:
#if TCL_MAJOR_VERSION > 8
  Tcl_Size count_ = 0;
#else
  int count_ = 0;
#endif
  const char** elements_ = nullptr;
};

}  // namespace postrix
