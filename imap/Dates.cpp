// RFC 3501's dates: date-time (APPEND, INTERNALDATE) and the day of SEARCH.
#include <chrono>
#include <cstdio>

#include "imap/Command.h"

namespace postrix::imap {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly count digits and fails if the text is too short or holds another byte. On failure
// value may hold a partial number, so callers use it only after true.
bool digitsAt(std::string_view text, size_t pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Returns 1 to 12, or 0 for no match. Setting bit 0x20 on both sides folds letter case, so "JUL"
// and "jul" both give 7.
int monthAt(std::string_view text, size_t pos) {
  if (pos + 3 > text.size()) return 0;
  for (int m = 0; m < 12; ++m) {
    bool same = true;
    for (int i = 0; i < 3; ++i) {
      if ((text[pos + i] | 0x20) != (kMonths[m][i] | 0x20)) same = false;
    }
    if (same) return m + 1;
  }
  return 0;
}

// Days since 1970-01-01 of a date, none for an impossible one.
std::optional<int64_t> daysOf(int year, int month, int day) {
  using namespace std::chrono;
  // The constructor accepts impossible dates such as 30 February; ok() below rejects them, and
  // must do so before the conversion to days.
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || year < 1900) return std::nullopt;
  return sys_days(date).time_since_epoch().count();
}

// date-day "-" date-month "-" date-year from pos; the day is one or two
// digits, or (fixed, date-time's form) a space and one digit.
std::optional<int64_t> dateAt(std::string_view text, size_t& pos, bool fixed) {
  int day = 0;
  if (fixed && pos < text.size() && text[pos] == ' ') {  // date-day-fixed
    if (!digitsAt(text, pos + 1, 1, day)) return std::nullopt;
    pos += 2;
  } else if (digitsAt(text, pos, 2, day)) {
    // Two digits are tried before one, or "17-Jul" would stop after the 1 and miss its "-".
    // digitsAt() resets day, so the failed attempt leaves no trace.
    pos += 2;
  } else if (digitsAt(text, pos, 1, day)) {  // clients write "7-Jul-..." too
    pos += 1;
  } else {
    return std::nullopt;
  }
  if (pos >= text.size() || text[pos] != '-') return std::nullopt;
  const int month = monthAt(text, pos + 1);
  if (month == 0) return std::nullopt;
  // Steps over the "-" and three letters of the month; the 5 below covers the next "-" and four
  // digits of the year. On success pos is just past the date, where the callers continue.
  pos += 4;
  int year = 0;
  if (pos >= text.size() || text[pos] != '-' || !digitsAt(text, pos + 1, 4, year)) {
    return std::nullopt;
  }
  pos += 5;
  return daysOf(year, month, day);
}

}  // namespace

// The size test comes first, so the fixed offsets after it stay inside the text. In "17-Jul-1996
// 02:44:25 -0700" the date ends at 11 and the length is 26, which is 11 + 15.
std::optional<message::MailDate> parseDateTime(std::string_view text) {
  size_t pos = 0;
  const std::optional<int64_t> days = dateAt(text, pos, true);
  // SP time SP zone: "hh:mm:ss +hhmm"
  if (!days || text.size() != pos + 15 || text[pos] != ' ' || text[pos + 3] != ':' ||
      text[pos + 6] != ':' || text[pos + 9] != ' ' ||
      (text[pos + 10] != '+' && text[pos + 10] != '-')) {
    return std::nullopt;
  }
  int hour, minute, second, zoneHours, zoneMinutes;
  if (!digitsAt(text, pos + 1, 2, hour) || !digitsAt(text, pos + 4, 2, minute) ||
      !digitsAt(text, pos + 7, 2, second) || !digitsAt(text, pos + 11, 2, zoneHours) ||
      !digitsAt(text, pos + 13, 2, zoneMinutes)) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 60 || zoneMinutes > 59) return std::nullopt;
  int offset = zoneHours * 60 + zoneMinutes;
  if (text[pos + 10] == '-') offset = -offset;
  message::MailDate date;
  date.utcOffsetMinutes = offset;
  // The offset is subtracted to get UTC: 02:44:25 at -0700 is 9865 + 25200 = 35065 seconds into
  // the day, or 09:44:25. A leap second, 60, is accepted but counted as 59.
  date.seconds =
      *days * 86400 + hour * 3600 + minute * 60 + std::min(second, 59) - int64_t{offset} * 60;
  return date;
}

std::string formatDateTime(const message::MailDate& date) {
  using namespace std::chrono;
  const int64_t local = date.seconds + int64_t{date.utcOffsetMinutes} * 60;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  // Division rounds towards zero, so times before 1970 need moving to the previous day. A local
  // time of -1 gives day 0, rest -1, which becomes day -1, rest 86399: 31-Dec-1969 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const year_month_day ymd{sys_days(std::chrono::days(days))};
  const int offset = date.utcOffsetMinutes;
  // The sign is printed separately because dividing would lose it for offsets under an hour: -30
  // must come out as "-0030".
  const int absolute = offset < 0 ? -offset : offset;
  char out[64];
  std::snprintf(out, sizeof out, "%2u-%s-%04d %02d:%02d:%02d %c%02d%02d",
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60),
                offset < 0 ? '-' : '+', absolute / 60 % 100, absolute % 60);
  return out;
}

std::optional<int64_t> parseSearchDate(std::string_view text) {
  size_t pos = 0;
  const std::optional<int64_t> days = dateAt(text, pos, false);
  // The date must fill the whole text, so a time after it is refused. The result is a day count,
  // negative before 1970, with no time zone applied.
  if (!days || pos != text.size()) return std::nullopt;
  return days;
}

}  // namespace postrix::imap
