// The notices that tell a recipient who cannot retrieve an MMS where to
// look: the code SMS of an SMS-only copy (through the gateway's web send,
// SendTextSMS), and for a web view a Service Indication push
// ("/TYPE=WAPP") or a text SMS with the link ("/TYPE=SMSP", gateway queue
// files).  Each does the bookkeeping of its copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/core/delivery_context.h"

// The code SMS of an SMS-only copy named `webName` with access code `code`
// for `listed` (normalised `number`) through the outbound connection
// `connection` ([MMSSMS] of its "VASP.INI": `SMSText`, `ServerURL`,
// `UseMMSSender`), then the copy's record and its bookkeeping.
// `headerPath` is the copy's header file (it tells whether a delivery
// report was asked for).  Result 1 when the gateway took the SMS; 0 when
// it did not (SendTextSMS logs why), with no record written: the copy is
// lost, since nobody can open it without its code.
int SendWebCopyCodeSms(DeliveryContext& context, std::string_view connection,
                       const std::string& listed, const std::string& number, uint32_t code,
                       const std::string& webName, const std::string& subject,
                       const std::string& headerPath);

// The text of the code SMS: "@@PhoneNumber@@", "@@Server@@" and
// "@@Code@@" (case ignored) replaced as they are.
std::string BuildWebCopyCodeText(std::string_view smsText, std::string_view phoneNumber,
                                 std::string_view server, uint32_t code);

// "http://" host [":" port unless 80] "/" store name "." extension "?id="
// and the recipient, every character but ASCII letters and digits as "%xx".
std::string BuildWebViewLink(std::string_view host, unsigned port, std::string_view storeName,
                             std::string_view extension, std::string_view recipient);

// The text of a web view's notice: the display name, else the sender, else
// the submitting account unless it is an application's; " - " after any of
// them; then the subject.
std::string BuildWebViewNoticeText(const DeliveryContext& context, std::string_view subject);

// The WBXML Service Indication (SI 1.0, UTF-8) linking `link` with `text`,
// in hex.
std::string BuildServiceIndicationHex(std::string_view link, std::string_view text);

// The notice of a web view recipient (a Service Indication with
// `servicePush`, else a link SMS) linking the view `webName` (its first
// page has `extension`), after it was set "Pending" in the stored
// message's record.  With "MMWAPURLOnly=" on nothing is sent.  Result 1
// when the notice went out whole (or none was wanted), 0 when a file of it
// could not be written.
int SendWebViewNotice(DeliveryContext& context, const std::string& listed,
                      const std::string& number, size_t index, std::string_view webName,
                      std::string_view extension, const std::string& subject, bool servicePush);
