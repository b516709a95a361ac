// The generated SMIL of composed MMS.
#include "core/mms/auto_smil.h"

#include "core/base/placeholders.h"
#include "core/base/text_utils.h"

// Turns a list of message parts into one SMIL text in a single pass, keeping the order of the
// parts. BuildAutoSmil has at most one par open; a part joins it unless the par already has one of
// its kind, audio or visual, where text counts as visual. HasSmilPart lets a caller ask first
// whether a presentation is already there.
int HasSmilPart(const std::vector<AutoSmilPart>& parts) {
  for (const AutoSmilPart& p : parts)
    if (EqualsNoCase(p.type, "application/smil")) return 1;
  return 0;
}

std::string BuildAutoSmil(const std::vector<AutoSmilPart>& parts, const AutoSmilSettings& s) {
  std::string smil = "<smil>\r\n";
  if (!s.oldFormat) {
    if (!s.header.empty()) {
      smil += s.header;
    } else {
      smil +=
          "<head>\r\n<layout>\r\n"
          "<region id=\"Image\" height=\"100%\" width=\"100%\" fit=\"meet\"/>\r\n"
          "<region id=\"Text\" height=\"100%\" width=\"100%\" fit=\"scroll\"/>\r\n"
          "</layout>\r\n</head>\r\n";
    }
  }
  smil += "<body>\r\n";
  bool open = false, hasAudio = false, hasVisual = false;
  const auto openPar = [&](const std::string& tag) {
    if (open) smil += "</par>\r\n";
    smil += tag + "\r\n";
    open = true;
    hasAudio = hasVisual = false;
  };
  for (const AutoSmilPart& p : parts) {
    const std::string& type = p.type;
    if (EqualsNoCase(type, "application/smil")) continue;
    // The name is an attribute value: quotes and markup in it are escaped.
    const std::string src = XmlEscape(p.source);
    const bool audio = StartsWithNoCase(type, "audio/") != 0;
    const bool text = EqualsNoCase(type, "text/plain") != 0;
    const bool video = StartsWithNoCase(type, "video/") != 0;
    const bool image = StartsWithNoCase(type, "image/") != 0;
    if (audio) {
      // An audio part that has to open a par takes the image duration. The tag stays when a visual
      // part joins later: image, audio, audio, text gives two pars, and the text is shown for the
      // image's time.
      if (!open || hasAudio) openPar(s.parImage);
      smil += "<audio src=\"" + src + "\"/>\r\n";
      hasAudio = true;
      continue;
    }
    if (!open || hasVisual) openPar(text ? s.parText : video ? s.parVideo : s.parImage);
    hasVisual = true;
    const std::string region = s.oldFormat ? "" : text ? " region=\"Text\"" : " region=\"Image\"";
    // An unknown type still gets a par, as a plain "ref" in the image region.
    const char* element = text ? "text" : video ? "video" : image ? "img" : "ref";
    smil += std::string("<") + element + " src=\"" + src + "\"" + region + "/>\r\n";
  }
  if (open) smil += "</par>\r\n";
  smil += "</body>\r\n</smil>\r\n";
  return smil;
}
