// The mail text of "mailto:" commands (see two_way_mail.h).
#include "gateway/inbound/two_way_mail.h"

#include <strings.h>

#include <vector>

#include "core/base/placeholders.h"
#include "core/queue/alerts.h"

namespace {

bool HasControl(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// Splits at every byte of `separators`, dropping blanks around each part and
// empty parts.  A part with a control character is no address: made one
// line it could still read as a group and a further recipient ("x Bcc:
// y@z"), so it is dropped.
std::vector<std::string> SplitAddresses(std::string_view list, std::string_view separators) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = list.find_first_of(separators, start);
    std::string_view part = list.substr(start, end == std::string_view::npos ? end : end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty() && !HasControl(part)) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// "Name: a," / " b," / " c": one header whose further lines begin with a
// blank; every address but the last keeps its comma.
void AppendAddressHeader(std::string& mail, const char* name,
                         const std::vector<std::string>& addresses) {
  for (size_t i = 0; i < addresses.size(); ++i) {
    mail += i == 0 ? std::string(name) + ": " : std::string(" ");
    mail += MailHeaderValue(addresses[i]);
    if (i + 1 < addresses.size()) mail += ",";
    mail += "\r\n";
  }
}

}  // namespace

int GetMailQueryParameter(std::string_view command, std::string_view name, std::string& value) {
  value.clear();
  const size_t question = command.find('?');
  if (question == std::string_view::npos) return 0;
  std::string_view query = command.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t equals = item.find('=');
    const std::string_view key = item.substr(0, equals);
    if (key.size() != name.size() || strncasecmp(key.data(), name.data(), name.size()) != 0)
      continue;
    if (equals != std::string_view::npos) value = UrlDecodeValue(item.substr(equals + 1), true);
    return 1;
  }
  return 0;
}

std::string BuildTwoWayMail(std::string_view address, std::string_view sender,
                            std::string_view domain, std::string_view text) {
  std::string mail = "From: " + MailHeaderValue(sender.substr(0, sender.find('@'))) + "@" +
                     MailHeaderValue(domain) + "\r\n";
  AppendAddressHeader(mail, "To", SplitAddresses(address.substr(0, address.find('?')), ","));
  static const struct {
    const char* parameter;
    const char* header;
  } kLists[] = {{"to", "To"}, {"cc", "Cc"}, {"bcc", "Bcc"}};
  std::string value;
  for (const auto& list : kLists)
    if (GetMailQueryParameter(address, list.parameter, value))
      AppendAddressHeader(mail, list.header, SplitAddresses(value, ",&"));
  std::string subject = "SMS";
  if (GetMailQueryParameter(address, "subject", value) && !value.empty()) subject = value;
  mail += "Subject: " + MailHeaderValue(subject) + "\r\n";
  mail += "Content-type: text/plain; charset=\"utf-8\"\r\n\r\n";
  std::string body(text);
  if (GetMailQueryParameter(address, "body", value)) body = value;
  mail += MailBodyLines(body) + "\r\n";
  return mail;
}
