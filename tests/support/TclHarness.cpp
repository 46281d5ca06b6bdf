// TclHarness: the interpreter fixture of the command tests.
#include "tests/support/TclHarness.h"

#include <cstring>

#include "core/Commands.h"
#include "core/Session.h"
#include "service/Selectors.h"

namespace postrix::testing {

namespace {

// The -errorcode of the return options of the last call, or "" when it did
// not fail.
std::string errorCodeOf(Tcl_Interp* interp, int code) {
  if (code != TCL_ERROR) return "";
  Tcl_Obj* options = Tcl_GetReturnOptions(interp, code);
  // The options object arrives with no reference held, so take one here for the release below to
  // balance.
  Tcl_IncrRefCount(options);
  Tcl_Obj* key = Tcl_NewStringObj("-errorcode", -1);
  Tcl_IncrRefCount(key);
  Tcl_Obj* value = nullptr;
  Tcl_DictObjGet(nullptr, options, key, &value);
  // The value belongs to the dictionary, so its text is copied before the options are released. An
  // error that set no code reads "NONE".
  std::string text = value ? Tcl_GetString(value) : "";
  Tcl_DecrRefCount(key);
  Tcl_DecrRefCount(options);
  return text;
}

}  // namespace

TclHarness::TclHarness(FakeService& fake) : fake_(fake), interp_(nullptr) {
  // Tcl_FindExecutable sets up the Tcl library and must come before the first interpreter; once
  // per process is enough.
  static bool tclReady = false;
  if (!tclReady) {
    Tcl_FindExecutable(nullptr);
    tclReady = true;
  }
  interp_ = Tcl_CreateInterp();
  // Installed before Postrix_Init, so any service call made during loading reaches the fake.
  setMessagingService(&fake_);
  initCode_ = Postrix_Init(interp_);
}

TclHarness::~TclHarness() {
  // Sessions go first, while the interpreter and the fake are both still in place.
  closeAllSessionsForTesting();
  Tcl_DeleteInterp(interp_);
  setMessagingService(nullptr);
}

CommandResult TclHarness::run(const std::vector<std::string>& words) {
  Tcl_CmdInfo info;
  // This failure has an empty errorCode, which tells it from a command's own error.
  if (words.empty() || !Tcl_GetCommandInfo(interp_, words[0].c_str(), &info) || !info.proc) {
    return {TCL_ERROR, "no such command", ""};
  }
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  // The closing null is not counted: four words give five pointers and an argc of 4.
  argv.push_back(nullptr);
  // Calling the procedure directly skips Tcl's evaluator, so without this a command that sets no
  // result would show the previous one.
  Tcl_ResetResult(interp_);
  int code = info.proc(info.clientData, interp_, static_cast<int>(words.size()), argv.data());
  std::string result = Tcl_GetStringResult(interp_);
  return {code, result, errorCodeOf(interp_, code)};
}

CommandResult TclHarness::eval(const std::string& script) {
  int code = Tcl_Eval(interp_, script.c_str());
  std::string result = Tcl_GetStringResult(interp_);
  return {code, result, errorCodeOf(interp_, code)};
}

// Borrows two hooks and puts the test's own back afterwards. The service calls made here stay in
// the log; use clearCalls() to drop them.
std::string TclHarness::openSession(bool admin) {
  auto savedAttributes = fake_.onGetSessionAttributes;
  auto savedEntity = fake_.onGetSessionEntity;
  fake_.onGetSessionAttributes = [admin](Handle, uint32_t, AttributeDescriptor* d) {
    // With admin the name matches the entity's "root"; otherwise "postmaster" differs from it,
    // giving an ordinary session.
    std::strcpy(static_cast<char*>(d[0].address), admin ? "root" : "postmaster");
    return StatusCode{0};
  };
  fake_.onGetSessionEntity = [](Handle, EntityRecord* e) {
    std::memset(e, 0, sizeof *e);
    std::strcpy(e->name, "root");
    return StatusCode{0};
  };
  CommandResult r = run({"prx_Open", "/po", admin ? "root" : "alice", "secret"});
  fake_.onGetSessionAttributes = savedAttributes;
  fake_.onGetSessionEntity = savedEntity;
  return r.code == TCL_OK ? r.result : std::string();
}

std::vector<std::string> listElements(const std::string& list) {
  std::vector<std::string> out;
  int count = 0;
  const char** elements = nullptr;
  // A malformed list answers an empty vector, just as an empty list does.
  if (Tcl_SplitList(nullptr, list.c_str(), &count, &elements) != TCL_OK) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(elements[i]);
  // Tcl_SplitList puts the array and its strings in one block, so one free releases both.
  Tcl_Free(reinterpret_cast<char*>(elements));
  return out;
}

}  // namespace postrix::testing
