// Message flags between their IMAP spelling ("\Seen", "$Junk") and the
// engine's MessageFlags (system flags as bits, keywords as given).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "postoffice/engine/FolderView.h"

namespace postrix::imap {

// The flags a client gave (STORE, APPEND). System flags are taken in any
// letter case; \Recent, which no client may set, is passed over. nullopt
// for an unknown system flag ("\Foo").
std::optional<engine::MessageFlags> flagsFromClient(const std::vector<std::string>& flags);

// The flags as FETCH FLAGS answers them: system flags in a fixed order,
// then the keywords.
std::vector<std::string> flagsForClient(const engine::MessageFlags& flags);

// The system flags every folder keeps (FLAGS, PERMANENTFLAGS).
std::vector<std::string> systemFlagNames();

}  // namespace postrix::imap
