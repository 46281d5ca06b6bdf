// ReadAhead: rows a listing has read beyond the page it served.
//
// The commands page through listings a few rows per call (the directory
// listing asks for one entry at a time, then reads that entry's attributes
// by reference). Were each call a query of its own, each would cost a read
// transaction, whose file locking costs many times what reading a row does.
// So a listing reads its pages with rows to spare; they are kept here, with
// the address book, and the next pages of the same listing, and the
// attributes of the entry just given, are served from memory.
//
// The rows are used only while nothing has been committed to the post
// office since they were read, by this process or any other (the engine's
// change mark is unchanged), so an answer from them is the answer the database would give. The
// session was checked when they were read; an unchanged database still holds
// its user. Another listing on the book replaces them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Types.h"
#include "service/Records.h"

namespace postrix {

struct ReadAhead {
  // How many rows a listing reads at once, whatever its page asks for.
  static constexpr int kRows = 128;

  Position position = 0;    // the listing the rows continue; 0 for none
  std::string key;          // what the listing was asked for (a group's name)
  engine::ChangeMark mark;  // taken before they were read
  bool complete = false;    // nothing follows the last row kept
  size_t next = 0;          // the first row not yet served
  std::variant<std::vector<engine::DirectoryEntry>, std::vector<engine::MailingList>,
               std::vector<engine::ListMember>>
      rows;

  // Whether nothing has been committed since the rows were read.
  bool fresh(const engine::PostOffice& postOffice) const {
    return position != 0 && mark.matches(postOffice.changeMark());
  }

  void clear() {
    position = 0;
    key.clear();
    mark = {};
    complete = false;
    next = 0;
  }
};

}  // namespace postrix
