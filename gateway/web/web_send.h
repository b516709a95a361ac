// The web send interface: a request that names recipients ("Phone",
// "PhoneNumber") or a receipt ("ReceiptMessageId") becomes queued
// messages.  This reads the fields every message kind shares, expands the
// recipients, turns a receipt submission into its receipt text, validates,
// answers invalid requests, and hands the request to the builder of its
// message kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/string_list.h"
#include "gateway/web/web_request.h"
#include "platform/clock.h"

// The fields every message kind shares, as the request gave them.
struct WebSendFields {
  StringList recipients;  // normalised numbers, distribution lists expanded
  std::string text;       // UTF-8 text, or hexadecimal data when `binary`
  std::string udh;        // user data header in hexadecimal
  int pid = 0;
  int dcs = 0;
  std::string sender;
  std::string validity;
  std::string serviceType;
  std::string billingInfo;
  std::string acctInfo;
  std::string smscRoute;  // a link or route name that must carry the message
  bool replyRequested = false;
  bool receiptRequested = false;
  bool receiptDelivered = false;  // a receipt being submitted: which one
  bool receiptFailed = false;
  bool receiptIntransit = false;
  std::string receiptMessageId;
  bool inbound = false;   // queue into the inbound queue or an account
  std::string localUser;  // the local-user target ("~SMSIN", an account)
  uint16_t sourcePort = 0;
  uint16_t destPort = 0;
  bool binary = false;
  bool deferred = false;    // DelayUntil gave a year
  LocalTime delayUntil;     // the deferred local time (seconds 0)
  std::string delayText;    // "%04d%02d%02d%02d%02d", empty when not deferred
  bool viewXml = false;     // OTA_SUBMIT_VIEWXML: show, do not send
  std::string continueUrl;  // link target of the answer page
  std::string smppOptions;  // "SMPPOption_name=value; ..."
};

// Reads the shared fields of a send request into `fields` (empty on entry),
// looks up a submitted receipt and validates.  Result 1 when the request is
// valid; 0 with the reason for the invalid-parameter page in `reason`.
int ReadWebSendFields(WebRequest& request, WebSendFields& fields, std::string& reason);

// Serves a send request on the connection (answering it in every case).
void ProcessWebSendRequest(WebRequest& request);

// `text`, written in the code page the request's `charset` value names,
// turned into UTF-8 in place; unchanged when the value is empty or
// "utf-8", names no code page, or the text does not convert.
void ConvertCharsetToUtf8(std::string& text, const std::string& charset);

// The invalid-parameter page with `reason`, logged under
// "ThreadProcessConnection".  Nothing is queued.
void SendInvalidParameterPage(WebRequest& request, const std::string& reason);

// 1 when `route` names a configured link ([TOLVA] Modem1, Modem2, ... up to
// the first empty one) or that link's RouteName, ignoring case.
int IsKnownRoute(const std::string& route);

// A data coding scheme made UCS-2: in the general and message-class groups
// (top bits 00, 11, or 0100) bit 3 is set in it; anything else becomes 0x08.
int MakeUcs2Dcs(int dcs);
