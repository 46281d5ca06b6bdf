// The PostgreSQL store's side of copying a post office (store/Copy.h): its
// rows read in the copy's form, and a new post office schema written from
// them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "postoffice/store/Copy.h"

namespace postrix::postgres {

class Connection;

// Reads the rows of the post office on db through a cursor, a batch at a
// time; use it inside a read transaction of db.
std::unique_ptr<store::CopyReader> makeCopyReader(Connection& db);

// store::createCopy for a schema: the schema, its tables and every copied
// row are made in one transaction, blob chunks included, so a copy that
// fails or is killed leaves no schema behind.
void createCopy(const std::string& path, const std::function<void(store::CopyWriter&)>& fill);

}  // namespace postrix::postgres
