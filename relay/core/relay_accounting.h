// The relay's calls to an outside billing or policy service: before a
// message is accepted the service is asked whether the sender may send it
// (pre-authorisation), and after something happened it is told (a notice).
// Both are HTTP GETs of [MIREL] `MMSAccountingURL` with the facts in the
// query string:
//   <url>?PreAuth=Yes&Type=MMSSend&From=...&To=a,b&VASP=peer,&MsgCount=1&Size=...
//   <url>?Type=MMSRetrieve&From=...&To=...&MessageID=...&Size=...
// every value URL-encoded and every address without its "/TYPE=" suffix.
// A reply whose body holds "PreAuth=Deny" refuses, with the text after
// "RejectMessage=" (at most 100 characters) or "Message rejected"; a
// service that cannot be reached refuses too.  Notices are sent once and
// their replies dropped.  The SMS pair goes to [TOLVA] `SMSAccountingURL`
// for the SMS the relay sends on behalf of the gateway's accounts, built
// and sent by the gateway's own accounting requests
// (core/accounts/accounting_callbacks.h) with the relay's settings.
//
// `request`, where a call takes one, is the submitting HTTP request (its
// header block is read for the [MIREL] `AccountingExtraHeaders`); null for
// none.  Each request waits at most 20 seconds for its reply; connections
// the services keep open are parked in core/base/http_pool.h while [TOLVA]
// and [MIREL] `AccountingKeepAlive` are on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/http_client.h"

// 1 allowed, 0 refused with `rejection`.  `recipients` is a comma-separated
// list of routed addresses; one holding "/TYPE=DENY" refuses at once with
// "Unsupported recipient" (and, for a single recipient, " - " and the
// address), whether or not a URL is set.
int MMSAccountingPreAuth(std::string_view type, std::string_view from, std::string_view recipients,
                         uint32_t messageCount, uint32_t size, std::string_view vaspSender,
                         const char* request, std::string& rejection);

// The same for the entries of a recipient list ("TO:", "CC:", "BCC:" and
// the blanks after them dropped); a "/TYPE=DENY" entry refuses with
// "Unsupported recipient - " and the entry without its suffix.
int MMSAccountingPreAuthList(std::string_view type, std::string_view from,
                             const std::string* entries, size_t count, uint32_t messageCount,
                             uint32_t size, std::string_view vaspSender, const char* request,
                             std::string& rejection);

// A notice; nothing without `MMSAccountingURL`.
void MMSAccountingCallback(std::string_view type, std::string_view from, std::string_view to,
                           std::string_view messageId, uint32_t size, std::string_view connection,
                           std::string_view vaspSender, const char* request);

// "MMSOut" and "MMSOutFailed" while [MIREL] `MMSAccountingEnableMMSOut` is
// on; a message id "<name>@<this relay>" is sent as the name alone.
void MMSAccountingOut(std::string_view from, std::string_view to, std::string_view messageId,
                      uint32_t size, std::string_view connection);
void MMSAccountingOutFailed(std::string_view from, std::string_view to, std::string_view messageId,
                            uint32_t size, std::string_view connection);

// The SMS pair: 1 allowed, 0 refused with "Quota exceeded for account".
int RelaySMSAccountingPreAuth(std::string_view type, std::string_view account,
                              std::string_view recipient, uint32_t messageCount,
                              std::string& rejection);
void RelaySMSAccountingCallback(std::string_view type, std::string_view account,
                                std::string_view recipient, std::string_view messageId);

// The query the calls above send, for a test or a log: built, not sent.
// `recipients` is the list for a pre-authorisation, the one recipient of a
// notice; `messageId` and `connection` belong to notices only.
std::string BuildMMSAccountingURL(bool preAuth, std::string_view type, std::string_view from,
                                  std::string_view recipients, std::string_view messageId,
                                  uint32_t messageCount, uint32_t size, std::string_view connection,
                                  std::string_view vaspSender, const char* request);
