// The stand-in of the link dialogs (SMPP, HTTP, UCP/EMI, CIMD2 and modem
// links), until they come with issue 59: one key of the link's section
// edited at a time, in the item format of the connections page (the link
// name, then a TAB and "Key=value" per key whose new value differs from
// the section's), and the link's MMS receive settings.
#include <strings.h>

#include <cstring>
#include <map>
#include <memory>

#include "config/tolva/tolva.h"
#include "core/base/recipients.h"
#include "outside/halden/halden.h"

namespace tolva {
namespace {

constexpr char kTestPrefix[] = "TEST:";

std::string StoredValue(const std::string& name, const std::string& key) {
  char value[500] = "";
  IniFileGetProfileString(Program().gatewayIniPath.c_str(), MakeLinkSectionName(name).c_str(),
                          key.c_str(), "", value, sizeof value);
  return value;
}

// The value the dialog shows for `key`: pending first, then stored.
std::string ShownValue(const std::string& item, const std::string& key) {
  const size_t tab = item.find('\t');
  std::string value;
  if (GetPendingValue(tab == std::string::npos ? nullptr : item.c_str() + tab + 1, key, value))
    return value;
  return StoredValue(item.substr(0, tab), key);
}

// `item` with `key` set to `value`: the key's earlier edit dropped, a new
// one kept only when it differs from the stored value.
std::string WithEdit(const std::string& item, const std::string& key, const std::string& value) {
  const std::string name = item.substr(0, item.find('\t'));
  std::string result = name;
  const std::string prefix = key + "=";
  for (size_t at = item.find('\t'); at != std::string::npos;) {
    const size_t next = item.find('\t', at + 1);
    const std::string entry = item.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    at = next;
    if (strncasecmp(entry.c_str(), prefix.c_str(), prefix.size()) != 0) result += "\t" + entry;
  }
  if (strcasecmp(StoredValue(name, key).c_str(), value.c_str()) != 0)
    result += "\t" + prefix + value;
  return result;
}

}  // namespace

const ui::DialogTemplate& LinkDialogStandInTemplate(const std::string& templateName,
                                                    const std::string& title) {
  // Made once per kind and kept: a template outlives every dialog made of it.
  static std::map<std::string, std::pair<std::string, ui::DialogTemplate>> templates;
  auto [it, made] = templates.try_emplace(templateName, title, kLinkStandInTemplate);
  if (made) {
    it->second.second.name = it->first.c_str();
    it->second.second.title = it->second.first.c_str();
  }
  return it->second.second;
}

ui::DialogProc LinkDialogStandInDlgProc(std::shared_ptr<std::string> buffer) {
  return [buffer](ui::Dialog& dialog, ui::Message message, int id, intptr_t) -> intptr_t {
    if (message == ui::kInitDialog) {
      if (buffer->rfind(kTestPrefix, 0) == 0) {
        Box(&dialog, "The live test of this link comes with its dialog (issue 59).",
            ui::kMbIconInformation);
        dialog.EndDialog(0);
        return 0;
      }
      dialog.SetText(102, buffer->substr(0, buffer->find('\t')));
      return 0;
    }
    if (message != ui::kCommand) return 0;
    if (id == 104 && dialog.GetText(104).find('=') == std::string::npos)
      dialog.SetText(106, ShownValue(*buffer, dialog.GetText(104)));
    if (id == 107) ShowMMSSettings(&dialog, buffer->substr(0, buffer->find('\t')));
    if (id == ui::kIdCancel) dialog.EndDialog(0);
    if (id != ui::kIdOk) return 0;
    const std::string key = dialog.GetText(104);
    const std::string value = dialog.GetText(106);
    if (!key.empty()) {
      // A value is one line of the file and one entry of the item.
      if (key.find_first_of("=\t\r\n") != std::string::npos ||
          value.find_first_of("\t\r\n") != std::string::npos) {
        dialog.SetFocus(104);
        Box(&dialog, "A key holds no \"=\", a key or value no TAB and no line break.",
            ui::kMbIconError);
        return 0;
      }
      const std::string item = WithEdit(*buffer, key, value);
      if (item.size() >= 32768) {
        Box(&dialog, "Too many changes for this link: apply them first.", ui::kMbIconError);
        return 0;
      }
      *buffer = item;
    }
    dialog.EndDialog(1);
    return 0;
  };
}

}  // namespace tolva
