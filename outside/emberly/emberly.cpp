// The exports of libemberly.so.
#include "outside/emberly/emberly.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/socket_utils.h"
#include "outside/emberly/ucp_messages.h"
#include "outside/emberly/ucp_session.h"
#include "outside/halden/halden.h"
#include "platform/sockets.h"

namespace {

// A std::string built from a null pointer is undefined behaviour, so texts from callers pass
// through here and null becomes empty.
std::string Text(const char* text) {
  return text != nullptr ? text : "";
}

// The result of an exchange: 0 for an ACK, the error code of a NACK.
int ResultCode(const UcpFrame& result) {
  // A NACK carries its code in its second field: "N/04/" gives 4. A code that is missing or not a
  // number makes atoi return 0, which would read as success, so it becomes the syntax error code.
  if (result.IsAck()) return 0;
  const int code = std::atoi(result.Field(1).c_str());
  return code > 0 ? code : kUcpSyntaxError;
}

// Sends the operation on the connection and waits for its result.
int Exchange(Socket socket, const char* link, int ot, std::vector<std::string> fields,
             UcpFrame& result) {
  // The shared_ptr is declared before the guard, so the mutex still exists when the guard unlocks
  // it, even after the drop below. Holding the lock for the whole exchange keeps a yield on the
  // same connection from reading in between.
  const std::shared_ptr<UcpConnection> connection = FindUcpConnection(socket);
  std::lock_guard<std::mutex> hold(connection->lock);
  UcpFrame operation;
  operation.ot = ot;
  operation.fields = std::move(fields);
  const int exchanged =
      ExchangeUcp(socket, *connection, link, operation, UcpCommandTimeout(link), result);
  if (connection->ended) DropUcpConnection(socket);
  // A failed exchange has no result to read, so its own code goes first; the frame is looked at
  // only after 0.
  return exchanged != 0 ? exchanged : ResultCode(result);
}

struct ErrorText {
  int code;
  const char* text;
};
// The protocol's error codes, then the library's own.
constexpr ErrorText kErrorTexts[] = {
    {0, "OK"},
    {1, "Checksum error"},
    {2, "Syntax error"},
    {3, "Operation not supported by system"},
    {4, "Operation not allowed"},
    {5, "Call barring active"},
    {6, "AdC invalid"},
    {7, "Authentication failure"},
    {8, "Legitimisation code for all calls, failure"},
    {9, "GA not valid"},
    {10, "Repetition not allowed"},
    {11, "Legitimisation code for repetition, failure"},
    {12, "Priority call not allowed"},
    {13, "Legitimisation code for priority call, failure"},
    {14, "Urgent message not allowed"},
    {15, "Legitimisation code for urgent message, failure"},
    {16, "Reverse charging not allowed"},
    {17, "Legitimisation code for reverse charging, failure"},
    {18, "Deferred delivery not allowed"},
    {19, "New AC not valid"},
    {20, "New legitimisation code not valid"},
    {21, "Standard text not valid"},
    {22, "Time period not valid"},
    {23, "Message type not supported by system"},
    {24, "Message too long"},
    {25, "Requested standard text not valid"},
    {26, "Message type not valid for the pager type"},
    {27, "Message not found in SMSC"},
    {30, "Subscriber hang-up"},
    {31, "Fax group not supported"},
    {32, "Fax message type not supported"},
    {33, "Address already in list"},
    {34, "Address not in list"},
    {35, "List full, cannot add address to list"},
    {36, "RPID already in use"},
    {37, "Delivery in progress"},
    {38, "Message forwarded"},
    {kUcpNoConnection, "Unable to connect to the UCP server"},
    {kUcpSendFailed, "UCP connection unusable or send failed"},
    {kUcpNoResponse, "No response from the UCP server (timeout or connection lost)"},
    {kUcpNotEncodable, "Message cannot be sent over UCP"},
};

}  // namespace

