// The codes the relay sends by SMS to prove that a visitor holds a handset:
// the sign-up's authorisation code and the password recovery's code.
//
// A code is four upper-case letters from the system's random source.  It
// is the number's until it is used, for 15 minutes from when it was made,
// and for at most 5 wrong tries; after that the number needs a new one.
// A table also holds how many code SMS went out lately: at most 3 to one
// number and 10 from one client address within 15 minutes, so that nobody
// floods a handset or the SMSC through the pages.  Numbers are compared
// ignoring case.  Each table has its own lock, held only inside a call.
//
// The SMS itself is an "[SMS]" file in the gateway's outbound queue, which
// the gateway's link threads send like any other queued message.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class SmsCodeTable {
 public:
  SmsCodeTable() = default;
  SmsCodeTable(const SmsCodeTable&) = delete;
  SmsCodeTable& operator=(const SmsCodeTable&) = delete;

  // The number's pending code, made when it has none (or its code expired
  // or was used up).  Empty when the random source failed.
  std::string MakeCode(const std::string& number);
  // 1 when `code` (ignoring case) is the number's pending code; 0 when it
  // is not, or the number has none.  A wrong code counts as a try.
  int Check(const std::string& number, const std::string& code);
  // The code is used: forgets it.
  void Remove(const std::string& number);
  // 1 when a code SMS may go to `number` for `client` now, and counts it;
  // 0 when either has had its share.
  int AdmitSend(const std::string& number, const std::string& client);

 private:
  struct Pending {
    std::string code;
    uint32_t madeTick = 0;
    int wrongTries = 0;
  };
  void TrimLocked(uint32_t now);

  std::mutex lock_;                                        // guards everything below
  std::map<std::string, Pending> pending_;                 // upper-cased number
  std::map<std::string, std::vector<uint32_t>> sentTo_;    // number: ticks of code SMS
  std::map<std::string, std::vector<uint32_t>> sentFrom_;  // client address: the same
};

// Writes the "[SMS]" file for `number` with `text` into the gateway's
// outbound queue ("SubmittedBy=" `submittedBy`), complete before it appears
// there.  Result 1 with `name` the file's name (without its directory), 0
// when it could not be written.
int QueueCodeSms(const std::string& submittedBy, const std::string& number, const std::string& text,
                 std::string& name);
