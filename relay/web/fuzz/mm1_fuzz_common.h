// What the MM1 and EAIF fuzz targets share: a private home with one
// subscriber, two application accounts and the internal account's
// password, and a request made of a chosen header block and the input's
// PDU, taken through every step up to the hand-over (nothing is stored).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/base64.h"
#include "core/fuzz/fuzz_home.h"
#include "core/mms/mms_decode.h"
#include "outside/ardent/ardent.h"
#include "relay/core/relay_settings.h"
#include "relay/web/mm1_submission.h"
#include "relay/web/relay_http.h"

inline void SetUpMm1FuzzHome() {
  static bool done = false;
  if (done) return;
  done = true;
  UseFuzzHome("[TOLVA]\r\nLocalSystemPassword=fuzzpw\r\n");
  unsigned char user[kMmsUserRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(user) + kMmsUserNumberOffset, "+447700900001");
  std::strcpy(reinterpret_cast<char*>(user) + kMmsUserPasswordOffset, "pw");
  std::strcpy(reinterpret_cast<char*>(user) + kMmsUserImsiOffset, "234150000000001");
  MirelAddUser(user);
  unsigned char vasp[kVaspAccountRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(vasp) + kVaspNameOffset, "app");
  std::strcpy(reinterpret_cast<char*>(vasp) + kVaspPasswordOffset, "pw");
  vasp[kVaspInboundOffset] = 1;
  std::strcpy(reinterpret_cast<char*>(vasp) + kVaspSenderOffset, "+447700900600");
  VASPAddUser(vasp);
  std::memset(vasp, 0, sizeof vasp);
  std::strcpy(reinterpret_cast<char*>(vasp) + kVaspNameOffset, "127.0.0.1");
  vasp[kVaspInboundOffset] = 1;
  VASPAddUser(vasp);
  gRelaySettings.msisdnHeader = "X-MSISDN";
  gRelaySettings.msisdnHeaderGateways = {"127.0.0.1"};
}

// Runs one post through the checks; aborts when an invariant breaks.
inline void RunMm1FuzzPost(const std::string& target, const std::string& headers,
                           const std::string& pdu, const std::string& client) {
  RelayRequest request;
  request.client = client;
  request.text = "POST " + target + " HTTP/1.1\r\n" + headers +
                 "Content-Type: application/vnd.wap.mms-message\r\n\r\n" + pdu;
  request.headerLength = RequestHeaderLength(request.text);
  request.http11 = true;
  request.keepAlive = true;
  MmsSubmission post;
  std::string answer;
  const int result = PrepareMmsSubmission(request, post, answer);
  if (result == 0 && answer.rfind("HTTP/1.1 ", 0) != 0) abort();
  if (result != 0 && !answer.empty()) abort();
  if (post.recipients.size() > kMaxMmsRecipients + 1) abort();
  if (answer.size() > 2048 + 200) abort();
  if (result == 1 && post.recipients.empty()) abort();
  if (result == 1 && !post.identified) abort();
  // Only a whole PDU goes on to be stored and notified.
  if (result == 1 && CheckMmsPduWhole(post.pdu, post.pduLength) == 0) abort();
}

inline std::string Mm1FuzzBasic(const char* user, const char* password) {
  return "Authorization: Basic " + Base64Encode(std::string(user) + ":" + password) + "\r\n";
}
