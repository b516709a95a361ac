// The gateway's web sends build their push headers with the builder both
// services share (core/wsp/sms_push_header.h).
#pragma once

#include "core/wsp/sms_push_header.h"
