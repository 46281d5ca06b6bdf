// Internet mail addresses: the rules of RFC 5322 for an address in its dot-atom form (local@domain)
// and RFC 5321's limits, the local part a name gives, and the key by which
// addresses are compared. Pure functions of their arguments (the host's name
// aside), knowing nothing of the post office that keeps the addresses.
//
//   deriveLocalPart("Jane Smith")       -> "jane.smith"
//   deriveLocalPart("Jane Smith", 2)    -> "jane.smith2"   (the second candidate)
//   deriveLocalPart("Åsa Öberg")        -> "asa.oberg"     (transliterated)
//   deriveLocalPart("***")              -> "user1"         (nothing left)
//   isValidAddress("jane.smith@example.org") -> true
//   addressKey("Jane.Smith@Example.ORG")      -> "jane.smith@example.org"
//
// Only the dot-atom form is taken: a quoted local part ("john smith"@x) and
// a domain literal (x@[192.0.2.1]) are refused, since no address this
// project makes or keeps has either.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace postrix::message {

// RFC 5321 4.5.3.1: the longest local part, domain and whole address
// (a path of 256 octets less its angle brackets).
inline constexpr size_t kMaxLocalPartBytes = 64;
inline constexpr size_t kMaxDomainBytes = 253;
inline constexpr size_t kMaxLabelBytes = 63;
inline constexpr size_t kMaxAddressBytes = 254;

// The word a local part falls back on when a name leaves nothing.
inline constexpr std::string_view kFallbackLocalPart = "user";

// The attempt-th candidate local part for something named name (attempt 1,
// 2, ...): always a valid local part (isValidLocalPart), in lower case.
//
// The name is transliterated to ASCII first where it holds other characters
// (ICU's "Any-Latin; Latin-ASCII": "Åsa" gives "Asa", "Jürgen Groß" "Jurgen
// Gross", "Владимир" "Vladimir"), and what still is no ASCII is dropped;
// bytes that are not well-formed UTF-8 are dropped too. Then ASCII letters
// go to lower case, blanks (space, tab) become dots, every character that
// RFC 5322's dot-atom does not allow (atext and the dot) is dropped, runs of
// dots become one, and dots at the ends go. What is longer than
// kMaxLocalPartBytes is cut to it (and any dot left at the cut's end goes).
//
// Attempt 1 is that local part; attempt n > 1 adds n to it ("j.smith2"),
// cutting the base where the number would not fit. When nothing is left,
// attempt n is kFallbackLocalPart followed by n ("user1", "user2", ...).
// Attempts below 1 count as 1.
std::string deriveLocalPart(std::string_view name, int attempt = 1);

// Whether text is a local part of dot-atom form: atoms of atext ("a-z",
// "A-Z", "0-9" and !#$%&'*+-/=?^_`{|}~) joined by single dots, at most
// kMaxLocalPartBytes octets.
bool isValidLocalPart(std::string_view text);

// Whether text is a domain name as RFC 5321 takes one (RFC 1035 labels as
// RFC 1123 relaxed them): labels of 1 to 63 letters, digits and hyphens, no
// hyphen at either end of a label, joined by single dots, at most
// kMaxDomainBytes octets, with no dot at the end. A name of one label
// ("mailhost") is valid; a last label of digits alone is not, so that an
// IPv4 address is never taken for a domain (RFC 1123 2.1).
bool isValidDomain(std::string_view text);

// An address (local@domain) split at its last "@".
struct AddressParts {
  std::string localPart;
  std::string domain;
};

// The parts of address when it is a valid address (local@domain): a valid local part, an
// "@", a valid domain, at most kMaxAddressBytes octets in all; else nullopt.
std::optional<AddressParts> splitAddress(std::string_view address);
bool isValidAddress(std::string_view address);

// The key by which two addresses (or two local parts, or two domains) are
// the same: text with its ASCII letters in lower case. Local parts are
// compared without regard to case, as every common mail system does, though
// RFC 5321 lets a host tell them apart; domains always are (RFC 1035).
std::string addressKey(std::string_view text);

// The host's name as gethostname gives it, in lower case; empty when it
// cannot be had. It need not be a valid domain (check with isValidDomain).
std::string hostName();

}  // namespace postrix::message
