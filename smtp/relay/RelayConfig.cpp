// postrix-relayd's config: TOML (toml++) and flags.
#include <toml++/toml.h>

#include <sys/stat.h>
#include <charconv>
#include <cstring>
#include <fstream>

#include "net/Log.h"
#include "smtp/Secret.h"
#include "smtp/relay/Relay.h"

namespace postrix::smtp {
namespace {

[[noreturn]] void fail(const std::string& what) { throw RelayConfigError(what); }

std::string at(const std::string& file, const toml::node& node) {
  const auto& source = node.source();
  if (!source.begin) return file;
  return file + ":" + std::to_string(source.begin.line);
}

int64_t number(const std::string& file, const std::string& key, const toml::node& node,
               int64_t minimum) {
  auto value = node.value<int64_t>();
  if (!node.is_integer() || !value) fail(at(file, node) + ": " + key + " must be a whole number");
  if (*value < minimum) {
    fail(at(file, node) + ": " + key + " must be at least " + std::to_string(minimum));
  }
  return *value;
}

std::string text(const std::string& file, const std::string& key, const toml::node& node) {
  if (!node.is_string()) fail(at(file, node) + ": " + key + " must be a string");
  return *node.value<std::string>();
}

bool flag(const std::string& file, const std::string& key, const toml::node& node) {
  if (!node.is_boolean()) fail(at(file, node) + ": " + key + " must be true or false");
  return *node.value<bool>();
}

void parseSmarthost(const std::string& value, RelayConfig& config) {
  std::string host;
  std::string port;
  if (value.starts_with('[')) {
    const size_t close = value.find("]:");
    if (close == std::string::npos) fail("smarthost \"" + value + "\" is not [ADDR]:PORT");
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos) fail("smarthost \"" + value + "\" is not HOST:PORT");
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || error != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    fail("smarthost \"" + value + "\" is not HOST:PORT");
  }
  config.smarthostHost = host;
  config.smarthostPort = static_cast<uint16_t>(number);
}

// The file's first line is the user, its second the password. A file
// others may read is used, with a warning: the password is theirs too.
void readCredentials(const std::string& path, RelayConfig& config, bool passwordOnly) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) fail("cannot read the credentials file " + path);
  if ((info.st_mode & 077) != 0) {
    net::logLine("warning: " + path + " may be read by others; keep it chmod 600");
  }
  std::ifstream in(path);
  if (!in) fail("cannot read the credentials file " + path);
  std::string first;
  std::string second;
  std::getline(in, first);
  if (!passwordOnly) std::getline(in, second);
  auto trimCr = [](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  };
  trimCr(first);
  trimCr(second);
  if (passwordOnly) {
    config.password = first;
  } else {
    if (first.empty()) fail("the credentials file " + path + " names no user on its first line");
    config.user = first;
    config.password = second;
  }
  wipe(first);
  wipe(second);
}

}  // namespace

RelayConfig loadRelayConfig(const std::string& path) {
  RelayConfig config;
  config.configFile = path;
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    const auto& source = e.source();
    fail(path + ":" + std::to_string(source.begin.line) + ": " + std::string(e.description()));
  } catch (const std::exception& e) {
    fail(path + ": " + e.what());
  }
  std::optional<std::string> passwordFile;
  for (const auto& [keyName, value] : root) {
    const std::string key(keyName.str());
    if (key == "post_office") {
      config.postOffice = text(path, key, value);
    } else if (key == "user") {
      config.runAs = text(path, key, value);
      if (config.runAs.empty()) fail(at(path, value) + ": user: an empty account name");
    } else if (key == "smarthost") {
      try {
        parseSmarthost(text(path, key, value), config);
      } catch (const RelayConfigError& e) {
        fail(at(path, value) + ": " + e.what());
      }
    } else if (key == "helo_name") {
      config.heloName = text(path, key, value);
    } else if (key == "first_retry_seconds") {
      config.firstRetrySeconds = number(path, key, value, 1);
    } else if (key == "max_retry_seconds") {
      config.maxRetrySeconds = number(path, key, value, 1);
    } else if (key == "give_up_after_seconds") {
      config.giveUpAfterSeconds = number(path, key, value, 0);
    } else if (key == "timeout_seconds") {
      config.timeoutSeconds = number(path, key, value, 1);
    } else if (key == "tls" || key == "auth") {
      const toml::table* table = value.as_table();
      if (!table) fail(at(path, value) + ": " + key + " must be a table");
      for (const auto& [innerName, inner] : *table) {
        const std::string name = key + "." + std::string(innerName.str());
        if (name == "tls.starttls") {
          config.starttls = text(path, name, inner);
          if (config.starttls != "auto" && config.starttls != "required" &&
              config.starttls != "never") {
            fail(at(path, inner) + ": tls.starttls must be \"auto\", \"required\" or \"never\"");
          }
        } else if (name == "tls.ca_file") {
          config.tlsCaFile = text(path, name, inner);
        } else if (name == "tls.server_name") {
          config.tlsServerName = text(path, name, inner);
        } else if (name == "tls.verify") {
          config.tlsVerify = flag(path, name, inner);
        } else if (name == "auth.user") {
          config.user = text(path, name, inner);
        } else if (name == "auth.password") {
          config.password = text(path, name, inner);
        } else if (name == "auth.password_file") {
          passwordFile = text(path, name, inner);
        } else {
          fail(at(path, inner) + ": unknown key " + name);
        }
      }
    } else {
      fail(at(path, value) + ": unknown key " + key);
    }
  }
  if (passwordFile) readCredentials(*passwordFile, config, true);
  if (config.password && !config.user) fail(path + ": auth has a password and no user");
  if (config.firstRetrySeconds > config.maxRetrySeconds) {
    fail(path + ": first_retry_seconds is more than max_retry_seconds");
  }
  return config;
}

RelayConfig relayConfigFromFlags(int argc, char** argv, bool* once) {
  *once = false;
  std::string configFile;
  std::optional<std::string> postOffice;
  std::optional<std::string> smarthost;
  std::optional<std::string> credentials;
  std::optional<std::string> runAs;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(name + " needs a value");
      return argv[++i];
    };
    if (name == "--po") {
      postOffice = value();
    } else if (name == "--config") {
      configFile = value();
    } else if (name == "--smarthost") {
      smarthost = value();
    } else if (name == "--credentials") {
      credentials = value();
    } else if (name == "--user") {
      runAs = value();
      if (runAs->empty()) fail("--user needs an account name");
    } else if (name == "--once") {
      *once = true;
    } else {
      fail("unknown flag " + name);
    }
  }
  RelayConfig config = configFile.empty() ? RelayConfig() : loadRelayConfig(configFile);
  if (postOffice) config.postOffice = *postOffice;
  if (runAs) config.runAs = *runAs;
  if (smarthost) parseSmarthost(*smarthost, config);
  if (credentials) readCredentials(*credentials, config, false);
  if (config.postOffice.empty()) fail("no post office: give --po PO or post_office in the config");
  if (config.smarthostHost.empty()) {
    fail("no smarthost: give --smarthost HOST:PORT or smarthost in the config");
  }
  return config;
}

int64_t retryDelay(const RelayConfig& config, int64_t attempts) {
  int64_t delay = config.firstRetrySeconds;
  for (int64_t i = 1; i < attempts && delay < config.maxRetrySeconds; ++i) delay *= 2;
  return std::min(delay, config.maxRetrySeconds);
}

}  // namespace postrix::smtp
