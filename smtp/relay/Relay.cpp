// Relay: the outbound queue through the smarthost.
#include "smtp/relay/Relay.h"

#include <openssl/ssl.h>
#include <sodium.h>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <ctime>
#include <map>
#include <thread>

#include "message/TclText.h"
#include "net/Log.h"
#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/Outbound.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/StandardForm.h"
#include "postoffice/engine/TakeIn.h"
#include "smtp/Dsn.h"

namespace postrix::smtp {
namespace {

using Clock = std::chrono::steady_clock;

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Two lowercase digits per byte, high half first: the byte 0xAF becomes "af".
std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The argument counts random bytes, not characters: randomHex(12) gives 24 digits.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  randombytes_buf(random.data(), random.size());
  return hex(random.data(), random.size());
}

// The trace id of a queued message: the same on every attempt, so that its
// log lines can be followed; made from its content's id and sender, never
// from what it says.
std::string traceOf(const engine::OutboundMessage& message) {
  unsigned char digest[8];
  const std::string key = std::to_string(message.contentId) + "/" + message.senderAddress;
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
  return hex(digest, sizeof digest);
}

// Splits at the last '@', since a quoted local part may hold one itself, and lowercases the rest
// so that Example.ORG and example.org group together in plan(). Without an '@', rfind gives npos,
// npos + 1 wraps to 0 and the whole text is returned.
std::string domainOf(const std::string& address) {
  std::string domain = address.substr(address.rfind('@') + 1);
  // The cast to unsigned char is required: tolower is undefined for the negative values that bytes
  // from 0x80 up have where char is signed.
  for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return domain;
}

// Compares the configured text only and resolves nothing: another name that happens to lead to
// this machine counts as remote, so that "auto" in open() prepares TLS for it.
bool isLoopback(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

// True as soon as one byte lies outside ASCII; a UTF-8 "é" (C3 A9) is enough.
bool needsUtf8(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Thrown by Link for a failed or timed-out operation. drive() also throws it to give up a session
// on purpose, so that its one handler deals with both cases.
struct LinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One connection to the smarthost, plain or TLS, every operation bounded
// by the timeout (and cut short a while after the relay is asked to stop).
class Link {
 public:
  // The context is shared with the relay's signal set, so a signal's handler can run while an
  // operation is being waited for. The context and the stop flag are held by reference and must
  // outlive the link.
  Link(asio::io_context& io, std::chrono::seconds timeout, const std::atomic<bool>& stopping)
      : io_(io), socket_(io), timeout_(timeout), stopping_(stopping) {}

  // Two waits, each with its own full timeout: one for the name, one for trying the resolved
  // endpoints in turn. The handlers write to locals here by reference, which holds because await()
  // returns only after the handler has run.
  void connect(const std::string& host, uint16_t port) {
    asio::ip::tcp::resolver resolver(io_);
    asio::ip::tcp::resolver::results_type endpoints;
    std::error_code error = await([&](auto done) {
      resolver.async_resolve(host, std::to_string(port),
                             [&, done](std::error_code e, auto results) {
                               endpoints = results;
                               done(e, 0);
                             });
    });
    if (error) throw LinkError("cannot resolve " + host + ": " + error.message());
    error = await([&](auto done) {
      asio::async_connect(socket_, endpoints,
                          [done](std::error_code e, const auto&) { done(e, 0); });
    });
    if (error) throw LinkError("cannot connect to " + host + ": " + error.message());
    // Dialogue commands are small writes that wait for an answer; without no_delay they could be
    // held back to be merged with later ones.
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  // Puts TLS on the socket already connected. From here on write() and readSome() go through tls_,
  // so this must come after the plain part of the dialogue has been written and its answer read.
  // tls_ refers to socket_ and is declared after it, so it is destroyed first.
  void startTls(asio::ssl::context& context, const std::string& serverName) {
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, context);
    SSL_set_tlsext_host_name(tls_->native_handle(), serverName.c_str());
    // The stream takes its verify mode from the context. With verify_peer, a certificate that does
    // not match serverName fails the handshake; with verify_none, a client handshake goes on
    // whatever this check returns.
    tls_->set_verify_callback(asio::ssl::host_name_verification(serverName));
    const std::error_code error = await([&](auto done) {
      tls_->async_handshake(asio::ssl::stream_base::client,
                            [done](std::error_code e) { done(e, 0); });
    });
    if (error) throw LinkError("TLS handshake failed: " + error.message());
  }

  // Returns once all the bytes have been handed over, so the view need only stay valid during the
  // call. Empty input is common, as drive() writes the dialogue's output on every turn even when
  // there is none.
  void write(std::string_view bytes) {
    if (bytes.empty()) return;
    const std::error_code error = await([&](auto done) {
      auto handler = [done](std::error_code e, size_t n) { done(e, n); };
      if (tls_) {
        asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), handler);
      } else {
        asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), handler);
      }
    });
    if (error) throw LinkError("write failed: " + error.message());
  }

  // Returns whatever has arrived, up to 16 KB: perhaps part of a reply, perhaps several. Putting
  // lines together is left to the dialogue. An end of the connection arrives as an error and so as
  // a LinkError.
  std::string readSome() {
    char buffer[16384];
    size_t got = 0;
    const std::error_code error = await(
        [&](auto done) {
          auto handler = [done](std::error_code e, size_t n) { done(e, n); };
          if (tls_) {
            tls_->async_read_some(asio::buffer(buffer), handler);
          } else {
            socket_.async_read_some(asio::buffer(buffer), handler);
          }
        },
        &got);
    if (error) throw LinkError("read failed: " + error.message());
    return std::string(buffer, got);
  }

  // May be called on a socket already closed, as happens when await() timed out and sendOver()
  // then closes the link; the errors this gives are dropped.
  void close() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  // Starts an operation and runs the context until it completes, the
  // timeout passes (the socket is closed, the operation ends aborted) or the
  // relay has been asked to stop for a grace period.
  template <typename Start>
  std::error_code await(Start&& start, size_t* transferred = nullptr) {
    // would_block stands for "not finished yet"; asio does not complete an asynchronous operation
    // with it. The handler writes to these locals by reference, so no path may leave this function
    // before the handler has run.
    std::error_code result = asio::error::would_block;
    size_t count = 0;
    start([&result, &count](std::error_code e, size_t n) {
      result = e;
      count = n;
    });
    const Clock::time_point deadline = Clock::now() + timeout_;
    std::optional<Clock::time_point> stopDeadline;
    while (result == asio::error::would_block) {
      // The grace period starts when this operation first sees the flag. With a timeout of 300
      // seconds and a stop seen 5 seconds in, the operation ends at about 15 seconds. An operation
      // started after the stop gets its own 10 seconds.
      if (stopping_ && !stopDeadline) stopDeadline = Clock::now() + std::chrono::seconds(10);
      // Waits in slices of at most 100 ms, because a flag set from outside the context does not
      // wake it.
      Clock::time_point until = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
      if (stopDeadline) until = std::min(until, *stopDeadline);
      // A context that ran out of work stays stopped, and later run calls would return at once
      // without this. One handler per turn may be a signal's or an inner step of a TLS operation,
      // hence the loop around it.
      io_.restart();
      io_.run_one_until(until);
      if (result != asio::error::would_block) break;
      const Clock::time_point now = Clock::now();
      if (now >= deadline || (stopDeadline && now >= *stopDeadline)) {
        close();
        // Closing the socket makes its pending operation complete with an error, but the handler
        // still has to run: returning before that would leave it writing to a dead stack frame.
        while (result == asio::error::would_block) {
          io_.restart();
          io_.run_one();
        }
        // Set even if the operation happened to succeed during the drain, since the socket is
        // closed by now and the link cannot go on.
        result = asio::error::timed_out;
      }
    }
    if (transferred) *transferred = count;
    return result;
  }

  asio::io_context& io_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
  std::chrono::seconds timeout_;
  const std::atomic<bool>& stopping_;
};

