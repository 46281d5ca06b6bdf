// HandleTable: the seam's checked handles.
//
// Every object a caller holds (session, container, address book, message,
// draft) is a HandleObject in this table under a 32-bit handle. Handles are
// never 0 and never reused within the process. A lookup checks the handle
// and the kind of object, so 0, unknown, closed and wrong-kind handles fail
// with kInvalidObject instead of reaching a dangling object. Closing a
// session closes every handle opened in it.
#pragma once

#include <map>
#include <memory>
#include <set>

#include "postoffice/ServiceError.h"
#include "service/Records.h"

namespace postrix {

class HandleObject {
 public:
  // session: the handle of the session the object was opened in, or 0 for
  // a session itself.
  explicit HandleObject(Handle session) : session_(session) {}
  virtual ~HandleObject() = default;
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;

  Handle session() const { return session_; }

 private:
  Handle session_;
};

class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Takes object and answers its new handle. An object opened in a session
  // (session() != 0) must name an open session. Throws kMaximumExceeded once
  // the 32-bit handles are used up.
  Handle add(std::unique_ptr<HandleObject> object);

  // The object of kind T under handle. Throws ServiceError(kInvalidObject) for
  // 0, unknown or closed handles and for objects of another kind.
  template <typename T>
  T& get(Handle handle) const {
    T* object = dynamic_cast<T*>(find(handle));
    if (!object) throw ServiceError(kInvalidObject, "invalid handle");
    return *object;
  }

  // Closes handle; a session's handles go with it. Throws kInvalidObject for
  // a handle that is not open.
  void close(Handle handle);
  // Closes every handle.
  void clear();

  size_t size() const { return objects_.size(); }

 private:
  HandleObject* find(Handle handle) const;

  struct Slot {
    std::unique_ptr<HandleObject> object;
    std::set<Handle> children;  // of a session: the handles opened in it
  };
  std::map<Handle, Slot> objects_;
  Handle last_ = 0;
};

}  // namespace postrix
