// The message half of the server dialogue: DATA (RFC 5321 section
// 4.1.1.4) and BDAT (RFC 3030) streamed to the owner's sink, the replies at
// the end of a message (one per recipient for LMTP, RFC 2033 section 4.2),
// and the Received line (RFC 5321 section 4.4).
#include <cstdio>
#include <ctime>

#include "smtp/Server.h"

namespace postrix::smtp {
namespace {

// RFC 5322 date-time, in UTC, with English names whatever the locale.
std::string mailDate(std::time_t when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

// A name for the Received line: a client's HELO is shown as given, with
// any byte that could end a comment or a clause replaced.
std::string traceWord(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c == '(' || c == ')' || c == ';' || c == '\\' || c == '"') c = '_';
  }
  return out;
}

std::string addressLiteral(const std::string& address) {
  if (address.find(':') != std::string::npos) return "[IPv6:" + address + "]";
  return "[" + address + "]";
}

}  // namespace

bool ServerDialogue::openMessage() {
  transaction_.received = receivedLine();
  try {
    sink_ = owner_.startMessage(transaction_);
    if (!sink_) throw Refusal(Verdict::kTemporaryFailure);
  } catch (const Refusal& refusal) {
    verdictReply(refusal.verdict(), "", true);
    abortTransaction();
    return false;
  } catch (...) {
    verdictReply(Verdict::kTemporaryFailure, "", true);
    abortTransaction();
    return false;
  }
  pending_.clear();
  // Room for one chunk and the few bytes a decoder holds back (sinkRoom),
  // made once: the buffer never doubles past it.
  pending_.reserve(limits_.sinkChunk + 16);
  messageBytes_ = 0;
  tooBig_ = false;
  sinkFailure_.reset();
  return true;
}

// RFC 5321 section 4.1.1.4: 354, then the message up to CRLF "." CRLF.
void ServerDialogue::data() {
  if (!inTransaction_) {
    error(makeReply(503, "5.5.1", "Need MAIL command"));
    return;
  }
  if (chunking_) {
    error(makeReply(503, "5.5.1", "DATA not allowed after BDAT"));
    return;
  }
  if (transaction_.recipients.empty()) {
    error(makeReply(554, "5.5.1", "No valid recipients"));
    return;
  }
  if (!openMessage()) return;
  decoder_.emplace(true, limits_.maxDataLine);
  phase_ = Phase::kData;
  reply(354, "", "End data with <CR><LF>.<CR><LF>");
}

// Decoded bytes go to the sink in chunks, while nothing has failed and the
// message is within its size; after a failure they are read and dropped.
void ServerDialogue::passToSink(bool all) {
  if (pending_.empty() || (!all && pending_.size() < limits_.sinkChunk)) return;
  if (tooBig_ || sinkFailure_ || decoder_->bareLineEnd() || decoder_->lineTooLong()) {
    pending_.clear();
    return;
  }
  try {
    for (size_t at = 0; at < pending_.size(); at += limits_.sinkChunk) {
      sink_->write(std::string_view(pending_).substr(at, limits_.sinkChunk));
    }
  } catch (const Refusal& refusal) {
    sinkFailure_ = refusal.verdict();
  } catch (...) {
    sinkFailure_ = Verdict::kTemporaryFailure;
  }
  pending_.clear();
}

// What is taken at a time is what fills the sink's chunk, so the decoded
// bytes held never grow past one chunk however much a read brought.
std::string_view ServerDialogue::sinkRoom(std::string_view bytes) const {
  const size_t room = pending_.size() < limits_.sinkChunk ? limits_.sinkChunk - pending_.size() : 1;
  return bytes.substr(0, room);
}

size_t ServerDialogue::feedData(std::string_view bytes) {
  bytes = sinkRoom(bytes);
  const size_t before = pending_.size();
  const size_t taken = decoder_->decode(bytes, pending_);
  messageBytes_ += pending_.size() - before;
  if (messageBytes_ > limits_.maxMessage) tooBig_ = true;
  passToSink(decoder_->finished());
  if (decoder_->finished()) finishMessage();
  return taken;
}

// RFC 3030: BDAT size [LAST], the chunk's bytes taken as they are. A
// chunk with no transaction to go to is read and dropped, then refused.
void ServerDialogue::chunk(const Command& command) {
  chunkLeft_ = command.chunkSize;
  chunkSize_ = command.chunkSize;
  chunkLast_ = command.last;
  chunkDiscard_ = true;
  chunkRefusal_.reset();
  if (!greeted_ || !extended_) {
    chunkRefusal_ = makeReply(503, "5.5.1",
                              protocol_ == Protocol::kLmtp ? "Send LHLO first" : "Send EHLO first");
  } else if (!inTransaction_) {
    chunkRefusal_ = makeReply(503, "5.5.1", "Need MAIL command");
  } else if (transaction_.recipients.empty()) {
    chunkRefusal_ = makeReply(554, "5.5.1", "No valid recipients");
  } else if (!chunking_) {
    if (!openMessage()) {
      // Refused already; the chunk's bytes are still to be read.
      chunkRefusal_ = Reply();
    } else {
      chunking_ = true;
      decoder_.emplace(false, limits_.maxDataLine);
      chunkDiscard_ = false;
    }
  } else {
    chunkDiscard_ = false;
  }
  phase_ = Phase::kBdat;
  if (chunkLeft_ == 0) feedChunk({});
}

