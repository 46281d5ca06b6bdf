// Becoming the post office's owner after binding.
#include "net/Privileges.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "net/Log.h"

namespace postrix::net {

void dropPrivilegesTo(const std::string& path) {
  if (geteuid() != 0) return;
  if (path.find("://") != std::string::npos) return;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw std::runtime_error("cannot find the owner of " + path + ": " + std::strerror(errno));
  }
  if (info.st_uid == 0) {
    logLine("warning: " + path +
            " is owned by root, so the server stays root; give the post "
            "office to the account it should run as (chown -R)");
    return;
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(info.st_gid) != 0 || ::setuid(info.st_uid) != 0) {
    throw std::runtime_error(std::string("cannot become the post office's owner: ") +
                             std::strerror(errno));
  }
  if (::setuid(0) == 0) throw std::runtime_error("root privileges could not be dropped");
  logLine("running as uid " + std::to_string(info.st_uid) + " gid " + std::to_string(info.st_gid) +
          ", the post office's owner");
}

}  // namespace postrix::net
