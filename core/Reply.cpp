// Answer shapes shared by the commands, and the reading of message ids.
#include "core/Reply.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/StatusText.h"
#include "service/MessagingService.h"

namespace postrix {

int errorResult(Tcl_Interp* interp, const char* text) {
  Tcl_SetResult(interp, const_cast<char*>(text), TCL_STATIC);
  return TCL_ERROR;
}

void appendStatus(Tcl_Interp* interp, StatusCode status) {
  Tcl_AppendResult(interp, statusText(status), static_cast<char*>(nullptr));
  char number[16];
  std::snprintf(number, sizeof number, "%ld", static_cast<long>(status));
  // The reason, where the service gave one for this status, follows as a
  // fourth element: scripts matching the first three see no change.
  const char* reason = messagingService().StatusReason(status);
  Tcl_SetErrorCode(interp, "POSTRIX", "STATUS", number, reason, static_cast<char*>(nullptr));
}

int statusError(Tcl_Interp* interp, const char* prefix, StatusCode status) {
  Tcl_SetResult(interp, const_cast<char*>(prefix), TCL_STATIC);
  appendStatus(interp, status);
  return TCL_ERROR;
}

int errorResult(Tcl_Interp* interp, std::initializer_list<const char*> pieces) {
  Tcl_ResetResult(interp);
  for (const char* piece : pieces) Tcl_AppendResult(interp, piece, static_cast<char*>(nullptr));
  return TCL_ERROR;
}

int statusError(Tcl_Interp* interp, std::initializer_list<const char*> pieces, StatusCode status) {
  errorResult(interp, pieces);
  appendStatus(interp, status);
  return TCL_ERROR;
}

int okResult(Tcl_Interp* interp) {
  Tcl_SetResult(interp, const_cast<char*>("ok."), TCL_STATIC);
  return TCL_OK;
}

namespace {

bool isOperator(char c) { return c != '\0' && std::strchr("+-*/%()~&|^<>!=?:", c) != nullptr; }

// Letters that may stand inside a number literal: hex digits, the radix
// marks x, o and b, and the exponent e (a hex digit already).
bool isLiteralLetter(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == 'x' || c == 'X' || c == 'o' ||
         c == 'O';
}

// The longest message id text read: a 32-bit id is at most 11 characters,
// and a bound on the text bounds the numbers an expression can build.
constexpr size_t kMaxMessageIdText = 255;

// Whether text is an arithmetic expression of number literals and
// operators only: no variable, command, string or function can appear, so
// evaluating it runs nothing but arithmetic, and nothing that takes long.
//  - A literal followed by "(" is a function call to Tcl (0add() calls
//    tcl::mathfunc::0add, and through unknown any command): refused.
//  - "**" and "<<" build numbers exponentially larger than their text
//    (10**99999999 runs for minutes): refused; every other operator keeps
//    the result within a few bits of the text's length.
bool isPlainArithmetic(const char* text) {
  if (std::strlen(text) > kMaxMessageIdText) return false;
  if (std::strstr(text, "**") != nullptr || std::strstr(text, "<<") != nullptr) return false;
  const char* p = text;
  while (*p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isdigit(c) || c == '.') {
      // A number literal: digits, then the letters and digits of its radix
      // or exponent; a sign may follow an exponent letter.
      ++p;
      while (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.' || isLiteralLetter(*p) ||
             ((*p == '+' || *p == '-') && (p[-1] == 'e' || p[-1] == 'E'))) {
        ++p;
      }
      const char* next = p;
      while (std::isspace(static_cast<unsigned char>(*next))) ++next;
      if (*next == '(') return false;
    } else if (std::isspace(c) || isOperator(*p)) {
      ++p;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool readMessageId(Tcl_Interp* interp, const char* text, uint32_t* id) {
  if (!isPlainArithmetic(text)) return false;
  long value = 0;
  if (Tcl_ExprLong(interp, text, &value) != TCL_OK) return false;
  if (value < -2147483648L || value > 4294967295L) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

void appendListElement(Tcl_Interp* interp, const char* text) {
  Tcl_Obj* result = Tcl_GetObjResult(interp);
  if (Tcl_IsShared(result)) {
    result = Tcl_DuplicateObj(result);
    Tcl_SetObjResult(interp, result);
  }
  Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj(text, -1));
}

}  // namespace postrix