size_t ServerDialogue::feedChunk(std::string_view bytes) {
  const size_t taken = static_cast<size_t>(
      std::min<uint64_t>(chunkLeft_, chunkDiscard_ ? bytes.size() : sinkRoom(bytes).size()));
  chunkLeft_ -= taken;
  if (!chunkDiscard_) {
    const size_t before = pending_.size();
    decoder_->decode(bytes.substr(0, taken), pending_);
    messageBytes_ += pending_.size() - before;
    if (messageBytes_ > limits_.maxMessage) tooBig_ = true;
    passToSink(false);
  }
  if (chunkLeft_ > 0) return taken;
  phase_ = Phase::kCommand;
  if (chunkDiscard_) {
    if (chunkRefusal_ && chunkRefusal_->code != 0) error(*chunkRefusal_);
    return taken;
  }
  if (chunkLast_) {
    passToSink(true);
    finishMessage();
    return taken;
  }
  // A failure is answered at the chunk it happens in, and ends the
  // transaction (RFC 3030 section 2).
  if (tooBig_ || sinkFailure_ || decoder_->bareLineEnd() || decoder_->lineTooLong()) {
    finishMessage();
    return taken;
  }
  reply(250, "2.0.0", std::to_string(chunkSize_) + " octets received");
  return taken;
}

// The end of a message: one reply, or for LMTP one per recipient (RFC 2033
// section 4.2), each 250 only once the owner has stored it.
void ServerDialogue::finishMessage() {
  phase_ = Phase::kCommand;
  std::optional<Reply> refusal;
  if (tooBig_) {
    refusal = makeReply(552, "5.3.4", "Message size exceeds fixed maximum message size");
  } else if (decoder_->bareLineEnd() || (chunking_ && decoder_->midLine())) {
    refusal = makeReply(550, "5.6.0", "Message refused: lines must end with CRLF");
  } else if (decoder_->lineTooLong()) {
    refusal = makeReply(
        550, "5.6.0",
        "Message refused: a line longer than " + std::to_string(limits_.maxDataLine) + " bytes");
  }
  std::vector<Verdict> verdicts;
  if (!refusal && !sinkFailure_) {
    if (sink_->commitsLater()) {
      phase_ = Phase::kCommitting;
      return;
    }
    try {
      verdicts = sink_->commit();
    } catch (const Refusal& failure) {
      sinkFailure_ = failure.verdict();
    } catch (...) {
      sinkFailure_ = Verdict::kTemporaryFailure;
    }
  }
  answerMessage(refusal, verdicts);
}

void ServerDialogue::committed(const std::vector<Verdict>& verdicts) {
  if (phase_ != Phase::kCommitting) return;
  phase_ = Phase::kCommand;
  answerMessage(std::nullopt, verdicts);
  const std::string held = std::move(held_);
  held_.clear();
  feed(held);
}

void ServerDialogue::answerMessage(const std::optional<Reply>& refusal,
                                   const std::vector<Verdict>& verdicts) {
  const std::vector<std::string>& recipients = transaction_.recipients;
  const size_t replies = protocol_ == Protocol::kLmtp ? recipients.size() : 1;
  for (size_t i = 0; i < replies; ++i) {
    const std::string address = protocol_ == Protocol::kLmtp ? recipients[i] : "";
    if (refusal) {
      Reply each = *refusal;
      if (!address.empty()) each.lines.back() = "<" + address + "> " + each.lines.back();
      reply(each);
    } else if (sinkFailure_) {
      verdictReply(*sinkFailure_, address, true);
    } else {
      verdictReply(i < verdicts.size() ? verdicts[i] : Verdict::kTemporaryFailure, address, true);
    }
  }
  abortTransaction();
}

// RFC 5321 section 4.4, with the protocol names of RFC 3848 and RFC 6531:
// from the client's name (its DNS name and address), by this host, with
// the protocol, the trace id, the recipient when there is only one, and
// the time.
std::string ServerDialogue::receivedLine() const {
  std::string from = traceWord(helo_);
  std::string info;
  if (!link_.peerName.empty() && isDomainOrLiteral(link_.peerName)) info = link_.peerName;
  if (!link_.peerAddress.empty()) {
    if (!info.empty()) info += ' ';
    info += addressLiteral(link_.peerAddress);
  }
  if (!info.empty()) from += " (" + info + ")";
  std::string with;
  if (protocol_ == Protocol::kLmtp) {
    with = transaction_.smtputf8 ? "UTF8LMTP" : "LMTP";
  } else if (!extended_) {
    with = "SMTP";
  } else {
    with = transaction_.smtputf8 ? "UTF8SMTP" : "ESMTP";
  }
  if (extended_ || protocol_ == Protocol::kLmtp) {
    if (link_.secure) with += 'S';
    if (!user_.empty()) with += 'A';
  }
  std::string received = "Received: from " + from + "\r\n\tby " + link_.hostname +
                         " (Postrix) with " + with + " id " + transaction_.traceId;
  if (transaction_.recipients.size() == 1) {
    received += "\r\n\tfor <" + transaction_.recipients[0] + ">";
  }
  received += "; " + mailDate(owner_.now()) + "\r\n";
  return received;
}

}  // namespace postrix::smtp