// One SMTP transaction: a message for recipients of one domain.
struct Transaction {
  // Both members point into the vector of due messages that run() holds; that vector must neither
  // change nor go away while transactions exist.
  const engine::OutboundMessage* message = nullptr;
  std::vector<const engine::OutboundRecipient*> recipients;
};

// The message's bytes fed to the dialogue and written out as they grow.
class DataSink final : public message::ByteSink {
 public:
  DataSink(ClientDialogue& dialogue, Link& link) : dialogue_(dialogue), link_(link) {}
  // The dialogue turns the content into what goes on the wire, and its output is gathered here so
  // that many small pieces make one write of 64 KB or more. A failed write throws LinkError out
  // through the renderer to drive().
  void write(const char* data, size_t size) override {
    dialogue_.writeData(std::string_view(data, size));
    pending_ += dialogue_.takeOutput();
    if (pending_.size() >= 64 * 1024) flush();
  }
  // Must be called after the last write(): a remainder under 64 KB is sent by nothing else and
  // would be lost with the sink.
  void flush() {
    link_.write(pending_);
    pending_.clear();
  }
  std::string& pending() { return pending_; }

 private:
  ClientDialogue& dialogue_;
  Link& link_;
  std::string pending_;
};

// Collects a rendered message's header (up to its first empty line), for
// the notice; stops the rendering once it has it.
struct HeaderComplete {};
// Leaves the renderer by exception, so callers must catch HeaderComplete. A content that ends
// early, with no empty line and within kMax, throws nothing and leaves all its bytes in header_.
class HeaderSink final : public message::ByteSink {
 public:
  static constexpr size_t kMax = 32 * 1024;
  void write(const char* data, size_t size) override {
    header_.append(data, size);
    // Searches everything collected, not just the new bytes, as the empty line may be split
    // between two writes.
    const size_t end = header_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Keeps the line end of the last field and drops the empty line: in "Subject: a\r\n\r\nhi"
      // the match is at 10, so 12 bytes remain.
      header_.resize(end + 2);
      throw HeaderComplete();
    }
    if (header_.size() > kMax) {
      header_.resize(kMax);
      throw HeaderComplete();
    }
  }
  std::string header_;
};

}  // namespace

