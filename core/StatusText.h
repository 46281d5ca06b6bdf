// statusText: the one place that turns a service status into words.
#pragma once

#include "service/StatusCode.h"

namespace postrix {

// The fixed English text for status. Texts of the fallback ("Unknown -1")
// live in a static buffer that the next fallback overwrites.
const char* statusText(StatusCode status);

}  // namespace postrix
