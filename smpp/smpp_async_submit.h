// The record of one windowed SMPP submit.  The gateway's SMPP link fills
// it with the message it takes from a queue file and hands it to Kerrin's
// SMPPSubmitMessageAsync; Kerrin keeps it on its list of the connection's
// outstanding submits and completes it on the thread that reads the socket
// (by the submit's response, its time-out, or a cancel); the gateway then
// logs the outcome, deletes or rewrites the queue file and frees the record.
//
// Ownership: the gateway allocates the record (constructed, every text
// empty) and frees it, but never before `done` reads 1, and never
// while the library may still hold it: from a successful submit until done.
// The library writes `done` last, after the status, the message id and the
// receipt record, with release order, and touches nothing of the record
// after it: a gateway thread that reads done == 1 (acquire) sees the
// complete result and may free the record at once.
//
// Texts are NUL-terminated 8-bit in fixed arrays of the widths the queue
// pass and the library agree on; writers cut to the array.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "platform/clock.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"

struct SmppAsyncSubmit {
  // Every text empty by its first byte: the record is made once per
  // windowed message, and clearing its 11 KB of arrays whole, which the
  // submit overwrites anyway, would cost more than the submit's encoding.
  SmppAsyncSubmit() {
    for (char* text :
         {queueFilePath, queueFileName, queueSubdirectory, messageId, connection, localMessageId,
          submittedBy, recipient, userDataHeader, data, submittingAccount, sender, accountingText,
          smppOptions, validity, serviceType})
      text[0] = '\0';
  }
  SmppAsyncSubmit(const SmppAsyncSubmit&) = delete;
  SmppAsyncSubmit& operator=(const SmppAsyncSubmit&) = delete;

  // The gateway's open queue file of the message, held until completion.
  SharedFile queueFile;

  // --- Set by the library at submit --------------------------------------------
  Socket socket = kInvalidSocket;  // the socket the submit was sent on
  uint32_t sequenceNumber = 0;     // sequence_number of the submit PDU
  // 1 when complete.  Written by the library, or by the gateway itself when
  // the export failed (the record was then never outstanding).
  std::atomic<int> done{0};
  // Set by the gateway, from any thread: the next sweep of the record's
  // slot completes it with -3.
  std::atomic<int> cancel{0};
  // command_status of the response, -3 time-out or cancel, -2 send failure,
  // or (written by the gateway) the export's result.
  int status = 0;
  uint32_t submitTime = 0;  // seconds since 1970 when the PDU was sent

  // --- The gateway's: where the message came from --------------------------
  char queueFilePath[261];
  char queueFileName[261];      // the name under which the queue pass found it
  char queueSubdirectory[261];  // of the outbound queue

  int registeredDelivery = 0;  // library: registered_delivery of the PDU (0: no receipt)
  // In: the receipted id of an acknowledgement (the gateway passes this field
  // as the export's message-id argument).  Out: the SMSC's message id, "" when
  // the submit failed or timed out.
  char messageId[150];
  // Non-zero would ask the gateway to record the SMSC id itself; the library
  // records it and leaves this 0.
  int recordLater = 0;
  char connection[150];      // the link's section name, also the receipt connection
  char localMessageId[150];  // the gateway's id: the queue file name without extension
  char submittedBy[500];
  char recipient[150];
  int binary = 0;  // 1 when data is hexadecimal (always when a header exists)
  uint8_t protocolId = 0;
  uint8_t dataCoding = 0;
  char userDataHeader[500];  // hexadecimal
  char data[8192];           // text, or hexadecimal octets
  char submittingAccount[250];
  char sender[150];  // the sender actually used
  char accountingText[100];
  char smppOptions[500];
  char validity[50];
  char serviceType[100];
  int retryCount = 0;
  uint32_t retryLimit = 0;
  uint32_t messageFlags = 0;
  // Seconds after the submit time at which the library completes the record
  // with -3 (the link's CommandTimeout).
  uint32_t timeoutSeconds = 0;
  LocalTime lastRetryTime;
  LocalTime firstAttemptTime;
  // The message's long-message lock file; closed when none applies.
  SharedFile longMessageLock;
  // The link's SmppSubmitAsync event (an Event* from Halden), or null; the
  // library signals it after done is set.
  void* completionEvent = nullptr;
  // The gateway's own queue of records; the library never touches it.
  SmppAsyncSubmit* gatewayNext = nullptr;

  // --- The library's; the gateway leaves them as they are -------------------
  // The next record of the socket slot's list: null when handed over.
  SmppAsyncSubmit* libraryNext = nullptr;
  // The kernel identity of the connection the submit was sent on: a later
  // socket that got the same number is another connection.
  uint64_t connectionIdentity = 0;
  // 1 from a successful submit until completion: a record handed over a
  // second time while outstanding is refused, not linked twice.
  std::atomic<int> outstanding{0};
};