// The state of a relay between runs: the open post office, the TLS settings shared by its
// connections, and the one context that drives both network operations and signals. The context is
// declared before the signal set, which needs it when built and must be destroyed before it. The
// stop flag belongs to the Relay and is only read here.
struct Relay::Impl {
  RelayConfig config;
  const std::atomic<bool>& stopping;
  asio::io_context io;
  asio::signal_set signals{io};
  std::unique_ptr<engine::PostOffice> po;
  std::unique_ptr<asio::ssl::context> tls;
  std::string domain;
  RunSummary summary;

  Impl(RelayConfig c, const std::atomic<bool>& s) : config(std::move(c)), stopping(s) {}

  // Must succeed before run(), which dereferences the post office; the Relay constructor calls it,
  // so an exception here means there is no Relay.
  void open() {
    po = engine::PostOffice::open(config.postOffice);
    domain = engine::Addresses(*po).domain().value_or(std::string(engine::kFallbackMailDomain));
    if (config.heloName.empty()) config.heloName = domain;
    const bool loopback = isLoopback(config.smarthostHost);
    if (config.starttls == "required" || (config.starttls == "auto" && !loopback)) {
      tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
      if (config.tlsVerify) {
        tls->set_verify_mode(asio::ssl::verify_peer);
        if (config.tlsCaFile.empty()) {
          tls->set_default_verify_paths();
        } else {
          // An unreadable file throws here, at start, and not at the first handshake.
          tls->load_verify_file(config.tlsCaFile);
        }
      } else {
        tls->set_verify_mode(asio::ssl::verify_none);
      }
    }
  }

