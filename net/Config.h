// Config: what a server is told at start and on SIGHUP, from its TOML file
// and its flags (flags win). Every server reads the same keys:
//
//   post_office = "/var/lib/postrix/po"
//   user        = "postrix"    # started as root, runs as this account
//   listen      = ["127.0.0.1:143", "[::1]:143"]   # plain, STARTTLS offered
//   listen_tls  = ["0.0.0.0:993"]                  # implicit TLS
//   socket      = ["/run/postrix/lmtp.sock"]       # unix-domain listeners
//   socket_mode = "0660"                           # their permissions (octal)
//   socket_group = "postfix"                       # and group, if not the server's
//   workers     = 4
//   allow_plaintext_auth = false    # passwords over plain TCP off loopback
//   [tls]
//   cert = "/etc/postrix/cert.pem"  # chain, PEM
//   key  = "/etc/postrix/key.pem"
//   [limits]                        # net/Limits.h names them all
//   line_bytes = 65536
//   [throttle]
//   first_delay_ms = 1000
//   max_delay_ms = 30000
//   forget_after_seconds = 900
//
// Unknown keys and values of the wrong type are errors, so a typing slip
// is not a limit silently left at its default.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/Limits.h"
#include "net/Throttle.h"

namespace postrix::net {

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An address to listen on: a host (IPv4, IPv6 without brackets) and a port
// (0: any free one).
struct Endpoint {
  std::string host;
  uint16_t port = 0;
  bool tls = false;  // implicit TLS from the first byte
  std::string text() const;
};

// "ADDR:PORT" or "[V6ADDR]:PORT". Throws ConfigError.
Endpoint parseEndpoint(const std::string& text, bool tls);

struct ServerConfig {
  std::string postOffice;
  // The account a server started as root runs as once it is bound
  // (Privileges.h); empty: the post office folder's owner.
  std::string runAs;
  std::vector<Endpoint> listen;
  // Paths of unix-domain stream sockets to listen on, beside listen: the
  // file is made at bind (a stale one, that nobody listens on, is removed
  // first) with socketMode's permissions and socketGroup's group (when one
  // is named), and removed when the server stops.
  std::vector<std::string> sockets;
  unsigned socketMode = 0660;
  std::string socketGroup;
  std::string tlsCert;
  std::string tlsKey;
  unsigned workers = 4;
  // Sign-ins with a password over a connection that is neither TLS nor
  // loopback: refused unless set.
  bool allowPlaintextAuth = false;
  // Whether loopback connections count as safe for passwords without TLS.
  // The tests clear it to see a loopback client as a remote one.
  bool trustLoopback = true;
  Limits limits;
  ThrottleSettings throttle;
  std::string configFile;  // where it was read from, for SIGHUP

  bool hasTls() const { return !tlsCert.empty(); }
};

// The settings of the TOML file at path over the defaults. Throws
// ConfigError naming the file, the line and the key.
ServerConfig loadConfig(const std::string& path);

// The flags a server main takes, over the config (if --config names one):
//   --po PO  --config FILE  --listen ADDR:PORT...  --listen-tls ADDR:PORT...
//   --socket PATH...  --tls-cert FILE  --tls-key FILE  --workers N
// Flags listed for a kind of listener (TCP, TLS, socket) replace the file's
// list of it.
// Throws ConfigError for an unknown flag, a missing value, or a config that
// names no post office, no listener, a TLS listener without a certificate,
// or a certificate without its key.
ServerConfig configFromFlags(int argc, char** argv);

// A socket_mode: octal permission bits ("0660", "660"). Throws ConfigError.
unsigned parseSocketMode(const std::string& text);

// The checks configFromFlags makes of a whole config, for a reload.
void checkConfig(const ServerConfig& config);

}  // namespace postrix::net
