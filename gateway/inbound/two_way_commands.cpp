// Until the two-way command runner is built: no command is configured, and
// a message that nobody takes is kept.
#include "gateway/inbound/two_way_commands.h"

TwoWayOutcome ProcessTwoWayCommand(const SmsQueueMessage&, const char*) {
  return TwoWayOutcome::kKept;
}
