// The SQLite store's side of copying a post office (store/Copy.h): its rows
// read in the copy's form, and a new post office folder written from them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "postoffice/sqlite/BlobFiles.h"
#include "postoffice/store/Copy.h"

namespace postrix::sqlite {

class Connection;

// Writes copied rows into db, a new post office's database in the folder
// folder, inside its one write transaction. Blob files are written into
// blobs/ as their rows arrive and removed when the writer goes, unless
// keepFiles() was called once the database is in place.
class CopyWriter final : public store::CopyWriter {
 public:
  CopyWriter(Connection& db, const std::filesystem::path& folder);
  void add(store::CopyTable table, const store::CopyRow& row, store::ContentSource* bytes) override;
  // After the last row, in the same transaction. Throws
  // EngineError(kBadParam) when a place's highest modseq as given
  // (kModseqs) lies above what its rows and vanished UIDs keep: the copy
  // would give IMAP clients a lower one.
  void finish();
  // Flushes the blob files written and the blobs folder (before the commit
  // that names them).
  void syncFiles();
  void keepFiles();
  // Forgets what an earlier run of the transaction wrote (its files go).
  void restart() {
    files_.clear();
    modseqs_.clear();
  }

 private:
  Connection& db_;
  BlobFiles blobs_;
  std::vector<std::unique_ptr<BlobFiles::NewFile>> files_;
  std::vector<store::CopyRow> modseqs_;
};

// Reads the rows of the database db of the post office folder folder;
// use it inside a read transaction of db.
std::unique_ptr<store::CopyReader> makeCopyReader(Connection& db,
                                                  const std::filesystem::path& folder);

// store::createCopy for a folder: the database is built under a temporary
// name, its blob files written into blobs/ as their rows arrive, and it is
// put in place only once it committed, after its files are flushed; on
// failure the files it wrote go with it.
void createCopy(const std::string& path, const std::function<void(store::CopyWriter&)>& fill);

}  // namespace postrix::sqlite
