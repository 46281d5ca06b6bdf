// TclHarness: a real Tcl interpreter with the extension loaded over a
// FakeService, for the command tests.
//
//   FakeService fake;
//   TclHarness tcl(fake);            // installs fake, runs Postrix_Init
//   auto r = tcl.run({"prx_Open", "/po", "alice", "secret"});
//   EXPECT_EQ(r.code, TCL_OK); EXPECT_EQ(r.result, "user1");
//
// The destructor closes every session (through prx_Stop's registry walk, not
// the service), deletes the interpreter and puts the engine back in place.
#pragma once

#include <tcl.h>

#include <string>
#include <vector>

#include "tests/support/FakeService.h"

namespace postrix::testing {

struct CommandResult {
  int code;
  std::string result;
  std::string errorCode;  // $::errorCode after the call
};

class TclHarness {
 public:
  explicit TclHarness(FakeService& fake);
  ~TclHarness();
  TclHarness(const TclHarness&) = delete;
  TclHarness& operator=(const TclHarness&) = delete;

  // Calls the command procedure registered for words[0] with exactly these
  // words as argv (no Tcl parsing, so any bytes can be passed).
  CommandResult run(const std::vector<std::string>& words);
  // Evaluates a Tcl script.
  CommandResult eval(const std::string& script);

  // Opens a session through prx_Open and answers its id. The fake's answer to
  // the administrator test decides the kind: admin=true makes
  // GetSessionAttributes and GetSessionEntity agree on the name.
  std::string openSession(bool admin = false);

  Tcl_Interp* interp() const { return interp_; }
  int initCode() const { return initCode_; }

 private:
  FakeService& fake_;
  Tcl_Interp* interp_;
  int initCode_;
};

// The list elements of a Tcl list text.
std::vector<std::string> listElements(const std::string& list);

}  // namespace postrix::testing
