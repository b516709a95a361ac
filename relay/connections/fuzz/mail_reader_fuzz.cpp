// libFuzzer target for what the relay's mail side reads from the network:
// SMTP replies, command lines and the data of a DATA command (through a
// socket pair the input is written into), then what is made of them: the
// stored form of a message, an outbound mail's header and its data phase.
// The first byte picks the reader.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/sockets.h"
#include "relay/connections/mail_sockets.h"
#include "relay/connections/smtp_out.h"
#include "relay/connections/smtp_server.h"
#include "relay/core/addressing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The socket pair must take the whole input at once.
  if (size == 0 || size > 65536) return 0;
  int fd[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return 0;
  SetSocketBuffers(fd[1], 0, 262144);
  SendBytes(fd[1], data + 1, size - 1);
  CloseSocket(fd[1]);
  MailConnection c{fd[0], {}};
  std::string text;
  switch (data[0] % 4) {
    case 0:
      while (WaitForResponseSMTP(c, text, 1) != 0 || !c.pending.empty()) {
        if (text.size() > kMailReplyLimit + 65536) abort();
        if (text.empty()) break;
      }
      break;
    case 1:
      while (WaitForResponsePOP3(c, text, 1) != 0) {
        if (text.find('\n') != std::string::npos) abort();
        TrimAtControlChar(text);
        ExtractEMailAddress(text);
      }
      break;
    case 2: {
      bool oversized = false;
      WaitForResponseMultiLinePOP3(c, text, 1, true, &oversized);
      const std::string stored = UnstuffMessageData(text);
      OutboundMailHeader header;
      ReadOutboundMailHeader(stored, header);
      const std::string wire = BuildOutboundData(stored);
      // The data phase ends once, at its last line.
      if (wire.size() < 3 || wire.compare(wire.size() - 3, 3, ".\r\n") != 0) abort();
      if (wire.find("\r\n.\r\n") != std::string::npos && wire.find("\r\n.\r\n") + 5 != wire.size())
        abort();
      break;
    }
    default:
      WaitForResponseMultiLinePOP3(c, text, 1, false);
      break;
  }
  CloseSocket(fd[0]);
  return 0;
}
