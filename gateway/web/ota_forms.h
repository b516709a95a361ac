// The OTA settings forms: browser and connection settings
// (CHARACTERISTIC-LIST), SyncML settings (SyncSettings, or the OMA
// provisioning form of the SyncML application), IMPS settings (WVSettings)
// and OMA client provisioning (wap-provisioningdoc), each built from form
// fields by one document writer and sent with the framing of ota_send.h.
//
// The writer makes every value one value: "&", "<", ">", '"' and "'" become
// the named entities the compilers turn back, "$" is doubled so that no
// compiler reads a variable, and a value holding a control character, or
// bytes that are no UTF-8 text, is refused with the field's name.  Values
// are cut at their lengths between two characters.  Lines end in CR LF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gateway/web/ota_send.h"
#include "gateway/web/web_request.h"
#include "gateway/web/web_send.h"

enum class OtaForm { kBrowser, kSyncMl, kImps, kOma };

// A value as the documents carry it.
std::string EscapeOtaValue(std::string_view value);

// Writes a document line by line.
class OtaDocumentWriter {
 public:
  // A line of markup as it stands.
  void Line(std::string_view markup);
  // A line of `pattern` with its "%s" replaced by the escaped value.
  void Line(std::string_view pattern, std::string_view value);
  // The line only when the value is not empty.
  void LineIf(std::string_view pattern, std::string_view value);

  const std::string& text() const { return text_; }
  // The elements the lines open (start and empty-element tags).
  size_t elements() const { return elements_; }

 private:
  void CountElements(std::string_view markup);
  std::string text_;
  size_t elements_ = 0;
};

// A document built from a form.
struct OtaFormDocument {
  std::string xml;
  OtaKind kind = OtaKind::kBrowser;
  const char* logKind = "WAPOTA";
  const char* invalidTitle = "Invalid Format for OTA File";
  bool secrets = false;  // a password or secret was given
  size_t elements = 0;   // as the writer counted them
};

// Reads the fields of `form`, checks them and writes the document.  1 with
// `document`; 0 with the message of the invalid-parameter page in `error`.
int BuildOtaFormDocument(const WebRequest& request, OtaForm form, OtaFormDocument& document,
                         std::string& error);

// Serves a form send: the document staged and compiled, then shown
// (OTA_SUBMIT_VIEWXML) or sent.
void SendOtaForm(WebRequest& request, WebSendFields& fields, OtaForm form);
