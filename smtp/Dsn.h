// Delivery status notifications (RFC 3464): the multipart/report message
// that tells a sender which recipients of a message could not be reached
// and why, written by the relay into the sender's inbox.
//
//   multipart/report; report-type=delivery-status
//     text/plain                 what happened, for people
//     message/delivery-status    per message and per recipient fields
//     text/rfc822-headers        the header of the message that failed
//
// Pure: the caller gives every fact (times, names, the original's header).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/Reply.h"

namespace postrix::smtp {

struct DsnRecipient {
  std::string address;      // the final recipient, local@domain (or as queued)
  Reply reply;              // the reply that decided it (or one standing for the fault)
  bool fromRemote = false;  // the reply came from the smarthost (Remote-MTA, Diagnostic-Code)
};

struct DsnReport {
  std::string reportingHost;  // this post office's mail domain
  std::string remoteHost;     // the smarthost, for Remote-MTA
  std::string from;           // the notice's From address (MAILER-DAEMON@domain)
  std::string to;             // the sender's address
  std::string messageId;      // the notice's own Message-ID, with angle brackets
  std::string boundary;       // a boundary no line of the header holds
  int64_t now = 0;            // seconds since 1970-01-01 UTC
  int64_t arrivalDate = 0;    // when the message was first queued
  bool expired = false;       // given up after trying for the retry time
  std::vector<DsnRecipient> recipients;
  std::string originalSubject;  // UTF-8
  std::string originalHeader;   // the failed message's header, cut short by the caller
};

// The notice's bytes, CRLF line ends.
std::string writeDsn(const DsnReport& report);

// The RFC 3463 status a reply stands for: its enhanced code, else one
// made of its class ("5.0.0", "4.0.0").
std::string dsnStatus(const Reply& reply);

// An RFC 5322 date ("Fri, 25 Dec 2026 09:38:14 +0000") of seconds since
// 1970-01-01, in UTC.
std::string rfc5322Date(int64_t seconds);

}  // namespace postrix::smtp
