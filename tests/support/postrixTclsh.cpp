// postrix-tclsh: tclsh with the extension linked in, so sanitizer builds run
// the Tcl tests without preloading a runtime. `package require Postrix`
// loads the linked-in copy.
#include <tcl.h>

#include "core/Commands.h"

namespace {

int appInit(Tcl_Interp* interp) {
  if (Tcl_Init(interp) != TCL_OK) return TCL_ERROR;
  Tcl_StaticPackage(nullptr, "Postrix", Postrix_Init, nullptr);
  return Tcl_Eval(interp, "package ifneeded Postrix " POSTRIX_PACKAGE_VERSION " {load {} Postrix}");
}

}  // namespace

int main(int argc, char** argv) {
  Tcl_Main(argc, argv, appInit);
  return 0;
}
