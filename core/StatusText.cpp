// statusText and its two tables: the engine's conditions by high word and
// the messaging interface's statuses by low word.
#include "core/StatusText.h"

#include <cstdio>

namespace postrix {

namespace {

// Turns a numeric status into fixed English text by splitting it into a high and a low 16-bit
// word. The high word is tried first against the engine table. Only when it lies outside
// 0xFFCD..0xFFFE does the low word choose from the interface table, the recipient table or one
// single value. A status that matches nothing is printed as a number into a static buffer, the one
// piece of state here that changes. The other results point to string literals, which stay valid
// for the whole run.
constexpr uint16_t kFirstEngineWord = 0xFFCD;
// 0xFFFF is left out of the range on purpose of the lookup: a small negative status such as -1 has
// that high word, and so goes on to the low word tests.
constexpr uint16_t kLastEngineWord = 0xFFFE;

// Indexed by high word - 0xFFCD.
const char* const kEngineTexts[] = {
    "The messaging interface requires a more recent version of the mail engine",
    "Unable to deliver to one or more of the message recipients",
    "The post office is currently shut down",
    "Network device fault",
    "The specified archive file may not be extended",
    "The specified archive file is internally corrupt or otherwise invalid",
    "The category could not be created",
    "This post office cannot support any more remote post offices",
    "This post office cannot support any more remote users ",
    "A post office cannot be a group member",
    "The supplied name is too long.",
    "An unknown selector was encountered",
    "The mail engine has not been properly initialized ",
    "This post office cannot support any more local users ",
    "The indicated name is already present ",
    "Post office database offset out of range ",
    "Post office database index out of range",
    "Post office database file too large ",
    "Remote users may not access mail locally ",
    "Post office database not found",
    "Incompatible post office version",
    "Incompatible post office minor version",
    "Post office database file is already unlocked ",
    "Post office database file is already locked ",
    "Post office database pointer out of range ",
    "Internal cache is not self-consistent ",
    "Internal cache error",
    "Insufficient space for post office database file",
    "Attempt to use wrong session",
    "Attempt to use invalid session.",
    "Post office database file cannot be unlocked ",
    "Post office database file cannot be locked ",
    "Post office database file cannot be accessed",
    "Internal error 42",
    "Unknown data type (invalid message item)",
    "Item data not available",
    "Post office database file cannot be opened",
    "Unknown user",
    "Permission denied.",
    "Message cannot be read",
    "Your password is not formed correctly",
    "Your account has been locked.",
    "You have not opened a session",
    "Your password has expired.",
    "Change your password. It is too short)",
    "Incorrect password",
    "Insufficient memory",
    "Invalid file handle",
    "Insufficient disk space",
    "Maximum exceeded",
};
// 0xFFFE - 0xFFCD + 1 is 50 entries. A text added or dropped without moving the bounds stops the
// build, but two texts swapped do not, so keep the order.
static_assert(sizeof kEngineTexts / sizeof kEngineTexts[0] ==
              kLastEngineWord - kFirstEngineWord + 1);

// Indexed by low word 0..28.
const char* const kInterfaceTexts[] = {
    "Success",
    "Failure",
    "Fatal",
    "All params required",
    "Attachment not found",
    "Bad param",
    "Buffer too small",
    "Conversion not supported",
    "Insufficient memory",
    "Invalid configuration",
    "Invalid object",
    "Invalid password",
    "Invalid selector",
    "Invalid signature",
    "Name exists",
    "Name not found",
    "Not supported",
    "No common certificates",
    "No default",
    "No match",
    "No signature",
    "No such attribute",
    "Open failure",
    "Password required",
    "Read failure",
    "Unsupported type",
    "Unsupported version",
    "Write failure",
    "Unable to create draft",
};

// Indexed by low word - 256, for 256..260.
const char* const kRecipientTexts[] = {
    "No recipients for message", "Recipient not found", "Recipient not unique",
    "Container corrupt",         "Invalid message",
};

// The same text as engine entry 37 (0xFFF2 - 0xFFCD), for a status that carries the value in its
// low word instead.
constexpr uint16_t kUnknownUserWord = 0xFFF2;

// Room for the longest fallback: 8 characters of "Unknown ", at most 20 for a 64-bit long with its
// sign, and the NUL make 29.
char fallback[32];

}  // namespace

// The order of the tests decides the answer: once the high word is an engine condition, the low
// word is ignored, even when it has a text of its own.
const char* statusText(StatusCode status) {
  const uint16_t high = highWord(status);
  const uint16_t low = lowWord(status);
  if (high >= kFirstEngineWord && high <= kLastEngineWord) {
    // High word 0xFFCF, for example, gives index 2, "The post office is currently shut down".
    return kEngineTexts[high - kFirstEngineWord];
  }
  if (low < sizeof kInterfaceTexts / sizeof kInterfaceTexts[0]) return kInterfaceTexts[low];
  // Low words 29 to 255 lie between the two tables and 261 is just past the second; these reach
  // the fallback.
  if (low >= 256 && low < 256 + sizeof kRecipientTexts / sizeof kRecipientTexts[0]) {
    return kRecipientTexts[low - 256];
  }
  if (low == kUnknownUserWord) return "Unknown user";
  std::snprintf(fallback, sizeof fallback, "Unknown %ld", static_cast<long>(status));
  return fallback;
}

}  // namespace postrix
