// What already holds a name in the SQLite store: the one namespace that
// directory entries and mailing lists share (engine/Names.h), kept by the
// name keys of the entries and lists tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "postoffice/engine/Types.h"

namespace postrix::sqlite {

class Connection;

// What already holds the name that a new directory entry or list would take,
// or nothing. privateOwner is the user a new private list is for, 0 for a
// new entry or public list: a private list meets the directory, the public
// lists and its owner's own lists; an entry or a public list meets every
// list, every user's private ones included. Run it inside the transaction
// that adds the row, so that no other writer takes the name in between.
std::optional<engine::NameHolder> findNameHolder(Connection& db, std::string_view name,
                                                 int64_t privateOwner);

// Throws EngineError(kNameAlreadyPresent) when findNameHolder finds a holder.
void requireFreeName(Connection& db, std::string_view name, int64_t privateOwner);

}  // namespace postrix::sqlite