  // tlsAvailable has to match the tls pointer: drive() dereferences it as soon as the dialogue
  // asks for TLS.
  ClientConfig clientConfig() const {
    ClientConfig client;
    client.heloName = config.heloName;
    client.tlsAvailable = tls != nullptr;
    client.requireTls = config.starttls == "required";
    client.loopback = isLoopback(config.smarthostHost);
    client.user = config.user;
    client.password = config.password;
    // Lets one session carry several transactions, which sendOver() hands over with next().
    client.keepOpen = true;
    return client;
  }

  static OutgoingMessage outgoing(const Transaction& transaction) {
    OutgoingMessage out;
    out.sender = transaction.message->senderAddress;
    out.size = transaction.message->size;
    // The standard form is 7-bit or 8-bit MIME as composed; declaring
    // 8BITMIME where offered is always safe for it.
    out.eightBit = true;
    // One non-ASCII address, the sender's or a recipient's, marks the whole transaction; the check
    // is on addresses alone, not on the content.
    out.smtputf8 = needsUtf8(out.sender);
    for (const engine::OutboundRecipient* recipient : transaction.recipients) {
      out.recipients.push_back(recipient->address);
      if (needsUtf8(recipient->address)) out.smtputf8 = true;
    }
    return out;
  }

  // Groups each message's recipients by domain, in order of first appearance. Recipients with no
  // address go to bad and join no transaction, so a message whose recipients all lack one yields
  // none.
  std::vector<Transaction> plan(
      const std::vector<engine::OutboundMessage>& due,
      std::vector<std::pair<const engine::OutboundMessage*, const engine::OutboundRecipient*>>&
          bad) {
    std::vector<Transaction> transactions;
    for (const engine::OutboundMessage& message : due) {
      // Made anew for each message, so two messages to the same domain stay separate transactions.
      std::map<std::string, size_t> byDomain;
      for (const engine::OutboundRecipient& recipient : message.recipients) {
        if (recipient.address.empty()) {
          bad.emplace_back(&message, &recipient);
          continue;
        }
        auto [at, fresh] = byDomain.emplace(domainOf(recipient.address), transactions.size());
        if (fresh) transactions.push_back(Transaction{&message, {}});
        transactions[at->second].recipients.push_back(&recipient);
      }
    }
    return transactions;
  }

  // Records each recipient's outcome: delivered rows leave the queue,
  // temporary ones wait for their next attempt or, past the retry time,
  // fail for good with those refused.
  void record(const Transaction& transaction, const std::vector<RecipientResult>& results,
              bool fromRemote) {
    const engine::OutboundMessage& message = *transaction.message;
    const std::string trace = traceOf(message);
    const int64_t now = nowSeconds();
    std::vector<int64_t> delivered;
    std::vector<DsnRecipient> failed;
    std::vector<int64_t> failedIds;
    bool expired = false;
    // Results are matched to recipients by position, so the caller must pass at least one result
    // per recipient, in the transaction's order.
    for (size_t i = 0; i < transaction.recipients.size(); ++i) {
      const engine::OutboundRecipient& recipient = *transaction.recipients[i];
      const RecipientResult& result = results[i];
      const std::string line = "to=<" + net::loggable(recipient.address, 256) + "> ";
      if (result.outcome == Outcome::kDelivered) {
        delivered.push_back(recipient.id);
        net::logLine(trace + " " + line + "delivered: " + net::loggable(result.reply.text(), 200));
        ++summary.delivered;
      } else if (result.outcome == Outcome::kPermanent ||
                 now - message.queuedAt >= config.giveUpAfterSeconds) {
        // One recipient given up for age marks the whole notice as expired, even when others in it
        // were refused outright.
        if (result.outcome != Outcome::kPermanent) expired = true;
        failed.push_back(DsnRecipient{recipient.address, result.reply, fromRemote});
        failedIds.push_back(recipient.id);
        net::logLine(trace + " " + line +
                     (result.outcome == Outcome::kPermanent ? "refused: " : "given up: ") +
                     net::loggable(result.reply.text(), 200));
        ++summary.bounced;
      } else {
        // The attempt just made counts too: a recipient with 2 earlier attempts waits the delay
        // for the third.
        const int64_t next = now + retryDelay(config, recipient.attempts + 1);
        const std::string error = std::to_string(result.reply.code) + " " + result.reply.text();
        engine::outboundDeferred(*po, {recipient.id}, now, next, error);
        net::logLine(trace + " " + line + "deferred: " + net::loggable(error, 200));
        ++summary.deferred;
      }
    }
    engine::outboundDelivered(*po, delivered);
    // Called once after the loop, so a sender gets one notice per transaction and not one per
    // failed recipient.
    if (!failedIds.empty()) bounce(message, failed, failedIds, expired);
  }

