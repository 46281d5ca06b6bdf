// HandleTable: adding, finding and closing handles.
#include "postoffice/HandleTable.h"

#include <iterator>
#include <limits>

namespace postrix {

Handle HandleTable::add(std::unique_ptr<HandleObject> object) {
  if (last_ == std::numeric_limits<Handle>::max()) {
    throw ServiceError(kMaximumExceeded, "no handles left");
  }
  Slot* session = nullptr;
  if (Handle owner = object->session(); owner != 0) {
    auto found = objects_.find(owner);
    if (found == objects_.end() || found->second.object->session() != 0) {
      throw ServiceError(kInvalidObject, "invalid session handle");
    }
    session = &found->second;
  }
  Handle handle = last_ + 1;
  if (session) session->children.insert(handle);
  try {
    objects_.emplace(handle, Slot{std::move(object), {}});
  } catch (...) {
    if (session) session->children.erase(handle);
    throw;
  }
  last_ = handle;
  return handle;
}

HandleObject* HandleTable::find(Handle handle) const {
  auto found = objects_.find(handle);
  return found == objects_.end() ? nullptr : found->second.object.get();
}

void HandleTable::close(Handle handle) {
  auto found = objects_.find(handle);
  if (found == objects_.end()) throw ServiceError(kInvalidObject, "invalid handle");
  // Take the slot out first, so an object's destructor sees a consistent table.
  Slot slot = std::move(found->second);
  objects_.erase(found);
  for (Handle child : slot.children) objects_.erase(child);
  if (Handle owner = slot.object->session(); owner != 0) {
    if (auto session = objects_.find(owner); session != objects_.end()) {
      session->second.children.erase(handle);
    }
  }
}

void HandleTable::clear() {
  // Newest first: an object goes before the session it was opened in.
  while (!objects_.empty()) objects_.erase(std::prev(objects_.end()));
}

}  // namespace postrix
