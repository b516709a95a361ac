// The provisioning API's entry: the administrators' address check and
// login, then only a POST from no foreign page may change anything (the
// credit check, which changes nothing, may come as a GET), and the
// operation of provisioning.h answers.
#include <cstring>

#include "gateway/web/admin_login.h"
#include "gateway/web/provisioning.h"
#include "gateway/web/web_admin.h"
#include "platform/sockets.h"

void ProcessProvisionRequest(Socket s, void* tls, const char* text, size_t headerLength) {
  AdminRequest request = MakeAdminRequest(s, tls, text, headerLength, text ? std::strlen(text) : 0);
  if (CheckAdminIPAddress(request.clientAddress.c_str()) == 0) {
    SendAdminAddressRefusal(request);
    return;
  }
  if (AdmitAdminLogin(request, false) == 0) return;
  if (IsForeignRequestOrigin(request) != 0) {
    SendAdminForbidden(request, "The request was not sent from this server's pages.");
    return;
  }
  ProvisionRequest parameters;
  std::string error;
  ProvisionAnswer answer;
  if (ReadProvisionParameters(request.text, parameters, error) == 0) {
    answer.text = error;
  } else {
    if (!request.post && IsProvisionQuery(parameters) == 0) {
      SendAdminMethodNotAllowed(request);
      return;
    }
    ProvisionCaller caller;
    caller.address = request.clientAddress;
    caller.port = SocketPeerPort(s);
    caller.deleteAllowed = PasswordRuleHolds(request, kAdminPasswordDeleteKey) != 0;
    caller.modifyAllowed = PasswordRuleHolds(request, kAdminPasswordModifyKey) != 0;
    answer = RunProvisionRequest(parameters, caller);
  }
  if (answer.status == 401) {
    SendAdminLoginRequired(request, answer.realm.c_str());
    return;
  }
  SendAdminAnswer(request, FormatProvisionReply(answer));
}
