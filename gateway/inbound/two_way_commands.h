// Two-way commands: the program or URL a received message is handed to.
// Until the two-way command runner is built, no command is ever configured
// here, so every message offered is kept for viewing (".SMS").
#pragma once

#include "core/queue/queue_file.h"

// What became of a message offered to the two-way commands.
enum class TwoWayOutcome { kDone, kRetryLater, kFailedCommand, kKept };

// Offers `msg` (text, not binary) received as `fileName` to the configured
// command.  Until the runner is built: kKept.
TwoWayOutcome ProcessTwoWayCommand(const SmsQueueMessage& msg, const char* fileName);
