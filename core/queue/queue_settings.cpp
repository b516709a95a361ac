// The one queue settings record of the process; see queue_settings.h.
#include "core/queue/queue_settings.h"

QueueSettings gQueueSettings;
