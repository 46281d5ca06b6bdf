// postrix-takein: takes message files into a local user's mailbox through
// the engine's API (engine/TakeIn.h), for the Tcl and durability tests.
//
//   postrix-takein PO USER [--folder F] [--read] [--idempotent] [--batch N] FILE...
//
// Commits every N messages (all in one batch by default) and prints, after
// each commit, one line per message of it: "taken ID" or "there ID", then
// flushes, so that whatever it printed is committed. Exit status 1 and a
// line on stderr on failure.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "postoffice/engine/Directory.h"
#include "postoffice/engine/Engine.h"
#include "postoffice/engine/Files.h"
#include "postoffice/engine/TakeIn.h"

namespace engine = postrix::engine;

namespace {

void report(const std::vector<engine::TakenIn>& taken) {
  for (const engine::TakenIn& one : taken) {
    std::printf("%s %lld\n", one.outcome == engine::TakenIn::Outcome::kTaken ? "taken" : "there",
                static_cast<long long>(one.id));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: postrix-takein PO USER [--folder F] [--read] [--idempotent] "
                 "[--batch N] FILE...\n");
    return 2;
  }
  try {
    engine::initialize();
    auto postOffice = engine::PostOffice::open(argv[1]);
    auto user = engine::Directory(*postOffice).find(argv[2]);
    if (!user) throw engine::EngineError(engine::Errc::kNameNotFound, "no such user");
    std::string folder;
    bool read = false;
    auto mode = engine::TakeInBatch::Mode::kAppend;
    size_t batchSize = 0;
    std::vector<const char*> files;
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
        folder = argv[++i];
      } else if (std::strcmp(argv[i], "--read") == 0) {
        read = true;
      } else if (std::strcmp(argv[i], "--idempotent") == 0) {
        mode = engine::TakeInBatch::Mode::kIdempotent;
      } else if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc) {
        batchSize = std::strtoul(argv[++i], nullptr, 10);
      } else {
        files.push_back(argv[i]);
      }
    }
    engine::TakeInBatch batch(*postOffice, user->id, folder, mode);
    for (const char* file : files) {
      engine::FileDescriptor fd(::open(file, O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) throw engine::EngineError(engine::Errc::kOpenFailure, file);
      engine::Spool spool(*postOffice);
      spool.copyFrom(fd.get());
      batch.add(spool.finish(), read, static_cast<int64_t>(std::time(nullptr)));
      if (batchSize != 0 && batch.size() >= batchSize) report(batch.commit());
    }
    if (batch.size() > 0) report(batch.commit());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "postrix-takein: %s\n", error.what());
    return 1;
  }
}
