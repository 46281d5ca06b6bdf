// Text at the edge between Tcl and standard mail.
//
// Tcl keeps strings in its own variant of UTF-8: NUL is the two bytes C0 80
// (so a string never holds a zero byte), and in Tcl 8.6 a character beyond
// the Basic Multilingual Plane is a UTF-16 surrogate pair, each half written
// as a three-byte sequence (ED A0-AF xx ED B0-BF xx, CESU-8). Standard mail
// wants standard UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace postrix::message {

// Answers text in standard UTF-8: C0 80 becomes NUL, a surrogate pair
// becomes the four-byte sequence of its character, standard four-byte
// sequences (Tcl 8.7 and 9) pass through. Anything else that is not UTF-8
// (a lone surrogate half, an overlong form, a stray continuation byte, a
// sequence cut short, a code point past U+10FFFF) becomes U+FFFD, one for
// each maximal ill-formed subpart, as Unicode recommends. Valid UTF-8 comes
// back unchanged.
std::string utf8FromTcl(std::string_view tclText);

// The other way, for text from standard mail handed to Tcl 8.6: NUL becomes
// C0 80 and a character beyond the Basic Multilingual Plane its surrogate
// pair (CESU-8); anything that is not UTF-8 becomes U+FFFD as above. What
// utf8FromTcl reads back is the UTF-8 given (when it is valid and has no
// surrogate halves).
std::string tclFromUtf8(std::string_view utf8);

}  // namespace postrix::message