  // failed and ids describe the same recipients, once for the notice's text and once for the
  // queue. The notice is written to a spool first, then handed over together with the ids in one
  // call, whose answer says whether there was a sender to notify.
  void bounce(const engine::OutboundMessage& message, const std::vector<DsnRecipient>& failed,
              const std::vector<int64_t>& ids, bool expired) {
    DsnReport report;
    report.reportingHost = domain;
    report.remoteHost = config.smarthostHost;
    report.from = "MAILER-DAEMON@" + domain;
    report.to = message.senderAddress;
    report.messageId = "<" + randomHex(12) + ".dsn@" + domain + ">";
    report.boundary = "=_" + randomHex(12);
    report.now = nowSeconds();
    report.arrivalDate = message.queuedAt;
    report.expired = expired;
    report.recipients = failed;
    report.originalSubject = message::utf8FromTcl(message.subject);
    HeaderSink header;
    try {
      // Rendering starts over from the stored content; HeaderSink breaks it off after the header,
      // so the body of a large message is not rendered to its end.
      engine::renderOutbound(*po, message.contentId, header);
    } catch (const HeaderComplete&) {
    } catch (const engine::EngineError&) {
      // A damaged content: the notice goes without its header.
    }
    report.originalHeader = header.header_;
    const std::string bytes = writeDsn(report);
    engine::Spool spool(*po);
    spool.write(bytes.data(), bytes.size());
    const bool notified =
        engine::outboundFailed(*po, ids, message.senderId, spool.finish(), report.now);
    net::logLine(traceOf(message) + " " +
                 (notified ? "notice to <" + net::loggable(message.senderAddress, 256) + ">"
                           : std::string("no local sender to notify")));
  }

  // Sends transactions over connections to the smarthost: one connection
  // for as many as it takes, a new one after a session that ended early;
  // when a connection carries no transaction to its end, everything left
  // waits for its retry with that connection's failure.
  void send(std::vector<Transaction>& transactions) {
    size_t next = 0;
    // After a stop, transactions not yet begun are left as they are in the queue, with no attempt
    // recorded.
    while (next < transactions.size() && !stopping) {
      Reply failure = makeReply(451, "4.4.1", "The smarthost ended the session");
      const size_t completed = sendOver(transactions, next, failure);
      if (next < transactions.size() && completed == 0) {
        net::logLine("smarthost " + config.smarthostHost + ":" +
                     std::to_string(config.smarthostPort) + ": " +
                     net::loggable(failure.text(), 200));
        for (; next < transactions.size(); ++next) {
          std::vector<RecipientResult> results;
          for (const auto* recipient : transactions[next].recipients) {
            results.push_back(RecipientResult{recipient->address, Outcome::kTemporary, failure});
          }
          record(transactions[next], results, false);
        }
      }
    }
  }

