// The pieces under the dialogues: the command parser and its formatter,
// the DATA decoder and encoder, SASL's base64, and the reply reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/Base64.h"
#include "smtp/Command.h"
#include "smtp/DataStream.h"
#include "smtp/Reply.h"

namespace postrix::smtp {

using message::decodeBase64;
using message::encodeBase64;
namespace {

// Each line parses to a command whose formatted form is given (the
// client's spelling of it), or to the reply given.
TEST(CommandParser, ParsesCommandsOrAnswersTheirSyntaxError) {
  const struct {
    const char* line;
    const char* result;  // formatted command, or the reply's wire form without CRLF
  } cases[] = {
      {"ehlo client.example.net", "EHLO client.example.net"},
      {"EHLO [192.0.2.1]", "EHLO [192.0.2.1]"},
      {"EHLO", "501 5.5.4 Syntax: EHLO hostname"},
      {"LHLO mx extra words", "LHLO mx"},
      {"MAIL FROM:<>", "MAIL FROM:<>"},
      {"mail from: <j@example.net> size=10 BODY=8BITMIME",
       "MAIL FROM:<j@example.net> SIZE=10 BODY=8BITMIME"},
      {"MAIL FROM:<@relay.example,@b.example:j@example.net>", "MAIL FROM:<j@example.net>"},
      {"MAIL FROM:<\"john smith\"@example.net>", "MAIL FROM:<\"john smith\"@example.net>"},
      {"MAIL FROM:<\"a\\\"b\"@example.net>", "MAIL FROM:<\"a\\\"b\"@example.net>"},
      {"MAIL FROM:<j@[192.0.2.1]>", "MAIL FROM:<j@[192.0.2.1]>"},
      {"MAIL FROM:<j@[IPv6:2001:db8::1]>", "MAIL FROM:<j@[IPv6:2001:db8::1]>"},
      {"MAIL FROM:<jöe@exämple.net> SMTPUTF8", "MAIL FROM:<jöe@exämple.net> SMTPUTF8"},
      {"MAIL FROM:j@example.net", "501 5.5.4 Syntax: MAIL FROM:<address>"},
      {"MAIL TO:<j@example.net>", "501 5.5.4 Syntax: MAIL FROM:<address>"},
      {"MAIL FROM:<j@example.net", "501 5.1.7 Bad sender address syntax"},
      {"MAIL FROM:<j..k@example.net>", "501 5.1.7 Bad sender address syntax"},
      {"MAIL FROM:<j@-example.net>", "501 5.1.7 Bad sender address syntax"},
      {"MAIL FROM:<j@[300.1.1.1]>", "501 5.1.7 Bad sender address syntax"},
      {"MAIL FROM:<j@exa\xff"
       "mple.net> SMTPUTF8",
       "501 5.1.7 Bad sender address syntax"},
      {"MAIL FROM:<j@example.net>SIZE=1", "501 5.5.4 Syntax: MAIL FROM:<address> [parameters]"},
      {"MAIL FROM:<j@example.net> SIZE=", "501 5.5.4 Syntax: MAIL FROM:<address> [parameters]"},
      {"RCPT TO:<>", "501 5.1.3 Bad recipient address syntax"},
      {"RCPT TO:<postmaster>", "RCPT TO:<postmaster>"},
      {"RCPT TO:<alice@example.org>", "RCPT TO:<alice@example.org>"},
      {"DATA", "DATA"},
      {"DATA now", "501 5.5.4 Syntax: DATA"},
      {"BDAT 1000 last", "BDAT 1000 LAST"},
      {"BDAT 0", "BDAT 0"},
      {"BDAT -1", "501 5.5.4 Syntax: BDAT size [LAST]"},
      {"BDAT 99999999999999999999", "501 5.5.4 Syntax: BDAT size [LAST]"},
      {"BDAT 10 FIRST", "501 5.5.4 Syntax: BDAT size [LAST]"},
      {"AUTH plain AGCosOOtRXHhM2JgsP==", "AUTH PLAIN AGCosOOtRXHhM2JgsP=="},
      {"AUTH PLAIN =", "AUTH PLAIN ="},
      {"AUTH LOGIN", "AUTH LOGIN"},
      {"AUTH PLAIN abc", "501 5.5.2 Initial response is not base64"},
      {"AUTH", "501 5.5.4 Syntax: AUTH mechanism [initial-response]"},
      {"VRFY", "501 5.5.4 Syntax: VRFY string"},
      {"NOOP anything at all", "NOOP anything at all"},
      {"StartTLS", "STARTTLS"},
      {"QUIT", "QUIT"},
      {"", "500 5.5.1 Command unrecognized"},
      {"TURN", "500 5.5.1 Command unrecognized"},
      {"NOOP \x01", "500 5.5.2 Syntax error: control character in command"},
  };
  for (const auto& c : cases) {
    // The line is passed without its CRLF. A syntax error comes back as a Reply in the variant,
    // ready to be sent, and not as an exception.
    const auto parsed = parseCommand(c.line);
    std::string result;
    if (const Reply* reply = std::get_if<Reply>(&parsed)) {
      result = reply->wire();
      // Takes off the CRLF that wire() appends, so both branches compare with a plain line.
      result.resize(result.size() - 2);
    } else {
      result = formatCommand(std::get<Command>(parsed));
    }
    EXPECT_EQ(result, c.result) << c.line;
  }
  // A NUL inside a line is a control character too.
  EXPECT_EQ(std::get<Reply>(parseCommand(std::string_view("NOOP a\0b", 8))).code, 500);
}

// Bounds of RFC 5321 section 4.5.3.1: 64 bytes of local part, 255 of
// domain; and what the parser answers is what formatCommand writes back.
TEST(CommandParser, BoundsAddressesAndReadsBackWhatItFormats) {
  // The local part is exactly 64 bytes and the two long labels are 63 bytes each, the most a DNS
  // label may have. The whole domain is 63 + 1 + 63 + 8 = 135 bytes.
  const std::string local64(64, 'a');
  const std::string domain = std::string(63, 'b') + "." + std::string(63, 'c') + ".example";
  EXPECT_TRUE(
      std::holds_alternative<Command>(parseCommand("RCPT TO:<" + local64 + "@" + domain + ">")));
  // One more "a" makes 65 bytes of local part, which is refused.
  EXPECT_TRUE(std::holds_alternative<Reply>(parseCommand("RCPT TO:<a" + local64 + "@x.org>")));
  // A label of 64 bytes is refused although the domain as a whole is short.
  EXPECT_TRUE(
      std::holds_alternative<Reply>(parseCommand("RCPT TO:<a@" + std::string(64, 'b') + ".org>")));
  // These are forms that a careless formatter could lose: a parameter without a value, an escaped
  // backslash inside quotes, LAST, and "=", which stands for an initial response that is present
  // but empty.
  for (const char* line :
       {"MAIL FROM:<j@example.net> SIZE=10 SMTPUTF8 AUTH=<>", "RCPT TO:<\"q\\\\ted\"@x.org>",
        "BDAT 5 LAST", "AUTH PLAIN =", "EHLO [IPv6:::1]"}) {
    const auto first = parseCommand(line);
    ASSERT_TRUE(std::holds_alternative<Command>(first)) << line;
    // The second parse is compared as a Command and not as text, so the spelling may change but
    // the meaning may not.
    const auto again = parseCommand(formatCommand(std::get<Command>(first)));
    ASSERT_TRUE(std::holds_alternative<Command>(again)) << line;
    EXPECT_EQ(std::get<Command>(again), std::get<Command>(first)) << line;
  }
}

// Feeds the pieces to one decoder and returns the decoded message. The decoder belongs to the
// caller, who can look at its flags afterwards.
std::string decodeAll(const std::vector<std::string>& pieces, DataDecoder& decoder,
                      std::string& rest) {
  std::string out;
  for (const std::string& piece : pieces) {
    const size_t taken = decoder.decode(piece, out);
    // decode() returns how many bytes it took, which is fewer than given once the end of data is
    // found. What follows belongs to the next command and is gathered in order, including a piece
    // that arrives wholly after the end.
    if (taken < piece.size()) rest += piece.substr(taken);
  }
  return out;
}

// The end of DATA, transparency and the line checks, cut at every byte.
TEST(DataDecoder, FindsTheEndAndTakesDotsOffHoweverTheBytesAreCut) {
  // The first row ends at once because a message begins at the start of a line. In "a\r\n.\nb" the
  // dot is taken off, but a lone LF follows, so the message goes on and the line end counts as
  // bare. In the last row a space follows the dot, so the end is not found.
  const struct {
    const char* wire;
    const char* message;
    const char* rest;
    bool finished, bare;
  } cases[] = {
      {".\r\n", "", "", true, false},
      {"a\r\n.\r\nNOOP\r\n", "a\r\n", "NOOP\r\n", true, false},
      {"..\r\n...x\r\n.\r\n", ".\r\n..x\r\n", "", true, false},
      {"a.\r\n.b\r\n.\r\n", "a.\r\nb\r\n", "", true, false},
      {"a\n.\nb\r\n.\r\n", "a\n.\nb\r\n", "", true, true},
      {"a\r\n.\nb\r\n.\r\n", "a\r\n\nb\r\n", "", true, true},
      {"a\r.\rb\r\n.\r\n", "a\r.\rb\r\n", "", true, true},
      {"a\r\n.\rb\r\n.\r\n", "a\r\n\rb\r\n", "", true, true},
      {"a\r\n. \r\n", "a\r\n \r\n", "", false, false},
  };
  for (const auto& c : cases) {
    const std::string wire = c.wire;
    // Tries each split into two pieces, including an empty first or last one. That puts the cut
    // between CR and LF and between a dot and its line end, where the decoder must carry its state
    // over.
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
      DataDecoder decoder(true, 0);
      std::string rest;
      const std::string out = decodeAll({wire.substr(0, cut), wire.substr(cut)}, decoder, rest);
      EXPECT_EQ(out, c.message) << c.wire << " cut at " << cut;
      EXPECT_EQ(rest, c.rest) << c.wire << " cut at " << cut;
      EXPECT_EQ(decoder.finished(), c.finished) << c.wire;
      EXPECT_EQ(decoder.bareLineEnd(), c.bare) << c.wire;
    }
  }
  // The bound counts the bytes before CRLF: five pass and six do not. Both lines go through the
  // same decoder, so the first check also shows that the flag was not set too early.
  DataDecoder bounded(true, 5);
  std::string out;
  bounded.decode("12345\r\n", out);
  EXPECT_FALSE(bounded.lineTooLong());
  bounded.decode("123456\r\n", out);
  EXPECT_TRUE(bounded.lineTooLong());
}

// What the encoder writes the decoder reads back exactly, for messages
// with dots, an open last line, and lone line ends made CRLF.
TEST(DataEncoder, WritesWhatTheDecoderReadsBack) {
  // An empty message stays empty, with no line added. An open last line is closed, and a CR at the
  // very end becomes a full CRLF. A lone dot comes back as a line of its own and is not taken for
  // the end.
  const struct {
    const char* message;
    const char* decoded;
  } cases[] = {
      {"", ""},
      {".", ".\r\n"},
      {"a\r\n.\r\n..\r\nb", "a\r\n.\r\n..\r\nb\r\n"},
      {"lone\nlf\rcr\r\n", "lone\r\nlf\r\ncr\r\n"},
      {"ends with cr\r", "ends with cr\r\n"},
  };
  for (const auto& c : cases) {
    const std::string message = c.message;
    // A cut between CR and LF must give one line end, not two. The encoder therefore cannot settle
    // a CR at the end of a piece until it sees what follows, or until finish().
    for (size_t cut = 0; cut <= message.size(); ++cut) {
      DataEncoder encoder;
      std::string wire;
      encoder.encode(message.substr(0, cut), wire);
      encoder.encode(message.substr(cut), wire);
      encoder.finish(wire);
      DataDecoder decoder(true, 0);
      std::string out;
      // Taking the whole wire text shows that the end marker is the last thing written and occurs
      // nowhere earlier.
      EXPECT_EQ(decoder.decode(wire, out), wire.size()) << c.message;
      EXPECT_TRUE(decoder.finished()) << c.message;
      EXPECT_FALSE(decoder.bareLineEnd()) << c.message;
      EXPECT_EQ(out, c.decoded) << c.message << " cut at " << cut;
    }
  }
}

// One to four input bytes cover both lengths of padding and the case without any.
TEST(Base64, EncodesAndDecodesSaslResponses) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.bytes), c.text);
    EXPECT_EQ(decodeBase64(c.text), std::optional<std::string>(c.bytes));
  }
  // The length is passed because the bytes contain NULs, at which a plain C string would stop: 1 +
  // 5 + 1 + 6 = 13.
  EXPECT_EQ(encodeBase64(std::string("\0alice\0secret", 13)), "AGCosOOtRXHhM2JgsP==");
  // Decoding is strict: padding that is missing, incomplete or in the wrong place is refused, and
  // so are line ends and spaces inside the text.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg=a", "Zm9v\r\n", "Zm 9", "=Zm9"}) {
    EXPECT_EQ(decodeBase64(bad), std::nullopt) << bad;
  }
}

