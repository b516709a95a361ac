// The provisioning request "/PROVISION?": an operator's system adds,
// changes or deletes one MMS subscriber with one GET, and reads "OK" or
// "ERROR" and the reason as plain text.
//
// Access is the administration pages' (relay_pages.h): an allowed client
// address and the administrator's Basic credentials, never a password in
// the URL; a request a browser sends from a foreign page is refused, so a
// link elsewhere cannot use the credentials a browser keeps.  A number
// becomes a record or a directory only in "+digits" form.  Modify keeps
// every field the request does not name, and a password is never set
// empty.
#include <string>

#include "core/accounts/mms_subscribers.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "relay/core/relay_logs.h"
#include "relay/web/form_fields.h"
#include "relay/web/relay_handlers.h"
#include "relay/web/relay_http.h"
#include "relay/web/relay_pages.h"

namespace {

constexpr size_t kParameterMax = 101;

// One parameter: present or not, and its value.
struct Parameter {
  bool given = false;
  std::string value;
};

Parameter Read(const AdminRequest& request, const char* name) {
  Parameter p;
  p.given = GetRelayRequestParameter(request.text, name, p.value, kParameterMax) != 0;
  return p;
}

// The first parameter that does not fit its field, as an error text.
std::string CheckSizes(const Parameter& name, const Parameter& password,
                       const Parameter& fullName) {
  if (name.value.size() > kMmsAliasMax) return "Name too long (at most 50 characters)";
  for (char c : name.value)
    if (static_cast<unsigned char>(c) < 0x20) return "Name holds control characters";
  if (password.value.size() > kMmsPasswordMax) return "Password too long (at most 50 characters)";
  if (fullName.value.size() > kMmsFullNameMax) return "FullName too long (at most 100 characters)";
  return {};
}

void SendProvisionAnswer(AdminRequest& request, const std::string& error) {
  std::string answer =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n";
  answer += error.empty() ? "OK\r\n" : "ERROR\r\n" + error + "\r\n";
  SendAdminAnswer(request, answer);
}

}  // namespace

void ProcessMmsProvisionRequest(RelayRequest& relayRequest) {
  relayRequest.keepAlive = false;
  AdminRequest request = MakeRelayPageRequest(relayRequest);
  if (AdmitRelayAdmin(request, "ProcessAdminRequest") == 0) return;
  if (IsForeignRequestOrigin(request) != 0) {
    SendAdminForbidden(request, "This request was sent from another site.");
    return;
  }
  const Parameter action = Read(request, "AdminAction");
  const Parameter number = Read(request, "PhoneNumber");
  const Parameter name = Read(request, "Name");
  const Parameter password = Read(request, "Password");
  const Parameter fullName = Read(request, "FullName");
  const Parameter daily = Read(request, "MaxMsgsPerDay");
  const Parameter monthly = Read(request, "MaxMsgsPerMonth");
  const bool add = EqualsNoCase(action.value, "Add") != 0;
  const bool modify = EqualsNoCase(action.value, "Modify") != 0;
  const bool remove = EqualsNoCase(action.value, "Delete") != 0;
  if (!add && !modify && !remove) {
    SendProvisionAnswer(request, "Unsupported request");
    return;
  }
  if (modify && RelayModifyRuleHolds(request, true) == 0) return;
  if (remove && RelayDeleteRuleHolds(request, true) == 0) return;
  if (number.value.empty()) {
    SendProvisionAnswer(request, "No PhoneNumber specified");
    return;
  }
  if (number.value.size() > kMmsNumberMax || IsInternationalNumber(number.value) == 0) {
    SendProvisionAnswer(
        request, "Invalid PhoneNumber " + number.value + " (international format: + and digits)");
    return;
  }
  const std::string bad = CheckSizes(name, password, fullName);
  if (!bad.empty()) {
    SendProvisionAnswer(request, bad);
    return;
  }
  MirelUserWriter writer;
  if (!writer.Open()) {
    SendProvisionAnswer(request, "Subscriber database busy");
    return;
  }
  MmsSubscriber old;
  const bool exists = writer.Find(number.value, old);
  if (remove) {
    if (!exists) {
      SendProvisionAnswer(request, "User " + number.value + " not found");
      return;
    }
    if (!writer.Delete(number.value)) {
      SendProvisionAnswer(request, "Error deleting user");
      return;
    }
    const std::string alias = old.Alias();
    if (!alias.empty() && EqualsNoCase(writer.FindAlias(alias), number.value))
      writer.DeleteAlias(alias);
    writer.Close();
    DeleteSubscriberDirectory(number.value);
    RelayDebugLog("ProcessMmsProvisionRequest", "Deleted %s", number.value.c_str());
    SendProvisionAnswer(request, "");
    return;
  }
  if (add && exists) {
    SendProvisionAnswer(request, "PhoneNumber " + number.value + " already defined");
    return;
  }
  // The record: a new one from the parameters; a modified one keeps what
  // the request does not name.
  MmsSubscriber record = exists ? old : MmsSubscriber();
  record.SetNumber(number.value);
  const std::string oldAlias = exists ? old.Alias() : std::string();
  const std::string newAlias = name.given ? name.value : oldAlias;
  if (!newAlias.empty() && EqualsNoCase(newAlias, oldAlias) == 0) {
    const std::string owner = writer.FindAlias(newAlias);
    if (!owner.empty() && EqualsNoCase(owner, number.value) == 0) {
      SendProvisionAnswer(request, "Name " + newAlias + " already defined");
      return;
    }
  }
  if (!password.value.empty()) {
    record.SetPassword(password.value);
  } else if (!exists) {
    SendProvisionAnswer(request, "No Password specified");
    return;
  }
  record.SetAlias(newAlias);
  if (fullName.given || !exists) record.SetFullName(fullName.value);
  record.SetLimits(
      daily.given || !exists ? ParseLeadingNumber(daily.value.c_str()) : record.DailyLimit(),
      monthly.given || !exists ? ParseLeadingNumber(monthly.value.c_str()) : record.MonthlyLimit());
  if (!writer.Store(record)) {
    SendProvisionAnswer(request, add ? "Error adding user" : "Error modifying user");
    return;
  }
  if (!oldAlias.empty() && EqualsNoCase(oldAlias, newAlias) == 0 &&
      EqualsNoCase(writer.FindAlias(oldAlias), number.value) != 0) {
    writer.DeleteAlias(oldAlias);
  }
  if (!newAlias.empty()) writer.AddAlias(newAlias, number.value);
  writer.Close();
  SendProvisionAnswer(request, "");
}
