// Loading a certificate into a fresh TLS context.
#include "net/Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace postrix::net {

// Builds a complete server context from the certificate and key files before publishing it under
// the mutex. Any failure throws before the swap, so the context already in force stays available
// through current().
void TlsContexts::load(const std::string& cert, const std::string& key) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  asio::error_code error;
  context->use_certificate_chain_file(cert, error);
  if (error) throw std::runtime_error("TLS certificate " + cert + ": " + error.message());
  context->use_private_key_file(key, asio::ssl::context::pem, error);
  if (error) throw std::runtime_error("TLS key " + key + ": " + error.message());
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    throw std::runtime_error("TLS key " + key + " does not belong to certificate " + cert);
  }
  // The lock covers just the pointer swap, so handshakes asking for the current context do not
  // wait while files are read and parsed. Contexts already handed out live on through their shared
  // pointers.
  std::lock_guard lock(mutex_);
  current_ = std::move(context);
}

std::shared_ptr<asio::ssl::context> TlsContexts::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace postrix::net