extern "C" {

int UCPSetDebugMode(int flag) {
  SetUcpDebugEnabled(flag != 0);
  return flag;
}

int UCPConnect(Socket socket, const char* link, const char* host, int port) {
  // Only a # followed by nothing but digits, at least one, is cut: "host#2" becomes "host", while
  // "host#" and "host#2a" stay whole.
  std::string name = Text(host);
  // "name#digits" names a host with a counter behind it.
  if (const size_t hash = name.rfind('#');
      hash != std::string::npos && hash + 1 < name.size() &&
      name.find_first_not_of("0123456789", hash + 1) == std::string::npos)
    name.resize(hash);
  // "#5" is empty after the cut and ends here. The port range is checked because the cast to
  // uint16_t below would turn 65536 into 0.
  if (name.empty() || port <= 0 || port > 65535) return kUcpNoConnection;
  for (const std::string& address : ResolveHostAddresses(name)) {
    if (ConnectSocketIPv4(socket, address, static_cast<uint16_t>(port), kConnectTimeoutMs) != 0) {
      // State is opened only once the connect succeeded, and anew each time, so a socket number
      // used again starts its transaction numbers at 00.
      OpenUcpConnection(socket);
      UcpTrace("(%08X) %s connected to %s:%d", static_cast<unsigned>(socket), Text(link).c_str(),
               address.c_str(), port);
      return 0;
    }
  }
  UcpTrace("(%08X) %s could not connect to %s:%d", static_cast<unsigned>(socket),
           Text(link).c_str(), name.c_str(), port);
  return kUcpNoConnection;
}

int UCPBind(Socket socket, const char* link, const char* user, const char* password) {
  std::vector<std::string> fields;
  std::string why;
  // The fields are built before the connection is looked up, so a login that cannot be encoded
  // leaves the link untouched.
  if (!BuildLoginFields(Text(user), Text(password), fields, why)) {
    UcpReport("login not sent: %s", why.c_str());
    return kUcpNotEncodable;
  }
  UcpFrame result;
  return Exchange(socket, link, kUcpSessionOpen, std::move(fields), result);
}

// The unnamed parameter is the reserved one and is ignored. The order is build, exchange, then
// record, since the key for the store comes from the SMSC's result.
int UCPSubmitMessage(Socket socket, const char* link, const char* sender, const char*,
                     const char* recipient, int protocolId, int dataCoding,
                     const char* userDataHeader, const char* data, uint32_t flags, int binary,
                     const char* options) {
  SubmitArguments submit;
  submit.sender = Text(sender);
  submit.recipient = Text(recipient);
  submit.protocolId = protocolId;
  submit.dataCoding = dataCoding;
  submit.userDataHeader = Text(userDataHeader);
  submit.data = Text(data);
  submit.flags = flags;
  submit.binary = binary != 0;
  std::vector<std::string> fields;
  std::string why;
  if (!BuildSubmitFields(submit, fields, why)) {
    UcpReport("submit to %s not sent: %s", submit.recipient.c_str(), why.c_str());
    return kUcpNotEncodable;
  }
  UcpFrame result;
  const int code = Exchange(socket, link, kUcpSubmit, std::move(fields), result);
  if (code != 0) return code;
  // The ACK's system message names the submission: "AdC:SCTS".
  const std::string key = result.Field(2);
  const std::string options_ = Text(options);
  const std::string localId = OptionValue(options_, "OurMsgId");
  // The entry is filed under the link name, so an empty link, a missing local id or a submit that
  // asked for no receipt stores nothing.
  if ((flags & (kFlagReceiptRequested | kFlagFailureReceiptRequested)) != 0 && link != nullptr &&
      link[0] != '\0' && !localId.empty()) {
    // The SMSC has already accepted the message, so an unusable key is only traced and the result
    // stays 0; an error here would report a sent message as failed.
    if (key.empty() || key.find(':') == std::string::npos) {
      UcpTrace("submit of %s accepted without \"AdC:SCTS\"; its receipt cannot be matched",
               localId.c_str());
    } else {
      SMSCMessageIdAdd(link, key.c_str(), localId.c_str(),
                       OptionValue(options_, "LocalUser").c_str(), submit.sender.c_str(),
                       submit.recipient.c_str());
    }
  }
  return 0;
}

int UCPEnquireLink(Socket socket, const char* link, const char* user) {
  std::vector<std::string> fields;
  std::string why;
  if (!BuildAlertFields(Text(user), fields, why)) {
    UcpReport("alert not sent: %s", why.c_str());
    return kUcpNotEncodable;
  }
  UcpFrame result;
  return Exchange(socket, link, kUcpAlert, std::move(fields), result);
}

int UCPCheckLinkStatus(Socket socket, const char*) {
  const std::shared_ptr<UcpConnection> connection = FindUcpConnection(socket);
  // An ended connection is dropped whatever its buffer holds, unlike a closed socket below, which
  // still yields 1 while bytes are left.
  if (connection->ended) {
    DropUcpConnection(socket);
    return 0;
  }
  if (SocketIdentity(socket) == 0 || IsSocketAlive(socket) == 0) {
    // Frames that arrived before the close are still served by a yield.
    if (!connection->buffer.empty() || BytesWaiting(socket) > 0) return 1;
    DropUcpConnection(socket);
    return 0;
  }
  return 1;
}

void UCPYield(Socket socket, const char* link, int waitSeconds) {
  const std::shared_ptr<UcpConnection> connection = FindUcpConnection(socket);
  std::lock_guard<std::mutex> hold(connection->lock);
  // Zero and negative waits both become 0. The cast comes before the multiplication so that it
  // runs in unsigned arithmetic: 3 gives 3000.
  const uint32_t waitMs = waitSeconds > 0 ? static_cast<uint32_t>(waitSeconds) * 1000 : 0;
  if (ServeUcp(socket, *connection, link, waitMs) < 0) DropUcpConnection(socket);
}

// Codes without an entry get a numbered text: 28 gives "UCP error 28", -9 gives "UCP library error
// -9". Such a text is overwritten by the same thread's next unknown code, so a caller that keeps
// it must copy it.
const char* UCPErrorText(int code) {
  for (const ErrorText& e : kErrorTexts)
    if (e.code == code) return e.text;
  // An unknown code's text lives in a buffer of the calling thread.
  thread_local char unknown[48];
  std::snprintf(unknown, sizeof unknown, code > 0 ? "UCP error %02d" : "UCP library error %d",
                code);
  return unknown;
}

void UCPSetReceiveMessageCallback(SmppReceiveCallback callback) {
  SwapUcpCallback(callback);
}

}  // extern "C"
