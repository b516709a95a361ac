// Waiting for its real form (client activity list).
#include "gateway/inbound/smpp_client_activity.h"

#include "gateway/inbound/smpp_server_callbacks.h"

void SMPPServerActivityCallback(int, int) {}
