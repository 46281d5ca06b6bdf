// Backing up a post office while other processes use it.
//
// The copy is of one committed state: the database through SQLite's online
// backup, inside a read transaction of the source, and the blob files that
// this state names, copied while the same transaction is open and while the
// source's BlobRemovalLock keeps those files in place. Writers go on
// committing meanwhile (a read transaction does not keep them out of a WAL
// database); what they commit after the state was fixed is not in the copy.
#pragma once

#include <string>

#include "postoffice/engine/Types.h"

namespace postrix::sqlite {

class SqliteStore;

// Copies the post office source is open on into destination, which must not exist
// (it is made, with its missing parents, readable by its owner only) or be
// an empty folder. The database is built under a temporary name and put in
// place after every blob file is copied and flushed, so a backup that fails
// or is killed leaves no post office in destination; a failure removes what
// it made. A read-only source is copied all the same. Throws EngineError:
// kNameAlreadyPresent when
// destination exists and is not an empty folder; kBadParam when it lies
// inside the source's folder; kReadFailure when a blob file the database
// names is missing, short or not a plain name (damage that `postrix-po
// check` reports); kDiskFull, kWriteFailure or kDatabaseInaccessible when
// the copy cannot be written. The messages say which.
engine::BackupSummary backupPostOffice(SqliteStore& source, const std::string& destination);

}  // namespace postrix::sqlite
