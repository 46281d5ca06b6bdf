// The online backup's hold on blob files: while a backup copies a post
// office, no sweep and no check removes a blob file, so every file of the
// state it copies is still there to copy; after it, they go as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "postoffice/sqlite/BlobFiles.h"
#include "postoffice/sqlite/ConsistencyCheck.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/MailStore.h"
#include "tests/support/TempPostOffice.h"

namespace postrix {
namespace {

namespace fs = std::filesystem;
using sqlite::BlobFiles;
using sqlite::BlobRemovalLock;
using sqlite::checkBlobFiles;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::sweepReleasedFiles;
using testing::TempPostOffice;

int64_t releasedRows(Connection& db) {
  Statement count(db, "SELECT count(*) FROM released_files");
  return count.step() ? count.columnInt(0) : -1;
}

TEST(BlobRemovalLock, ABackupKeepsBlobFilesUntilItIsDone) {
  TempPostOffice po;
  const fs::path blobs = po.path() / BlobFiles::kFolderName;
  fs::create_directory(blobs);
  // The file of a blob whose release committed after the backup fixed its
  // state, and an orphan old enough for the check to collect.
  std::ofstream(blobs / "released") << "released";
  std::ofstream(blobs / "orphan") << "orphan";
  fs::last_write_time(blobs / "orphan", fs::file_time_type::clock::now() - std::chrono::hours(1));
  po.execute("INSERT INTO released_files(name) VALUES ('released')");
  Connection db(po.databaseFile().string());

  {
    BlobRemovalLock backup(po.path(), BlobRemovalLock::Kind::kCopy);
    sweepReleasedFiles(db, po.path());
    EXPECT_TRUE(fs::exists(blobs / "released"));
    EXPECT_EQ(releasedRows(db), 1);
    std::vector<std::string> notes;
    EXPECT_EQ(checkBlobFiles(db, po.path(), notes), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(blobs / "orphan"));
    EXPECT_NE(std::find(notes.begin(), notes.end(),
                        "the orphan blob file orphan was left in place: a backup is copying the "
                        "post office"),
              notes.end());
  }

  sweepReleasedFiles(db, po.path());
  EXPECT_FALSE(fs::exists(blobs / "released"));
  EXPECT_EQ(releasedRows(db), 0);
  std::vector<std::string> notes;
  EXPECT_EQ(checkBlobFiles(db, po.path(), notes), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(blobs / "orphan"));
  EXPECT_EQ(notes, std::vector<std::string>{"removed the orphan blob file orphan"});
}

}  // namespace
}  // namespace postrix
