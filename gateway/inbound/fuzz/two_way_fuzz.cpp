// libFuzzer target for two-way commands: a fuzzed command (a program line,
// a URL or a "mailto:"), received text and sender go through the choice and
// filling of the command, the splitting of program lines and the mail
// writer.  A program line keeps the argument count of its template and
// reads back exactly; a mail's header block holds only its own header
// lines, none with a control character, and ends where the body begins.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/fuzz/fuzz_home.h"
#include "gateway/inbound/two_way_choice.h"
#include "gateway/inbound/two_way_mail.h"
#include "platform/process.h"

namespace {

void CheckMail(const std::string& mail) {
  const size_t end = mail.find("\r\n\r\n");
  if (end == std::string::npos) abort();
  const std::string_view headers(mail.data(), end + 2);
  static const char* const kStarts[] = {
      "From: ", "To: ", "Cc: ", "Bcc: ", "Subject: ", "Content-type: ", " "};
  int from = 0, subject = 0, type = 0;
  size_t at = 0;
  while (at < headers.size()) {
    const size_t lineEnd = headers.find("\r\n", at);
    if (lineEnd == std::string_view::npos) abort();
    const std::string_view line = headers.substr(at, lineEnd - at);
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) abort();
    bool known = false;
    for (const char* start : kStarts)
      if (line.substr(0, std::string_view(start).size()) == start) known = true;
    if (!known) abort();
    from += line.substr(0, 6) == "From: ";
    subject += line.substr(0, 9) == "Subject: ";
    type += line.substr(0, 14) == "Content-type: ";
    at = lineEnd + 2;
  }
  if (from != 1 || subject != 1 || type != 1) abort();
  if (!headers.ends_with("Content-type: text/plain; charset=\"utf-8\"\r\n")) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UseFuzzHome("[TOLVA]\r\n[SMPPOptions]\r\nussd_service_op=0501,Integer,1\r\n");
  FuzzedDataProvider in(data, size);
  static const char* const kPrefixes[] = {"/bin/prog ", "http://h/?", "mailto:", ""};
  const std::string prefix = kPrefixes[in.ConsumeIntegralInRange<size_t>(0, 3)];
  const std::string command = prefix + in.ConsumeRandomLengthString(300);
  TwoWayMessage msg;
  msg.sender = in.ConsumeRandomLengthString(40).c_str();
  msg.recipient = "551";
  msg.extras = in.ConsumeRandomLengthString(80).c_str();
  msg.binary = in.ConsumeBool();
  msg.text = in.ConsumeRandomLengthString(1200).c_str();

  // Any list of arguments reads back as it was joined.
  const std::vector<std::string> arguments = SplitCommandLine(msg.text);
  if (SplitCommandLine(JoinCommandLine(arguments)) != arguments) abort();

  const std::vector<TwoWayCommandEntry> table = {{"*", command, true, ""}};
  const std::string text = msg.text;
  TwoWayChoice choice;
  if (GetProgramToExecute(table, msg, choice)) {
    if (choice.command.size() > kTwoWayMaxCommand) abort();
    switch (GetTwoWayCommandKind(command)) {
      case TwoWayCommandKind::kProgram:
        if (SplitCommandLine(choice.command).size() != SplitCommandLine(command).size()) abort();
        break;
      case TwoWayCommandKind::kMail:
        CheckMail(BuildTwoWayMail(std::string_view(choice.command).substr(7), msg.sender,
                                  "sms.example.com", msg.text));
        break;
      case TwoWayCommandKind::kUrl:
        break;
    }
  } else if (!msg.binary) {
    abort();  // the pattern "*" takes every text message
  }
  // The writer over raw inputs too: an address and sender straight from the
  // fuzzer, no URL encoding in between.
  CheckMail(BuildTwoWayMail(command, msg.sender, "d", text));
  return 0;
}