  // One connection: the transactions from next on, until they are done,
  // the relay stops or the session ends; next moves past each one
  // recorded. Answers how many ended with the session still working; sets
  // failure when the session ended early.
  size_t sendOver(std::vector<Transaction>& transactions, size_t& next, Reply& failure) {
    // Needs next to be within the list, as the dialogue is built with that transaction. A failed
    // connect leaves next where it was, so send() records this transaction along with the rest.
    Link link(io, std::chrono::seconds(config.timeoutSeconds), stopping);
    try {
      link.connect(config.smarthostHost, config.smarthostPort);
    } catch (const LinkError& error) {
      failure = makeReply(451, "4.4.1", error.what());
      return 0;
    }
    const std::string serverName =
        config.tlsServerName.empty() ? config.smarthostHost : config.tlsServerName;
    ClientDialogue dialogue(clientConfig(), outgoing(transactions[next]));
    size_t completed = 0;
    bool first = true;
    while (next < transactions.size()) {
      if (!first) {
        // Checked between transactions, not within one: a message under way may still finish,
        // within the grace period of its link operations.
        if (stopping) break;
        dialogue.next(outgoing(transactions[next]));
      }
      first = false;
      std::string linkError;
      drive(dialogue, link, serverName, transactions[next], linkError);
      const bool over = dialogue.step() == ClientDialogue::Step::kDone;
      if (over) {
        for (const RecipientResult& result : dialogue.results()) {
          if (result.outcome == Outcome::kTemporary) {
            // The first temporary reply is passed on as the reason for transactions that get no
            // connection of their own; without one, the text set by send() stands.
            failure = result.reply;
            break;
          }
        }
        const std::string why = linkError.empty() ? dialogue.failure() : linkError;
        if (!why.empty()) net::logLine("smarthost: " + net::loggable(why, 200));
      }
      // Recorded before the next transaction starts, so outcomes already known are in the post
      // office if a later one fails.
      record(transactions[next], dialogue.results(), true);
      ++next;
      if (over) break;
      ++completed;
    }
    // A session still in order is ended through the dialogue, and whatever that yields is written
    // below. One that is already over is not asked to finish again.
    if (dialogue.step() == ClientDialogue::Step::kReady) dialogue.finish();
    try {
      link.write(dialogue.takeOutput());
    } catch (const LinkError&) {
      // Closing anyway.
    }
    link.close();
    return completed;
  }

  // Runs one transaction on the dialogue, until it is ready for the next
  // (Step::kReady) or the session is over (Step::kDone); a failed link
  // ends it as lost, with linkError saying why.
  void drive(ClientDialogue& dialogue, Link& link, const std::string& serverName,
             const Transaction& transaction, std::string& linkError) {
    try {
      for (;;) {
        link.write(dialogue.takeOutput());
        switch (dialogue.step()) {
          case ClientDialogue::Step::kDone:
          case ClientDialogue::Step::kReady:
            return;
          case ClientDialogue::Step::kStartTls:
            link.startTls(*tls, serverName);
            dialogue.tlsStarted();
            continue;
          case ClientDialogue::Step::kSendData: {
            DataSink sink(dialogue, link);
            try {
              engine::renderOutbound(*po, transaction.message->contentId, sink);
            } catch (const engine::EngineError& error) {
              // The message cannot be read: the link is dropped before its
              // end, so the smarthost takes nothing; it is tried again.
              throw LinkError(std::string("cannot read the message: ") + error.what());
            }
            // Before endData(), whose output is written at the top of the next turn: the rest of
            // the content has to leave ahead of the end of the message, and the sink goes away
            // with this block.
            sink.flush();
            dialogue.endData();
            continue;
          }
          case ClientDialogue::Step::kTalking: {
            const std::string bytes = link.readSome();
            if (bytes.empty()) throw LinkError("the smarthost closed the connection");
            dialogue.feed(bytes);
            continue;
          }
        }
      }
    } catch (const LinkError& error) {
      linkError = error.what();
      // Gives the dialogue its end, so that sendOver() can read results for this transaction as
      // after any other.
      dialogue.connectionLost();
    }
  }

