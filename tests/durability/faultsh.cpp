// postrix-faultsh: a Tcl shell with the extension linked in and the fault
// layer beneath it, for the durability suites.
//
// With POSTRIX_POWER_LOSS set to a ledger path it runs in power-loss mode
// (see FaultLayer.h); POSTRIX_POWER_LOSS_LEAK, a probability, lets database
// writes reach the disk early at that rate, in every other process (by the
// parity of its id), so that a run of cuts has both kinds. It adds one
// command:
//
//   postrix_fault arm KIND N ?once|sticky? ?io|full?
//       KIND: write, sync (database files), alloc (SQLite), filewrite,
//       filesync, fileread (the engine's own files; fileread also the
//       attachment files it takes in). The N-th such operation from now
//       fails, and every later one too if sticky.
//   postrix_fault disarm      answers {seen fired} and stops counting
//   postrix_fault seen        operations of the armed kind so far
//   postrix_fault check DIR   the problems `postrix-po check` would report,
//                             one list element each (faults disarmed)
//
// and one that takes mail in through the engine's API (engine/TakeIn.h),
// in one batch, for the faults to meet:
//
//   postrix_takein DIR USER ?-folder F? ?-idempotent? FILE...
//       answers "ok." and the message ids, or fails with "Error. Taking
//       in. " and the status text of the engine's condition
#include <tcl.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <fcntl.h>

#include <new>

#include "core/Commands.h"
#include "core/StatusText.h"
#include "postoffice/PostOfficeService.h"
#include "postoffice/engine/Directory.h"
#include "postoffice/engine/Engine.h"
#include "postoffice/engine/TakeIn.h"
#include "postoffice/sqlite/ConsistencyCheck.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/Schema.h"
#include "tests/durability/FaultLayer.h"

namespace {

namespace faults = postrix::faults;

struct KindName {
  const char* name;
  faults::Kind kind;
};
constexpr KindName kKinds[] = {
    {"write", faults::Kind::kDbWrite},     {"sync", faults::Kind::kDbSync},
    {"alloc", faults::Kind::kAlloc},       {"filewrite", faults::Kind::kFileWrite},
    {"filesync", faults::Kind::kFileSync}, {"fileread", faults::Kind::kFileRead},
};

int usage(Tcl_Interp* interp) {
  Tcl_SetObjResult(
      interp, Tcl_NewStringObj("usage: postrix_fault arm KIND N ?once|sticky? ?io|full? | disarm "
                               "| seen | check DIR",
                               -1));
  return TCL_ERROR;
}

// What `postrix-po check` finds: the database's rules, then the blob files.
std::vector<std::string> checkPostOffice(const std::string& directory) {
  postrix::sqlite::Connection db(directory + "/" + postrix::sqlite::kDatabaseFileName);
  std::vector<std::string> findings = postrix::sqlite::checkConsistency(db);
  if (findings.empty()) {
    std::vector<std::string> notes;
    findings = postrix::sqlite::checkBlobFiles(db, directory, notes);
  }
  return findings;
}

int faultCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 2) return usage(interp);
  std::string verb = Tcl_GetString(objv[1]);
  if (verb == "arm" && objc >= 4 && objc <= 6) {
    std::string kindName = Tcl_GetString(objv[2]);
    const KindName* found = nullptr;
    for (const KindName& k : kKinds) {
      if (kindName == k.name) found = &k;
    }
    Tcl_WideInt n = 0;
    if (!found || Tcl_GetWideIntFromObj(interp, objv[3], &n) != TCL_OK || n < 1) {
      return usage(interp);
    }
    std::string mode = objc >= 5 ? Tcl_GetString(objv[4]) : "once";
    std::string error = objc >= 6 ? Tcl_GetString(objv[5]) : "io";
    if ((mode != "once" && mode != "sticky") || (error != "io" && error != "full")) {
      return usage(interp);
    }
    faults::arm(found->kind, static_cast<uint64_t>(n), mode == "sticky",
                error == "full" ? faults::Error::kFull : faults::Error::kIo);
    return TCL_OK;
  }
  if (verb == "disarm" && objc == 2) {
    faults::disarm();
    Tcl_Obj* result = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(interp, result, Tcl_NewWideIntObj(Tcl_WideInt(faults::seen())));
    Tcl_ListObjAppendElement(interp, result, Tcl_NewWideIntObj(Tcl_WideInt(faults::fired())));
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
  }
  if (verb == "seen" && objc == 2) {
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(Tcl_WideInt(faults::seen())));
    return TCL_OK;
  }
  if (verb == "check" && objc == 3) {
    faults::disarm();
    try {
      Tcl_Obj* result = Tcl_NewListObj(0, nullptr);
      for (const std::string& line : checkPostOffice(Tcl_GetString(objv[2]))) {
        Tcl_ListObjAppendElement(interp, result, Tcl_NewStringObj(line.data(), int(line.size())));
      }
      Tcl_SetObjResult(interp, result);
      return TCL_OK;
    } catch (const std::exception& error) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj(error.what(), -1));
      return TCL_ERROR;
    }
  }
  return usage(interp);
}

int takeInCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  namespace engine = postrix::engine;
  if (objc < 4) {
    Tcl_SetObjResult(
        interp,
        Tcl_NewStringObj("usage: postrix_takein DIR USER ?-folder F? ?-idempotent? FILE...", -1));
    return TCL_ERROR;
  }
  std::string failure = "Error. Taking in. ";
  try {
    auto postOffice = engine::PostOffice::open(Tcl_GetString(objv[1]));
    auto user = engine::Directory(*postOffice).find(Tcl_GetString(objv[2]));
    if (!user) throw engine::EngineError(engine::Errc::kNameNotFound);
    std::string folder;
    auto mode = engine::TakeInBatch::Mode::kAppend;
    std::vector<std::string> files;
    for (int i = 3; i < objc; ++i) {
      const std::string word = Tcl_GetString(objv[i]);
      if (word == "-folder" && i + 1 < objc) {
        folder = Tcl_GetString(objv[++i]);
      } else if (word == "-idempotent") {
        mode = engine::TakeInBatch::Mode::kIdempotent;
      } else {
        files.push_back(word);
      }
    }
    engine::TakeInBatch batch(*postOffice, user->id, folder, mode);
    for (const std::string& file : files) {
      engine::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) throw engine::EngineError(engine::Errc::kOpenFailure);
      engine::Spool spool(*postOffice);
      spool.copyFrom(fd.get());
      batch.add(spool.finish(), false, 1700000000);
    }
    Tcl_Obj* result = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(interp, result, Tcl_NewStringObj("ok.", -1));
    for (const engine::TakenIn& taken : batch.commit()) {
      Tcl_ListObjAppendElement(interp, result, Tcl_NewWideIntObj(Tcl_WideInt(taken.id)));
    }
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
  } catch (const engine::EngineError& error) {
    failure += postrix::statusText(postrix::statusFor(error.code()));
  } catch (const std::bad_alloc&) {
    failure += postrix::statusText(postrix::kInsufficientMemory);
  }
  Tcl_SetObjResult(interp, Tcl_NewStringObj(failure.data(), int(failure.size())));
  return TCL_ERROR;
}

int appInit(Tcl_Interp* interp) {
  if (Tcl_Init(interp) != TCL_OK) return TCL_ERROR;
  Tcl_StaticPackage(nullptr, "Postrix", Postrix_Init, nullptr);
  Tcl_CreateObjCommand(interp, "postrix_fault", faultCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "postrix_takein", takeInCmd, nullptr, nullptr);
  return Tcl_Eval(interp, "package ifneeded Postrix " POSTRIX_PACKAGE_VERSION " {load {} Postrix}");
}

}  // namespace

int main(int argc, char** argv) {
  const char* ledger = std::getenv("POSTRIX_POWER_LOSS");
  const char* leak = std::getenv("POSTRIX_POWER_LOSS_LEAK");
  double leakRate = leak && getpid() % 2 ? std::atof(leak) : 0;
  std::srand(static_cast<unsigned>(getpid()));
  faults::install(ledger ? ledger : "", leakRate);
  Tcl_Main(argc, argv, appInit);
  return 0;
}
