// The gateway's callbacks for the SMPP server side of Kerrin: messages that
// bound SMPP clients submit, and activity on their sessions.  Start-up hands
// both to BindKerrinForGateway (core/gateway/protocol_libraries.h).
#pragma once

#include <cstdint>

// Queues a client's submission for its account; result the command_status of
// the response (0 accepts, with the message id in `messageId`).
int SMPPServerReceiveMessageCallback(const char* clientAddress, const char* account,
                                     const char* sender, const char* recipient, int protocolId,
                                     int dataCoding, const char* userDataHeader, const char* data,
                                     uint32_t flags, int binary, const char* receiptedMessageId,
                                     char* messageId, const char* extras);

// Event 0: activity on the client's session; 1: the client unbound.
void SMPPServerActivityCallback(int socket, int event);
