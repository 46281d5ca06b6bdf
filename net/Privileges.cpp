// Becoming the post office's owner after binding.
#include "net/Privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "net/Log.h"

namespace postrix::net {

void dropPrivilegesTo(const std::string& path, const std::string& account) {
  if (geteuid() != 0) return;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string who;
  if (!account.empty()) {
    errno = 0;
    const struct passwd* entry = ::getpwnam(account.c_str());
    if (entry == nullptr) {
      throw std::runtime_error("no account " + account + " to run as" +
                               (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
    }
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    who = "the account " + account;
  } else if (path.find("://") != std::string::npos) {
    logLine(
        "warning: started as root on a post office in PostgreSQL, which has no owner here, "
        "so the server stays root; name the account to run as with --user (user = in the "
        "config)");
    return;
  } else {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      throw std::runtime_error("cannot find the owner of " + path + ": " + std::strerror(errno));
    }
    uid = info.st_uid;
    gid = info.st_gid;
    who = "the post office's owner";
  }
  if (uid == 0) {
    logLine("warning: " + (account.empty() ? path + " is owned by root" : who + " is root") +
            ", so the server stays root; give the post office to the account it should run as "
            "(chown -R) or name another with --user");
    return;
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    throw std::runtime_error("cannot become " + who + ": " + std::strerror(errno));
  }
  if (::setuid(0) == 0) throw std::runtime_error("root privileges could not be dropped");
  logLine("running as uid " + std::to_string(uid) + " gid " + std::to_string(gid) + ", " + who);
}

}  // namespace postrix::net
