// dateText and paddedDigits: the date texts of the message scan.
#include "mail/DateText.h"

#include <cstring>

namespace postrix {

namespace {

const char* const monthNames[13] = {"???", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void paddedDigits(uint16_t value, char* destination, int digits) {
  unsigned rest = value;
  for (int i = digits - 1; i >= 0; --i) {
    destination[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  destination[digits] = '\0';
}

void dateText(const MessageDate& date, char* destination) {
  destination[0] = '\0';
  if (date.word1 == kNoDate) return;
  const uint16_t year = static_cast<uint16_t>(date.word1 >> 16);
  const unsigned month = (date.word1 >> 8) & 0xFFu;
  const uint16_t day = date.word1 & 0xFFu;
  const uint16_t hour = (date.word2 >> 24) & 0xFFu;
  const uint16_t minute = (date.word2 >> 16) & 0xFFu;
  const uint16_t second = (date.word2 >> 8) & 0xFFu;

  // "dd Mon yyyy hh:mm:ss": every field has a fixed place.
  char* p = destination;
  paddedDigits(day, p, 2);
  p[2] = ' ';
  std::memcpy(p + 3, monthNames[month < 13 ? month : 0], 3);
  p[6] = ' ';
  paddedDigits(year, p + 7, 4);
  p[11] = ' ';
  paddedDigits(hour, p + 12, 2);
  p[14] = ':';
  paddedDigits(minute, p + 15, 2);
  p[17] = ':';
  paddedDigits(second, p + 18, 2);
}

}  // namespace postrix
