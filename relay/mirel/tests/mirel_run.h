// What the relay's process tests share: a subscriber written through
// Ardent, `mirel` started on the test's home and waited for, its stop, curl
// as the handset or application that talks to it, and tshark reading a push
// the relay sent.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "outside/ardent/ardent.h"
#include "platform/process.h"
#include "testing/curl_with_headers.h"
#include "testing/mirel_process.h"
#include "testing/run_command.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

// A subscriber record of `number` and `password` (and a daily message
// limit when not 0) added through Ardent's MirelAddUser.
inline void AddMirelSubscriber(const std::string& number, const std::string& password,
                               uint32_t dailyLimit = 0) {
  unsigned char record[kMmsUserRecordSize] = {};
  number.copy(reinterpret_cast<char*>(record) + kMmsUserNumberOffset, number.size());
  password.copy(reinterpret_cast<char*>(record) + kMmsUserPasswordOffset, password.size());
  if (dailyLimit != 0) std::memcpy(record + kMmsUserDailyLimitOffset, &dailyLimit, 4);
  ASSERT_NE(MirelAddUser(record), 0);
}

// Starts `mirel` on `home`, its output in "mirel.out" there, and waits up
// to 30 s until curl has an answer from its web port.  Result its pid, 0
// when it did not start; `*answering` whether the port answered.
inline int StartMirelAndWait(const std::string& home, uint16_t webPort, bool* answering) {
  const int pid = StartMirel(home, home + "mirel.out");
  *answering = false;
  if (pid <= 0) return 0;
  const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/";
  *answering = WaitFor([&] { return CurlWithHeaders({url}, 2).status != 0; }, 30000);
  return pid;
}

// tshark's fields of `datagram`, a whole WAP push as the relay sent it to a
// handset, in the pcap file `path` (testing's TsharkMmsPdu pushes a bare
// PDU).  Empty when it was not read as one packet.
inline std::vector<TsharkField> TsharkPushDatagram(const std::string& path,
                                                   const std::string& datagram) {
  if (!WriteUdpPcap(path, {std::vector<unsigned char>(datagram.begin(), datagram.end())}))
    return {};
  std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(path);
  return packets.size() == 1 ? packets[0] : std::vector<TsharkField>();
}

// What curl got: the status of its status line (0 without one), the header
// block and the body.
struct CurlReply {
  int status = 0;
  std::string head;
  std::string body;
};

// curl -s -i with `args` (the URL among them), at most `seconds`.
inline CurlReply RunCurl(const std::vector<std::string>& args, int seconds = 30) {
  const CurlAnswer answer = CurlWithHeaders(args, seconds);
  return {answer.status, answer.Head(), answer.Body()};
}

// curl's post of the MMS file `file` to `url`, with `extra` arguments
// (credentials, headers).
inline CurlReply PostMmsFile(const std::string& url, const std::string& file,
                             const std::vector<std::string>& extra = {}, int seconds = 30) {
  std::vector<std::string> args = {"-H", "Content-Type: application/vnd.wap.mms-message",
                                   "--data-binary", "@" + file};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  return RunCurl(args, seconds);
}
