// Replies of two-way commands: a text queued as SMS for the sender of a
// received message, as "[SMS]" files of the submitting user
// "localsystem-2way".
#pragma once

// Queues `text` (UTF-8) for `recipient` from `sender` (empty: none), on
// `route` (null or empty: the gateway's routing) with `options` (an
// SMPPOptions text; null or empty: none).
void BuildSMSReply(const char* recipient, const char* sender, const char* text, const char* route,
                   const char* options);
