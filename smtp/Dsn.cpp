// Delivery status notifications (RFC 3464, RFC 3462's multipart/report,
// RFC 3463's status codes).
#include "smtp/Dsn.h"

#include <ctime>

#include "message/HeaderText.h"

namespace postrix::smtp {
namespace {

bool isStatus(std::string_view text) {
  // class "." subject "." detail, each 1 to 3 digits, class 2, 4 or 5.
  if (text.size() < 5 || (text[0] != '2' && text[0] != '4' && text[0] != '5') || text[1] != '.') {
    return false;
  }
  int dots = 0;
  size_t run = 0;
  // Starts past the class and its dot, so dots counts only the one between subject and detail:
  // "5.1.1" passes, and "5.1.1234" stops at its fourth digit.
  for (size_t i = 2; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (run == 0 || ++dots > 1) return false;
      run = 0;
    } else if (text[i] >= '0' && text[i] <= '9') {
      if (++run > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 1 && run > 0;
}

// Text of a reply or fault for a header field: printable ASCII on one line.
std::string fieldText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += (byte >= 0x20 && byte < 0x7f) ? c : '?';
  }
  return out;
}

// The header as the text/rfc822-headers part carries it: CRLF line ends,
// no bare CR or LF.
std::string crlfLines(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // The LF of a CRLF pair is skipped, or the pair would come out as two line ends.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  return out;
}

}  // namespace

// The enhanced code counts only when its class agrees with the reply code: 550 with "5.1.1" gives
// "5.1.1", but 450 with "5.1.1" gives "4.0.0".
std::string dsnStatus(const Reply& reply) {
  if (isStatus(reply.enhanced) && reply.enhanced[0] == '0' + reply.code / 100) {
    return reply.enhanced;
  }
  return reply.code >= 500 ? "5.0.0" : "4.0.0";
}

std::string rfc5322Date(int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[64];
  // Either call can fail, gmtime_r on a year that does not fit and strftime by returning 0, after
  // which text has no usable content; the epoch date keeps the field well formed.
  if (!gmtime_r(&time, &parts) ||
      !std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &parts)) {
    return "Thu, 01 Jan 1970 00:00:00 +0000";
  }
  return text;
}

std::string writeDsn(const DsnReport& report) {
  // A std::string and not a literal, so that adding it to the literals below compiles.
  const std::string crlf = "\r\n";
  std::string out;
  out += "From: Mail Delivery System <" + report.from + ">" + crlf;
  out += "To: <" + report.to + ">" + crlf;
  std::string subject = "Undelivered Mail Returned to Sender";
  if (!report.originalSubject.empty()) subject += ": " + report.originalSubject;
  out += "Subject: " + message::encodeHeaderText(subject) + crlf;
  out += "Date: " + rfc5322Date(report.now) + crlf;
  out += "Message-ID: " + report.messageId + crlf;
  out += "Auto-Submitted: auto-replied" + crlf;
  out += "MIME-Version: 1.0" + crlf;
  out += "Content-Type: multipart/report; report-type=delivery-status;" + crlf;
  out += "\tboundary=\"" + report.boundary + "\"" + crlf;
  // This blank line ends the message header; the line after it is the preamble, which MIME readers
  // skip.
  out += crlf;
  out += "This is a MIME-encapsulated message." + crlf + crlf;

  // For people.
  out += "--" + report.boundary + crlf;
  out += "Content-Type: text/plain; charset=us-ascii" + crlf;
  out += "Content-Description: Notification" + crlf + crlf;
  out += "This is the mail system at " + report.reportingHost + "." + crlf + crlf;
  if (report.expired) {
    out += "Your message could not be delivered to the recipients below, and the" + crlf;
    out += "mail system has given up trying to deliver it." + crlf + crlf;
  } else {
    out += "Your message could not be delivered to the recipients below." + crlf + crlf;
  }
  for (const DsnRecipient& recipient : report.recipients) {
    out += "<" + fieldText(recipient.address) + ">: " + fieldText(recipient.reply.text()) + crlf;
  }
  out += crlf;

  // For programs.
  out += "--" + report.boundary + crlf;
  out += "Content-Type: message/delivery-status" + crlf;
  out += "Content-Description: Delivery report" + crlf + crlf;
  out += "Reporting-MTA: dns; " + report.reportingHost + crlf;
  out += "Arrival-Date: " + rfc5322Date(report.arrivalDate) + crlf;
  for (const DsnRecipient& recipient : report.recipients) {
    // The blank line parts each recipient's fields from the per-message group or from the
    // recipient before.
    out += crlf;
    out += "Final-Recipient: rfc822; " + fieldText(recipient.address) + crlf;
    out += "Action: failed" + crlf;
    // A temporary failure given up on after the retry time is "delivery
    // time expired" (RFC 3463 4.4.7).
    std::string status = dsnStatus(recipient.reply);
    // Decided by the status class alone, not by report.expired: 451 with "4.3.0" is written as
    // 4.4.7, while 550 with "5.1.1" keeps its status.
    if (status[0] != '5') status = "4.4.7";
    out += "Status: " + status + crlf;
    if (recipient.fromRemote) {
      out += "Remote-MTA: dns; " + fieldText(report.remoteHost) + crlf;
      // text() gives the enhanced code and only the last line of the reply, so the field reads,
      // for instance, "smtp; 550 5.1.1 No such user".
      out += "Diagnostic-Code: smtp; " + std::to_string(recipient.reply.code) + " " +
             fieldText(recipient.reply.text()) + crlf;
    }
    out += "Last-Attempt-Date: " + rfc5322Date(report.now) + crlf;
  }
  out += crlf;

  // The message it was about.
  out += "--" + report.boundary + crlf;
  out += "Content-Type: text/rfc822-headers" + crlf;
  out += "Content-Description: Undelivered Message Headers" + crlf + crlf;
  out += crlfLines(report.originalHeader);
  // The output of crlfLines() ends in CRLF or is empty, so this CRLF is the one that belongs to
  // the boundary line after it.
  out += crlf;
  out += "--" + report.boundary + "--" + crlf;
  return out;
}

}  // namespace postrix::smtp
