// Reading a server's config: TOML (toml++) and flags.
#include "net/Config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

namespace postrix::net {

namespace {

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ConfigError(where.empty() ? what : where + ": " + what);
}

std::string at(const std::string& file, const toml::node& node) {
  const auto& source = node.source();
  if (!source.begin) return file;
  return file + ":" + std::to_string(source.begin.line);
}

uint64_t number(const std::string& file, const std::string& key, const toml::node& node,
                uint64_t minimum) {
  auto value = node.value<int64_t>();
  if (!node.is_integer() || !value) fail(at(file, node), key + " must be a whole number");
  if (*value < 0 || static_cast<uint64_t>(*value) < minimum) {
    fail(at(file, node), key + " must be at least " + std::to_string(minimum));
  }
  return static_cast<uint64_t>(*value);
}

std::string text(const std::string& file, const std::string& key, const toml::node& node) {
  if (!node.is_string()) fail(at(file, node), key + " must be a string");
  return *node.value<std::string>();
}

bool flag(const std::string& file, const std::string& key, const toml::node& node) {
  if (!node.is_boolean()) fail(at(file, node), key + " must be true or false");
  return *node.value<bool>();
}

void readListeners(const std::string& file, const std::string& key, const toml::node& node,
                   bool tls, std::vector<Endpoint>* out) {
  const toml::array* list = node.as_array();
  if (!list) fail(at(file, node), key + " must be a list of \"ADDR:PORT\"");
  for (const toml::node& item : *list) {
    try {
      out->push_back(parseEndpoint(text(file, key, item), tls));
    } catch (const ConfigError& e) {
      fail(at(file, item), e.what());
    }
  }
}

void readTable(const std::string& file, const std::string& name, const toml::node& node,
               const auto& each) {
  const toml::table* table = node.as_table();
  if (!table) fail(at(file, node), name + " must be a table");
  for (const auto& [key, value] : *table) each(std::string(key.str()), value);
}

}  // namespace

std::string Endpoint::text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Endpoint parseEndpoint(const std::string& text, bool tls) {
  Endpoint endpoint;
  endpoint.tls = tls;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string::npos) fail("", "listen address \"" + text + "\" is not [ADDR]:PORT");
    endpoint.host = text.substr(1, close - 1);
    port = std::string_view(text).substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
      fail("", "listen address \"" + text + "\" is not ADDR:PORT");
    }
    endpoint.host = text.substr(0, colon);
    port = std::string_view(text).substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (endpoint.host.empty() || port.empty() || error != std::errc() ||
      end != port.data() + port.size() || value > 65535) {
    fail("", "listen address \"" + text + "\" has no valid host and port");
  }
  endpoint.port = static_cast<uint16_t>(value);
  return endpoint;
}

ServerConfig loadConfig(const std::string& path) {
  ServerConfig config;
  config.configFile = path;
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    fail(path + (where ? ":" + std::to_string(where.line) : std::string()),
         std::string(e.description()));
  }
  for (const auto& [keyName, node] : root) {
    const std::string key(keyName.str());
    if (key == "post_office") {
      config.postOffice = text(path, key, node);
    } else if (key == "user") {
      config.runAs = text(path, key, node);
      if (config.runAs.empty()) fail(at(path, node), "user: an empty account name");
    } else if (key == "listen" || key == "listen_tls") {
      readListeners(path, key, node, key == "listen_tls", &config.listen);
    } else if (key == "socket") {
      const toml::array* list = node.as_array();
      if (!list) fail(at(path, node), "socket must be a list of paths");
      for (const toml::node& item : *list) {
        config.sockets.push_back(text(path, key, item));
        if (config.sockets.back().empty()) fail(at(path, item), "socket: an empty path");
      }
    } else if (key == "socket_mode") {
      try {
        config.socketMode = parseSocketMode(text(path, key, node));
      } catch (const ConfigError& e) {
        fail(at(path, node), e.what());
      }
    } else if (key == "socket_group") {
      config.socketGroup = text(path, key, node);
    } else if (key == "workers") {
      config.workers = static_cast<unsigned>(std::min<uint64_t>(number(path, key, node, 1), 256));
    } else if (key == "allow_plaintext_auth") {
      config.allowPlaintextAuth = flag(path, key, node);
    } else if (key == "trust_loopback") {
      config.trustLoopback = flag(path, key, node);
    } else if (key == "tls") {
      readTable(path, key, node, [&](const std::string& name, const toml::node& value) {
        if (name == "cert") {
          config.tlsCert = text(path, "tls." + name, value);
        } else if (name == "key") {
          config.tlsKey = text(path, "tls." + name, value);
        } else {
          fail(at(path, value), "unknown setting tls." + name);
        }
      });
    } else if (key == "limits") {
      readTable(path, key, node, [&](const std::string& name, const toml::node& value) {
        const LimitSetting* setting = findLimit(name);
        if (!setting) fail(at(path, value), "unknown limit limits." + name);
        config.limits.*(setting->field) = number(path, "limits." + name, value, setting->minimum);
      });
    } else if (key == "throttle") {
      readTable(path, key, node, [&](const std::string& name, const toml::node& value) {
        const uint64_t n = number(path, "throttle." + name, value, 0);
        if (name == "first_delay_ms") {
          config.throttle.firstDelay = std::chrono::milliseconds(n);
        } else if (name == "max_delay_ms") {
          config.throttle.maxDelay = std::chrono::milliseconds(n);
        } else if (name == "forget_after_seconds") {
          config.throttle.forgetAfter = std::chrono::seconds(n);
        } else {
          fail(at(path, value), "unknown setting throttle." + name);
        }
      });
    } else {
      fail(at(path, node), "unknown setting " + key);
    }
  }
  return config;
}

