// StatusCode: the 32-bit result of every messaging-service operation, and the
// named statuses the post office engine answers.
//
// A status is 0 for success. Its high word (bits 16-31) selects one of the
// engine's own conditions when it lies in 0xFFCD..0xFFFE; otherwise the low
// word (bits 0-15) holds one of the messaging interface's statuses. Engine
// statuses always carry low word 1, never 0, because some command loops test
// only the low 16 bits and must still see them as failures.
#pragma once

#include <cstdint>

namespace postrix {

using StatusCode = int32_t;

constexpr StatusCode kSuccess = 0;

// Builds an engine status from its high word; the low word is always 1.
constexpr StatusCode engineStatus(uint16_t highWord) {
  return static_cast<StatusCode>((static_cast<uint32_t>(highWord) << 16) | 1u);
}

constexpr uint16_t highWord(StatusCode status) {
  return static_cast<uint16_t>(static_cast<uint32_t>(status) >> 16);
}
constexpr uint16_t lowWord(StatusCode status) {
  return static_cast<uint16_t>(static_cast<uint32_t>(status) & 0xFFFFu);
}

// Messaging interface statuses (low word, high word 0).
constexpr StatusCode kFailure = 1;
constexpr StatusCode kBadParam = 5;
constexpr StatusCode kBufferTooSmall = 6;
constexpr StatusCode kInvalidObject = 10;
constexpr StatusCode kInvalidSelector = 12;
constexpr StatusCode kNameNotFound = 15;
constexpr StatusCode kNotSupported = 16;
constexpr StatusCode kOpenFailure = 22;
constexpr StatusCode kReadFailure = 24;
constexpr StatusCode kWriteFailure = 27;
constexpr StatusCode kNoRecipients = 256;
constexpr StatusCode kRecipientNotFound = 257;
constexpr StatusCode kInvalidMessage = 260;

// Engine statuses (high word in the engine range, low word 1).
constexpr StatusCode kGroupMemberIsPostOffice = engineStatus(0xFFD6);
constexpr StatusCode kNameTooLong = engineStatus(0xFFD7);
constexpr StatusCode kNotInitialized = engineStatus(0xFFD9);
constexpr StatusCode kNameAlreadyPresent = engineStatus(0xFFDB);
constexpr StatusCode kRemoteUserNoLocalAccess = engineStatus(0xFFDF);
constexpr StatusCode kPostOfficeNotFound = engineStatus(0xFFE0);
constexpr StatusCode kIncompatibleVersion = engineStatus(0xFFE1);
constexpr StatusCode kDatabaseLocked = engineStatus(0xFFEC);
constexpr StatusCode kDatabaseInaccessible = engineStatus(0xFFED);
constexpr StatusCode kUnknownUser = engineStatus(0xFFF2);
constexpr StatusCode kPermissionDenied = engineStatus(0xFFF3);
constexpr StatusCode kIncorrectPassword = engineStatus(0xFFFA);
constexpr StatusCode kInsufficientMemory = engineStatus(0xFFFB);
constexpr StatusCode kDiskFull = engineStatus(0xFFFD);
constexpr StatusCode kMaximumExceeded = engineStatus(0xFFFE);

// Reasons: one word that a service may give with a failing status where the
// status alone does not say why (MessagingService::StatusReason). The
// commands add it to errorCode after the status: {POSTRIX STATUS n read-only}.
// Scripts match on these words, so they never change.
inline constexpr const char kReasonReadOnly[] = "read-only";                  // may read, not write
inline constexpr const char kReasonPermissionDenied[] = "permission-denied";  // may not read

}  // namespace postrix
