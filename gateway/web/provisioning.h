// The provisioning API's operations (/PROVISION): SMS accounts with their
// credits and inbound routing, MMS relay subscribers with their aliases and
// directories, and the phone-number entries of SDK links, one operation
// per request, answered "OK" (and an information line) or "ERROR" and the
// reason.  The entry (ProcessProvisionRequest, web_admin.h) checks the
// client address, the administrator login, the method and the origin and
// hands the request's parameters here.
//
// Safety of what arrives: every parameter longer than its limit is refused
// naming the field, never cut; account names, subscriber numbers and SDK
// numbers are checked before they become paths or INI keys.  A change holds
// the file's one write open -- Halden's account file, or Ardent's writer
// open of subscribers and aliases -- from its checks to its last step, so a
// parallel change by another request or program is never lost.  A step
// that fails after the record was stored (routing entry, credit, alias,
// directory) is named in the ERROR line.
#pragma once

#include <string>

// One parameter: its value and whether it counts as given.
struct ProvisionParameter {
  std::string value;
  bool given = false;
};

struct ProvisionRequest {
  ProvisionParameter type, adminAction, phoneNumber, name, password, fullName;
  ProvisionParameter enableWebLogin, enableSmppLogin, enableSmtpLogin, enableCreditBalance;
  ProvisionParameter forcedSenderAddress, restrictIPAddress, recipientAddresses, throttleSpeed;
  ProvisionParameter creditsToAdd, messageLimitPerDay, messageLimitPerMonth, messageLimitDefault;
  ProvisionParameter webOptions;
  ProvisionParameter action, ipAddress, ipPort;  // SDK links
};

// Reads every parameter of a request (query and form body).  Result 1, or
// 0 with `error` naming the first parameter longer than its limit.
int ReadProvisionParameters(const char* request, ProvisionRequest& out, std::string& error);

// Who asks, as the entry found out.
struct ProvisionCaller {
  std::string address;  // dotted IPv4
  int port = 0;
  // Whether the request's password passes the delete and the modify
  // password rules of the administration area.
  bool deleteAllowed = true;
  bool modifyAllowed = true;
};

struct ProvisionAnswer {
  int status = 200;   // or 401, with `realm`
  std::string realm;  // the realm of a refused delete or modify password
  bool ok = false;
  std::string text;  // the error, or the information line (may be empty)
};

// 1 when the request changes nothing whatever it finds: the SMS credit
// check.  Every other request may change something and needs a POST.
int IsProvisionQuery(const ProvisionRequest& r);

// Carries out one request.
ProvisionAnswer RunProvisionRequest(const ProvisionRequest& r, const ProvisionCaller& caller);

// The whole HTTP reply of an answer with status 200: "OK" or "ERROR" and
// the text, CR LF after every line.
std::string FormatProvisionReply(const ProvisionAnswer& answer);