unsigned parseSocketMode(const std::string& text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 0777) {
    fail("", "socket_mode \"" + text + "\" is no octal permission such as \"0660\"");
  }
  return value;
}

void checkConfig(const ServerConfig& config) {
  if (config.postOffice.empty()) fail("", "no post office: give --po PO or post_office");
  if (config.listen.empty() && config.sockets.empty()) {
    fail("", "nothing to listen on: give --listen ADDR:PORT, --socket PATH, listen or socket");
  }
  const bool tlsListener = std::any_of(config.listen.begin(), config.listen.end(),
                                       [](const Endpoint& e) { return e.tls; });
  if (tlsListener && config.tlsCert.empty()) fail("", "listen_tls needs a certificate (tls.cert)");
  if (config.tlsCert.empty() != config.tlsKey.empty()) {
    fail("", "a TLS certificate needs its key and a key its certificate (tls.cert, tls.key)");
  }
}

ServerConfig configFromFlags(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ServerConfig config;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--config") config = loadConfig(args[i + 1]);
  }
  std::vector<Endpoint> plain, tls;
  std::vector<std::string> sockets;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    static const std::set<std::string> known = {"--po",         "--config",  "--listen",
                                                "--listen-tls", "--socket",  "--tls-cert",
                                                "--tls-key",    "--workers", "--user"};
    if (!known.count(name)) fail("", "unknown option " + name);
    if (i + 1 >= args.size()) fail("", name + " needs a value");
    const std::string& value = args[++i];
    if (name == "--po") {
      config.postOffice = value;
    } else if (name == "--user") {
      if (value.empty()) fail("", "--user needs an account name");
      config.runAs = value;
    } else if (name == "--listen") {
      plain.push_back(parseEndpoint(value, false));
    } else if (name == "--listen-tls") {
      tls.push_back(parseEndpoint(value, true));
    } else if (name == "--socket") {
      if (value.empty()) fail("", "--socket needs a path");
      sockets.push_back(value);
    } else if (name == "--tls-cert") {
      config.tlsCert = value;
    } else if (name == "--tls-key") {
      config.tlsKey = value;
    } else if (name == "--workers") {
      unsigned n = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (error != std::errc() || end != value.data() + value.size() || n < 1 || n > 256) {
        fail("", "--workers takes a number from 1 to 256");
      }
      config.workers = n;
    }
  }
  for (bool kind : {false, true}) {
    const std::vector<Endpoint>& given = kind ? tls : plain;
    if (given.empty()) continue;
    std::erase_if(config.listen, [&](const Endpoint& e) { return e.tls == kind; });
    config.listen.insert(config.listen.end(), given.begin(), given.end());
  }
  if (!sockets.empty()) config.sockets = sockets;
  checkConfig(config);
  return config;
}

}  // namespace postrix::net
