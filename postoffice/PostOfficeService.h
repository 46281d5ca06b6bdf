// The post office engine's entry point: the MessagingService that serves a
// post office directory from its SQLite database.
#pragma once

#include "service/MessagingService.h"

namespace postrix {

// The process's one post office engine.
MessagingService& postOfficeEngine();

}  // namespace postrix
