// The Push Access Protocol entry (/PAP and /PPG): a push initiator posts a
// multipart request whose first part is the PAP control document (the
// push-message with its push-id and one address element per recipient) and
// whose second part is the content with its own headers.  The gateway acts
// as a small push proxy gateway: the content becomes a WSP push PDU (XML
// documents compiled to WBXML) sent to every address as WAP push SMS, or as
// a datagram to an address given as an IP address, and the initiator gets a
// push-response (accepted, code 1001) or a badmessage-response (code 2000).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/web/web_request.h"

// What a PAP submission asks for.
struct PapRequest {
  std::string pushId = "unknown";
  std::vector<std::string> recipients;  // in the document's order
  std::string contentType;              // the content part's media type
  std::string charset;                  // its parameters, as given
  std::string sec;
  std::string mac;
  std::string applicationId;  // X-Wap-Application-ID
  std::string initiatorUri;   // X-Wap-Initiator-URI
  uint32_t pushFlag = 0;      // Push-flag, 8 bits
  std::string body;           // the content's bytes
};

// Reads the multipart request (the whole request text: request line,
// headers, body).  Result 1; 0 with the badmessage text in `error`.  The
// request is only read.
int ReadPapRequest(std::string_view request, PapRequest& pap, std::string& error);

// The push text of the submission: the PDU as upper-case hexadecimal digit
// pairs, the content type and header fields encoded here and documents
// compiled.  Result 1; 0 with `error` when the content cannot be compiled
// or the text would pass its limit.
int BuildPapPushText(const PapRequest& pap, uint8_t transactionId, std::string& pushText,
                     std::string& error);

// Serves a request whose path begins "/PAP" or "/PPG": answers it in every
// case.
void ProcessPushRequest(WebRequest& request);
