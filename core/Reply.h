// Small helpers for the shapes every command's answer takes: fixed texts,
// "Error. <step>. " followed by a status text, and message ids.
#pragma once

#include <tcl.h>

#include <cstdint>
#include <initializer_list>

#include "service/StatusCode.h"

namespace postrix {

// Makes text (a static string) the whole result; answers TCL_ERROR.
int errorResult(Tcl_Interp* interp, const char* text);

// Makes prefix (a static string) the whole result, appends statusText of
// status and sets errorCode to {POSTRIX STATUS n}, or {POSTRIX STATUS n
// reason} where the service gave a reason word for status (such as
// read-only); answers TCL_ERROR.
int statusError(Tcl_Interp* interp, const char* prefix, StatusCode status);

// Appends statusText of status to the result and sets errorCode as
// statusError does, for error texts assembled from several pieces.
void appendStatus(Tcl_Interp* interp, StatusCode status);

// The same two shapes for texts that put names given by the script between
// fixed pieces: the pieces, run together, become the whole result.
int errorResult(Tcl_Interp* interp, std::initializer_list<const char*> pieces);
int statusError(Tcl_Interp* interp, std::initializer_list<const char*> pieces, StatusCode status);

// Appends text to the result as one list element, as Tcl_AppendElement
// does, but onto the result as a list object: the text is copied once, not
// scanned for characters to quote and copied twice more, and the quoted
// string form (the same string Tcl_AppendElement builds) is made only if a
// script asks for the result as a string. For results that hold nothing
// but such elements: listings and message texts.
void appendListElement(Tcl_Interp* interp, const char* text);

// Makes "ok." the result; answers TCL_OK.
int okResult(Tcl_Interp* interp);

// Reads a message id the way scripts write one: an integer expression
// (42, 40+2, 0x2a, -1) evaluated with Tcl_ExprLong, after a check that the
// text holds only numbers, blanks and operators (no function call, no
// "**" or "<<", at most 255 bytes), so an id from outside can neither run
// code nor keep the process busy building a huge number. The value must fit
// 32 bits (-2^31 .. 2^32-1); its low 32 bits go to *id. On failure answers
// false and leaves the result for the caller to replace with its own text.
bool readMessageId(Tcl_Interp* interp, const char* text, uint32_t* id);

}  // namespace postrix