  // Plans the due messages, settles recipients without an address, then sends. The vector due owns
  // what bad and transactions point to and must stay unchanged to the end of the run.
  RunSummary run() {
    summary = RunSummary();
    const int64_t now = nowSeconds();
    std::vector<engine::OutboundMessage> due = engine::dueOutbound(*po, now);
    if (due.empty()) return summary;
    std::vector<std::pair<const engine::OutboundMessage*, const engine::OutboundRecipient*>> bad;
    std::vector<Transaction> transactions = plan(due, bad);
    for (const auto& [message, recipient] : bad) {
      Transaction single{message, {recipient}};
      // A permanent outcome, so the recipient fails now and not after the retry time. The last
      // argument is false because the 553 is made here and the smarthost was not asked.
      record(single,
             {RecipientResult{recipient->queuedAs, Outcome::kPermanent,
                              makeReply(553, "5.1.3", "Not an Internet mail address")}},
             false);
    }
    for (const Transaction& transaction : transactions) {
      std::string to;
      for (const auto* recipient : transaction.recipients) {
        to += (to.empty() ? "" : ",") + net::loggable(recipient->address, 256);
      }
      net::logLine(traceOf(*transaction.message) + " from=<" +
                   net::loggable(transaction.message->senderAddress, 256) + "> to=" + to +
                   " size=" + std::to_string(transaction.message->size));
    }
    send(transactions);
    return summary;
  }
};

Relay::Relay(RelayConfig config) : impl_(std::make_unique<Impl>(std::move(config), stopping_)) {
  impl_->open();
}

Relay::~Relay() = default;

RunSummary Relay::runOnce() { return impl_->run(); }

// Runs the queue, then sleeps until something changes. The signal handler only sets the flag, and
// it runs only while the context does: inside Link::await() or in the wait loop below.
int Relay::runForever() {
  Impl& s = *impl_;
  s.signals.add(SIGTERM);
  s.signals.add(SIGINT);
  std::function<void(std::error_code, int)> onSignal = [&](std::error_code error, int) {
    if (error) return;
    stopping_ = true;
  };
  s.signals.async_wait(onSignal);
  int failures = 0;
  while (!stopping_) {
    engine::ChangeMark mark = s.po->changeMark();
    std::optional<int64_t> next;
    try {
      s.run();
      // Taken again after the run, so that the relay's own updates do not wake it. It must come
      // before the query for the next attempt: mail queued before the mark shows in next, and mail
      // queued after it no longer matches the mark.
      mark = s.po->changeMark();
      next = engine::nextOutboundAttempt(*s.po);
      failures = 0;
    } catch (const engine::EngineError& error) {
      // The post office is busy or failing: tried again in a while.
      net::logLine(std::string("post office: ") + error.what());
      // Waits 2, 4, 8, 16, 32 and then 60 seconds after successive failures. The inner min stops
      // the shift at 6 (64, cut to 60), so a long outage cannot overflow it; a run that succeeds
      // starts the count again.
      next = nowSeconds() + std::min(60, 1 << std::min(++failures, 6));
    }
    // Wait for news: mail queued (the change mark), a retry due, or a stop.
    while (!stopping_) {
      s.io.restart();
      // Serves as the sleep and also lets the signal handler run. The outstanding signal wait
      // keeps the context busy for the full 100 ms; once a signal has been handled there is no
      // work left and it returns at once.
      s.io.run_for(std::chrono::milliseconds(100));
      if (!s.po->changeMark().matches(mark)) break;
      if (next && nowSeconds() >= *next) break;
    }
  }
  net::logLine("stopped");
  return 0;
}

}  // namespace postrix::smtp
