// Rendering of a message date as the text prx_MsgScan lists, such as
// "05 Mar 2024 14:07:09".
#pragma once

#include <cstdint>

#include "service/Records.h"

namespace postrix {

// Bytes a date text needs with its terminator: 20 characters and a NUL.
constexpr int kDateTextSize = 21;

// Writes the text of date into destination (at least kDateTextSize bytes):
// day, month abbreviation, year, hour:minute:second, every number of fixed
// width; the empty text for a message without a date. Month 0, and the
// numbers 13 and up that no month has, show as "???".
void dateText(const MessageDate& date, char* destination);

// Writes exactly digits decimal digits of value and a terminator into
// destination (at least digits + 1 bytes): leading zeros where value is
// shorter, only the lowest digits where it is longer.
void paddedDigits(uint16_t value, char* destination, int digits);

}  // namespace postrix
