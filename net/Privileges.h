// Privileges: a server started as root binds its ports, then runs as the
// account it is told (--user, user = in the config) or else as the owner
// of its post office folder (user and group), with no supplementary
// groups. Started as anyone else it stays who it is.
#pragma once

#include <string>

namespace postrix::net {

// When the process runs as root, becomes account (a user name, with its
// primary group) when one is given, else the owner of path, a post office
// folder. Throws std::runtime_error when the account or the owner cannot
// be found or taken. A post office owned by root, or a postgresql:// URI
// (which has no owner on this machine) without an account, leaves the
// process root, with a warning logged that says how to name the account.
void dropPrivilegesTo(const std::string& path, const std::string& account = {});

}  // namespace postrix::net
