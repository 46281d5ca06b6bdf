// TclHarness: the interpreter fixture of the command tests.
#include "tests/support/TclHarness.h"

#include <cstring>

#include "core/Commands.h"
#include "core/Session.h"
#include "service/Selectors.h"

namespace postrix::testing {

TclHarness::TclHarness(FakeService& fake) : fake_(fake), interp_(Tcl_CreateInterp()) {
  setMessagingService(&fake_);
  initCode_ = Postrix_Init(interp_);
}

TclHarness::~TclHarness() {
  closeAllSessionsForTesting();
  Tcl_DeleteInterp(interp_);
  setMessagingService(nullptr);
}

CommandResult TclHarness::run(const std::vector<std::string>& words) {
  Tcl_CmdInfo info;
  if (words.empty() || !Tcl_GetCommandInfo(interp_, words[0].c_str(), &info) ||
      !info.proc) {
    return {TCL_ERROR, "no such command", ""};
  }
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  Tcl_ResetResult(interp_);
  Tcl_SetErrorCode(interp_, "NONE", nullptr);
  int code = info.proc(info.clientData, interp_, static_cast<int>(words.size()), argv.data());
  const char* errorCode = Tcl_GetVar(interp_, "errorCode", TCL_GLOBAL_ONLY);
  return {code, Tcl_GetStringResult(interp_), errorCode ? errorCode : ""};
}

CommandResult TclHarness::eval(const std::string& script) {
  int code = Tcl_Eval(interp_, script.c_str());
  const char* errorCode = Tcl_GetVar(interp_, "errorCode", TCL_GLOBAL_ONLY);
  return {code, Tcl_GetStringResult(interp_), errorCode ? errorCode : ""};
}

std::string TclHarness::openSession(bool admin) {
  auto savedAttributes = fake_.onGetSessionAttributes;
  auto savedEntity = fake_.onGetSessionEntity;
  fake_.onGetSessionAttributes = [admin](Handle, uint32_t, AttributeDescriptor* d) {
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
  if (Tcl_SplitList(nullptr, list.c_str(), &count, &elements) != TCL_OK) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(elements[i]);
  Tcl_Free(reinterpret_cast<char*>(elements));
  return out;
}

}  // namespace postrix::testing
