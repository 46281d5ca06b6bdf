// Tls: the server's TLS context (asio::ssl over OpenSSL: TLS 1.2 and up),
// replaced whole when the certificate is reloaded. A connection keeps the
// context it started its handshake with, so a reload on SIGHUP drops no
// connection; new handshakes take the new one.
#pragma once

#include <asio/ssl.hpp>
#include <memory>
#include <mutex>
#include <string>

namespace postrix::net {

class TlsContexts {
 public:
  // Loads cert (a PEM chain) and key. Throws std::runtime_error saying
  // which file could not be used and why.
  void load(const std::string& cert, const std::string& key);
  // The context to start a handshake with; null when no certificate is
  // loaded.
  std::shared_ptr<asio::ssl::context> current() const;
  bool enabled() const { return current() != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<asio::ssl::context> current_;
};

}  // namespace postrix::net
