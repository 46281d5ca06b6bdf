// The start of every server main (postrix-imapd, postrix-lmtpd,
// postrix-submitd): --help, the config from flags and file, the engine's
// libraries, the post office found before binding, then bind, drop to the
// account of --user or the post office's owner, and run.
#pragma once

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>

#include "net/Config.h"
#include "net/Log.h"
#include "net/Privileges.h"
#include "net/Server.h"
#include "postoffice/engine/Engine.h"

namespace postrix::tools {

// What Protocol needs of the post office: Protocol::kPostOfficeAccess, or
// writing when it says nothing.
template <class Protocol>
constexpr engine::Access postOfficeAccess() {
  if constexpr (requires { Protocol::kPostOfficeAccess; }) {
    return Protocol::kPostOfficeAccess;
  } else {
    return engine::Access::kWrite;
  }
}

// Runs the server of Protocol (made from the post office's path) as
// program; beforeStart, if given, sees the config once it is read.
// Answers the process's exit status: 0 on --help and a clean stop, 2 for
// bad flags, 1 for any other failure.
template <class Protocol>
int serverMain(int argc, char** argv, const char* program, const char* usage,
               const std::function<void(const net::ServerConfig&)>& beforeStart = {}) {
  net::setLogProgram(program);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      return 0;
    }
  }
  net::ServerConfig config;
  try {
    config = net::configFromFlags(argc, argv);
  } catch (const net::ConfigError& e) {
    std::fprintf(stderr, "%s: %s\n%s", program, e.what(), usage);
    return 2;
  }
  if (beforeStart) beforeStart(config);
  if (!engine::initialize()) {
    net::logLine("the post office's libraries cannot start");
    return 1;
  }
  try {
    // Refuse at once a path that is no post office (or, for a server that
    // writes, one it may not write), before binding.
    engine::PostOffice::locate(config.postOffice, postOfficeAccess<Protocol>());
    Protocol protocol(config.postOffice);
    net::Server server(config, protocol);
    server.bind();
    net::dropPrivilegesTo(config.postOffice, config.runAs);
    return server.run();
  } catch (const std::exception& e) {
    net::logLine(e.what());
    return 1;
  }
}

}  // namespace postrix::tools
