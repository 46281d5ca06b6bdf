// Dropping root after binding: to the account named, to the post office
// folder's owner, or, with neither to go by (a PostgreSQL URI without an
// account, a folder owned by root), staying root with a warning. Each case
// runs in a child process, since it cannot be undone; as root only.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "net/Privileges.h"

namespace postrix::net {
namespace {

struct Outcome {
  uid_t uid = 0;
  std::string log;  // what the child wrote to stderr, with a line "failed: ..." if it threw
};

// Runs dropPrivilegesTo(path, account) in a child; answers who it ended as
// and what it logged.
Outcome dropInChild(const std::string& path, const std::string& account) {
  int uidPipe[2], logPipe[2];
  if (::pipe(uidPipe) != 0 || ::pipe(logPipe) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(logPipe[1], 2);
    try {
      dropPrivilegesTo(path, account);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed: %s\n", e.what());
    }
    const uid_t uid = ::getuid();
    [[maybe_unused]] const ssize_t wrote = ::write(uidPipe[1], &uid, sizeof uid);
    ::_exit(0);
  }
  ::close(uidPipe[1]);
  ::close(logPipe[1]);
  Outcome outcome;
  [[maybe_unused]] const ssize_t got = ::read(uidPipe[0], &outcome.uid, sizeof outcome.uid);
  char buffer[4096];
  for (ssize_t n; (n = ::read(logPipe[0], buffer, sizeof buffer)) > 0;)
    outcome.log.append(buffer, n);
  ::close(uidPipe[0]);
  ::close(logPipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return outcome;
}

TEST(Privileges, RootBecomesTheAccountNamedOrTheFolderOwnerAndWarnsWhenItCannot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("postrix-privileges-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string uri = "postgresql://mail@db.example/postrix";
  struct Case {
    std::string path, account;
    uid_t uid;
    const char* logged;
  } cases[] = {
      {uri, "nobody", nobody->pw_uid, "the account nobody"},
      {uri, "", 0, "warning: started as root on a post office in PostgreSQL"},
      {folder.string(), "", nobody->pw_uid, "the post office's owner"},
      {"/", "", 0, "warning: / is owned by root"},
      {"/", "nobody", nobody->pw_uid, "the account nobody"},
      {uri, "no-such-account-here", 0, "failed: no account no-such-account-here"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = dropInChild(c.path, c.account);
    EXPECT_EQ(outcome.uid, c.uid) << c.path << " " << c.account << ": " << outcome.log;
    EXPECT_NE(outcome.log.find(c.logged), std::string::npos)
        << c.path << " " << c.account << ": " << outcome.log;
  }
  std::filesystem::remove(folder);
}

}  // namespace
}  // namespace postrix::net
