// The receipt the gateway writes itself when it gives up on a message whose
// sender asked for one: the failure report an SMSC would have sent, as an
// "[SMS-IN]" file of kind ".REC" in the inbound queue, which the receipt
// worker of the inbound queue routes back to the submitting account.
#pragma once

// `queueFilePath` is the full path of the failed message's queue file: its
// base name becomes the receipt's message id and its creation time the
// submit date.  `sender`, `recipient` and `data` are the failed message's;
// `errorCode` goes into the text as three hex digits of its low 12 bits.
// Nothing is written (and nothing counted) when the file cannot be made.
void WriteLocalFailureReceipt(const char* queueFilePath, const char* link, const char* account,
                              const char* sender, const char* recipient, int errorCode,
                              const char* data);
