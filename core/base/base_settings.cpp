// The one base settings record of the process; see base_settings.h.
#include "core/base/base_settings.h"

BaseSettings gBaseSettings;
