// ListingCursor: where a listing in name order stands between its pages.
//
// A listing's 8-byte position is a token for a cursor the address-book
// handle keeps: the name (and id) of the last row given. The next page is
// read by key after it, so every page costs the same however deep the
// listing is, and a listing survives another process deleting the row it
// stopped at. A book keeps the cursors of its most recent listings; a token
// that is not one of them is refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "postoffice/ServiceError.h"
#include "service/Records.h"

namespace postrix {

struct ListingCursor {
  // What is listed: 0 the book's entries or lists, otherwise the lists.id
  // of the group whose members are listed.
  int64_t scope = 0;
  bool started = false;  // whether a row has been given
  std::string lastName;  // the last row given
  int64_t lastId = 0;    // its id, which orders rows of equal names
};

class ListingCursors {
 public:
  // The cursor to continue from: a fresh one for position 0, else the one
  // position names. Throws ServiceError(kBadParam) for an unknown position
  // or one that belongs to a listing of another scope.
  ListingCursor resume(Position position, int64_t scope) const {
    if (position == 0) {
      ListingCursor fresh;
      fresh.scope = scope;
      return fresh;
    }
    auto found = cursors_.find(position);
    if (found == cursors_.end() || found->second.cursor.scope != scope) {
      throw ServiceError(kBadParam, "listing position is not one this address book gave");
    }
    return found->second.cursor;
  }

  // Keeps cursor under position (a new token for position 0) and answers
  // the position to hand back. Forgets the least recently used cursor
  // beyond kKept.
  Position keep(Position position, const ListingCursor& cursor) {
    if (position == 0) position = ++lastToken_;
    cursors_[position] = {cursor, ++useCount_};
    if (cursors_.size() > kKept) {
      auto oldest = cursors_.begin();
      for (auto it = cursors_.begin(); it != cursors_.end(); ++it) {
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      }
      cursors_.erase(oldest);
    }
    return position;
  }

  // Moves the cursor kept under position past the row (name, id), for a
  // page served without reading the database.
  void advance(Position position, const std::string& name, int64_t id) {
    auto found = cursors_.find(position);
    if (found == cursors_.end()) return;
    found->second.cursor.started = true;
    found->second.cursor.lastName = name;
    found->second.cursor.lastId = id;
    found->second.lastUse = ++useCount_;
  }

  static constexpr size_t kKept = 32;

 private:
  struct Kept {
    ListingCursor cursor;
    uint64_t lastUse = 0;
  };
  std::map<Position, Kept> cursors_;
  Position lastToken_ = 0;
  uint64_t useCount_ = 0;
};

}  // namespace postrix
