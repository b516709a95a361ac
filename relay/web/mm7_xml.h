// The MM7 readers are the relay core's now (relay/core/mm7_xml.h); this
// name stays only until the last includer outside the web front moves.
#pragma once

#include "relay/core/mm7_xml.h"
