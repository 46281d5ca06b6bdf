// Privileges: a server started as root binds its ports, then runs as the
// owner of its post office (user and group), with no supplementary
// groups. Started as anyone else it stays who it is.
#pragma once

#include <string>

namespace postrix::net {

// When the process runs as root, becomes the owner of path (a post office
// folder; a postgresql:// URI leaves the process as it is). Throws
// std::runtime_error when the owner cannot be found or taken. A post
// office owned by root leaves the process root, with a warning logged.
void dropPrivilegesTo(const std::string& path);

}  // namespace postrix::net
