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
#include <optional>
#include <string_view>
#include <vector>

#include "postoffice/ReadAhead.h"
#include "postoffice/ServiceError.h"
#include "postoffice/SessionObjects.h"
#include "postoffice/engine/Directory.h"
#include "postoffice/engine/PostOffice.h"
#include "service/Records.h"

namespace postrix {

// The mailing lists of book, a book of lists, as session's user sees them.
inline engine::MailingLists listsOf(const AddressBookObject& book, SessionObject& session) {
  return book.kind() == AddressBookKind::kPrivateLists
             ? engine::MailingLists::privateLists(session.session())
             : engine::MailingLists::publicLists(session.session());
}

// Throws EngineError(kPermissionDenied) unless session may change book.
void requireChange(const AddressBookObject& book, SessionObject& session);

// Throws ServiceError(kBadParam) for the directory, which holds no lists.
void requireListBook(const AddressBookObject& book);

// The key of an entry or list named by entry or, with entry 0, by name.
inline engine::EntryKey keyOf(EntryRef entry, const char* name) {
  engine::EntryKey key;
  key.id = static_cast<int64_t>(entry);
  if (name) key.name = name;
  return key;
}

// Serves one page of a listing in (name, id) order, rows of type Row.
//
// The page comes from the rows read ahead (ReadAhead.h) when they continue
// the listing at *position and nothing has been committed since they were
// read. Otherwise it is read from postOffice in one read transaction:
// scopeOf() answers what is listed (0 the book's entries or lists, a
// group's id for its members) after checking the session, and
// fetch(cursor, limit) answers up to limit rows (with .id and .name) after
// cursor; rows beyond the page are kept for the next calls. key tells the
// listing's subject apart (a group's name). write(i, row) writes row i of
// the reply. A row beyond the page is always known before "more" is
// answered, so no reply gives 0 rows while saying more follow. On success
// the position, row count and more flag are set; on a throw nothing is.
template <typename Row, typename Scope, typename Fetch, typename Write>
void servePage(AddressBookObject& book, engine::PostOffice& postOffice, std::string_view key,
               Position* position, uint16_t* rowCount, uint16_t* more, Scope&& scopeOf,
               Fetch&& fetch, Write&& write) {
  if (!position || !rowCount || !more) throw ServiceError(kBadParam, "paging argument is null");
  if (*rowCount == 0) throw ServiceError(kBadParam, "a listing asks for at least one row");
  size_t wanted = *rowCount;
  ReadAhead& ahead = book.readAhead();

  auto* kept = std::get_if<std::vector<Row>>(&ahead.rows);
  if (*position != 0 && *position == ahead.position && ahead.key == key && kept &&
      ahead.fresh(postOffice)) {
    size_t left = kept->size() - ahead.next;
    if (left > wanted || ahead.complete) {
      size_t given = std::min(left, wanted);
      for (size_t i = 0; i < given; ++i) write(i, (*kept)[ahead.next + i]);
      ahead.next += given;
      if (given > 0) {
        const Row& last = (*kept)[ahead.next - 1];
        book.cursors().advance(*position, last.name, last.id);
      }
      *rowCount = static_cast<uint16_t>(given);
      *more = left > given ? 1 : 0;
      return;
    }
  }

  const engine::ChangeMark mark = postOffice.changeMark();
  int limit = std::max(static_cast<int>(wanted) + 1, ReadAhead::kRows);
  ListingCursor cursor;
  std::vector<Row> rows;
  postOffice.read([&] {
    cursor = book.cursors().resume(*position, scopeOf());
    rows = fetch(cursor, limit);
  });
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

  ahead.position = *position;
  ahead.key = key;
  ahead.mark = mark;
  ahead.complete = rows.size() < static_cast<size_t>(limit);
  ahead.next = given;
  ahead.rows = std::move(rows);
}

// The directory entry the listing in progress on book has just given, when
// it is entry and nothing has been committed since it was read; else null.
// GetEntryAttributes answers from it what the database holds.
inline const engine::DirectoryEntry* entryJustListed(AddressBookObject& book, EntryRef entry,
                                                     const engine::PostOffice& postOffice) {
  const ReadAhead& ahead = book.readAhead();
  if (entry == 0 || ahead.next == 0 || !ahead.fresh(postOffice)) return nullptr;
  auto* kept = std::get_if<std::vector<engine::DirectoryEntry>>(&ahead.rows);
  if (!kept || ahead.next > kept->size()) return nullptr;
  const engine::DirectoryEntry& last = (*kept)[ahead.next - 1];
  return last.id == static_cast<int64_t>(entry) ? &last : nullptr;
}

}  // namespace postrix