TEST(ReplyReader, ReadsMultiLineRepliesAndStopsAtWhatIsNoReply) {
  ReplyReader reader;
  const std::string wire =
      "220 mx.example.net ESMTP\r\n250-mx.example.net\r\n250-SIZE 1000\r\n250 PIPELINING\r\n"
      "550 5.1.1 <a@x.org> unknown\r\n";
  // Fed one byte at a time, so lines and the CRLF itself arrive in parts. All three replies are
  // complete before the first next(), which shows that they queue up.
  for (const char c : wire) reader.feed(std::string_view(&c, 1));
  auto greeting = reader.next();
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->code, 220);
  // The banner has no enhanced code after 220, and the field stays empty rather than taking in the
  // host name.
  EXPECT_EQ(greeting->enhanced, "");
  auto ehlo = reader.next();
  ASSERT_TRUE(ehlo);
  // The three lines form one reply. The code and the separator are removed from each of them.
  EXPECT_EQ(ehlo->lines, (std::vector<std::string>{"mx.example.net", "SIZE 1000", "PIPELINING"}));
  auto refusal = reader.next();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->enhanced, "5.1.1");
  // The enhanced code is split out but also stays in the text, and wire() must still write it only
  // once.
  EXPECT_EQ(refusal->text(), "5.1.1 <a@x.org> unknown");
  EXPECT_EQ(refusal->wire(), "550 5.1.1 <a@x.org> unknown\r\n");
  EXPECT_FALSE(reader.next());
  // No reply and no error together mean that more bytes are needed; a broken stream would set the
  // error.
  EXPECT_EQ(reader.error(), "");

  // In turn: no code at all, a code that changes within one reply, a fourth digit where a space or
  // hyphen belongs, and a code below the valid range.
  for (const char* bad : {"hello\r\n", "250-a\r\n251 b\r\n", "2500 x\r\n", "099 x\r\n"}) {
    ReplyReader broken;
    broken.feed(bad);
    EXPECT_NE(broken.error(), "") << bad;
  }
  ReplyReader endless;
  // There is no line end in these bytes. The error has to come from the length alone, or a peer
  // that never ends its line would make the buffer grow without bound.
  endless.feed(std::string(ReplyReader::kMaxReplyLine + 1, '2'));
  EXPECT_NE(endless.error(), "");
}

}  // namespace
}  // namespace postrix::smtp
