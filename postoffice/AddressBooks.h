// What the address-book operations share: who may change a book, finding a
// book's mailing lists, and serving one page of a listing in name order.
//
// Rights: the directory and the public lists are changed by the
// administrator's session alone and read by every session; a private book
// holds the lists of the session's own user, so no other user ever sees
// them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "postoffice/EngineError.h"
#include "postoffice/ListStore.h"
#include "postoffice/SessionObjects.h"
#include "service/Records.h"

namespace postrix {

// Whether session is signed on as the post office's administrator.
bool isAdministrator(SessionObject& session);

// Throws EngineError(kPermissionDenied) unless session may change book.
void requireChange(const AddressBookObject& book, SessionObject& session);

// Throws EngineError(kBadParam) for the directory, which holds no lists.
void requireListBook(const AddressBookObject& book);

// The list of book named by entry or, with entry 0, by name. Throws
// EngineError: kBadParam for neither, kNameNotFound when book has no such
// list.
MailingList findList(Connection& db, const AddressBookObject& book, EntryRef entry,
                     const char* name);

// Serves one page of a listing in (name, id) order. fetch(cursor, limit)
// answers up to limit rows (with .id and .name) after cursor; write(i, row)
// writes row i. One row beyond the page is read to tell whether more follow,
// so no reply gives 0 rows while saying more follow. On success the
// position, row count and more flag are set; on a throw nothing is.
template <typename Fetch, typename Write>
void servePage(AddressBookObject& book, int64_t scope, Position* position, uint16_t* rowCount,
               uint16_t* more, Fetch&& fetch, Write&& write) {
  if (!position || !rowCount || !more) throw EngineError(kBadParam, "paging argument is null");
  if (*rowCount == 0) throw EngineError(kBadParam, "a listing asks for at least one row");
  ListingCursor cursor = book.cursors().resume(*position, scope);
  size_t wanted = *rowCount;
  auto rows = fetch(cursor, static_cast<int>(wanted + 1));
  size_t given = std::min(rows.size(), wanted);
  for (size_t i = 0; i < given; ++i) write(i, rows[i]);
  if (given > 0) {
    cursor.started = true;
    cursor.lastName = rows[given - 1].name;
    cursor.lastId = rows[given - 1].id;
  }
  *position = book.cursors().keep(*position, cursor);
  *rowCount = static_cast<uint16_t>(given);
  *more = rows.size() > given ? 1 : 0;
}

}  // namespace postrix
