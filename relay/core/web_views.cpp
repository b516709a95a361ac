// Web views of messages: pages rendered from templates (see web_views.h).
#include "relay/core/web_views.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/mime_charsets.h"
#include "core/base/placeholders.h"
#include "core/base/text_utils.h"
#include "core/mms/image_converters.h"
#include "core/queue/queue_dirs.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/content/audio_converters.h"
#include "relay/content/parse_mms_message.h"
#include "relay/core/addressing.h"
#include "relay/core/delivery_helpers.h"
#include "relay/core/message_store.h"
#include "relay/core/recipient_entries.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_random.h"
#include "relay/core/web_view_notices.h"

namespace {

// Renders a message as a WML and an XHTML page with linked parts and previews, and makes sure the
// recipient is told of it. DeliverWebViewRecipient picks names, directory and template, calls
// RenderWebView and passes the outcome to the notice senders. RenderWebView unpacks the PDU into a
// header file and part files, reads the header back, cuts each template at its markers and repeats
// the text or content block for each part shown. ViewRenderer supplies links and escaped markup
// for both pages. Pages are written before any notice goes out, and views are shared through the
// context by template.
constexpr char kTag[] = "DeliverMMSMessage";

constexpr char kWmlHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n";
// Begins with the UTF-8 byte order mark and already opens the html element, whereas the WML head
// leaves its root element to the code that uses it.
constexpr char kXhtmlHead[] =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!DOCTYPE html PUBLIC \"-//WAPFORUM//DTD XHTML Mobile 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/xhtml-mobile10.dtd\">\r\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n";

// The built-in templates, used when a template file is missing or empty.
std::string BuiltInTemplate(bool smsOnly, bool wml) {
  std::string t;
  if (wml) {
    t = std::string(kWmlHead) + "<wml>\r\n<card id=\"message\" title=\"@@SUBJECT@@\">\r\n<p>\r\n";
    // Every variant keeps the BEGINTEXT and BEGINCONTENT markers, because CutTemplate rejects a
    // template that lacks either one. The SMS-only form has no FROM block: Frame drops the whole
    // line when there is no sender.
    if (smsOnly) {
      t += "<b>From:</b> @@FROM@@<br/>\r\n"
           "<b>Subject:</b> @@SUBJECT@@\r\n<br/><br/>\r\n"
           "@@BEGINTEXT@@\r\n@@TEXT@@<br/>\r\n@@ENDTEXT@@\r\n"
           "@@BEGINCONTENT@@\r\n@@CONTENTPREVIEW@@<br/>\r\n@@CONTENTLINK@@<br/"
           ">\r\n@@ENDCONTENT@@\r\n";
    } else {
      t += "@@BEGINFROM@@<b>From:</b> @@FROM@@<br/>\r\n@@ENDFROM@@\r\n"
           "@@BEGINSUBJECT@@<b>@@SUBJECT@@</b><br/>\r\n@@ENDSUBJECT@@\r\n<br/>\r\n"
           "@@BEGINTEXT@@\r\n@@TEXT@@<br/>\r\n@@ENDTEXT@@\r\n"
           "@@BEGINCONTENT@@\r\n@@CONTENTPREVIEW@@@@CONTENTLINK@@<br/>\r\n@@ENDCONTENT@@\r\n";
    }
    return t + "</p>\r\n</card>\r\n</wml>\r\n";
  }
  t = kXhtmlHead;
  if (smsOnly) {
    // The words "Multimedia Message" are more than decoration here: RenderWebView looks for
    // exactly this text and puts the service's own label in its place.
    t += "<head>\r\n<title>Multimedia Message</title>\r\n</head>\r\n<body>\r\n"
         "<table width=\"100%\" border=\"1\" cellpadding=\"4\" cellspacing=\"0\" "
         "bgcolor=\"#dde4ee\">\r\n"
         "<tr><td bgcolor=\"#335588\"><b><font color=\"#ffffff\">Multimedia Message</font></b> "
         "<a href=\"/\">[X]</a></td></tr>\r\n"
         "<tr><td>\r\n<table>\r\n"
         "<tr><td><b>From:</b></td><td>@@FROM@@</td></tr>\r\n"
         "<tr><td><b>Subject:</b></td><td>@@SUBJECT@@</td></tr>\r\n"
         "</table>\r\n<hr/>\r\n</td></tr>\r\n"
         "@@BEGINTEXT@@\r\n<tr><td bgcolor=\"#ffffff\"><p>@@TEXT@@</p></td></tr>\r\n@@ENDTEXT@@\r\n"
         "@@BEGINCONTENT@@\r\n<tr><td bgcolor=\"#ffffff\">@@CONTENTPREVIEW@@<br/>\r\n"
         "@@CONTENTLINK@@</td></tr>\r\n@@ENDCONTENT@@\r\n"
         "</table>\r\n</body>\r\n</html>\r\n";
  } else {
    t += "<head>\r\n<title>@@SUBJECT@@</title>\r\n"
         "<link rel=\"stylesheet\" type=\"text/css\" href=\"/css/quorlink.css\"/>\r\n"
         "<meta name=\"viewport\" content=\"width=320, user-scalable=yes\"/>\r\n"
         "</head>\r\n<body>\r\n"
         "@@BEGINFROM@@<p class=\"from\">From:&#160;&#160;@@FROM@@</p>\r\n@@ENDFROM@@\r\n"
         "@@BEGINSUBJECT@@<p class=\"subject\">@@SUBJECT@@</p>\r\n@@ENDSUBJECT@@\r\n"
         "@@BEGINTEXT@@\r\n<p class=\"text\">@@TEXT@@</p>\r\n@@ENDTEXT@@\r\n"
         "@@BEGINCONTENT@@\r\n<p class=\"content\">@@CONTENTPREVIEW@@@@CONTENTLINK@@</p>\r\n"
         "@@ENDCONTENT@@\r\n"
         "</body>\r\n</html>\r\n";
  }
  return t;
}

size_t FindNoCase(std::string_view text, std::string_view token, size_t from = 0) {
  // A start beyond the end is answered here, since substr would throw for it. The result counts
  // from the beginning of `text`, not from `from`.
  if (from > text.size()) return std::string::npos;
  const size_t at = FindTextNoCase(text.substr(from), token);
  return at == std::string::npos ? at : at + from;
}

// The end of a marker at `at`: the marker and the control characters and
// blanks after it.
size_t MarkerEnd(std::string_view text, size_t at, size_t length) {
  // Compared as unsigned, so that bytes of UTF-8 characters, all above 0x7F, are not taken for
  // blanks.
  size_t end = at + length;
  while (end < text.size() && static_cast<unsigned char>(text[end]) <= ' ') ++end;
  return end;
}

void RemoveMarkers(std::string& text, std::string_view marker) {
  // Each round erases at least the marker itself, so the loop ends. It searches from the start
  // again, which also finds a marker that the removal has joined together.
  for (size_t at; (at = FindNoCase(text, marker)) != std::string::npos;)
    text.erase(at, MarkerEnd(text, at, marker.size()) - at);
}

// Removes every block from `begin` to `end` with its content.
void RemoveBlocks(std::string& text, std::string_view begin, std::string_view end) {
  for (size_t at; (at = FindNoCase(text, begin)) != std::string::npos;) {
    const size_t close = FindNoCase(text, end, at);
    // A block without its end marker reaches to the end of the text, so everything behind the
    // begin marker goes.
    const size_t stop =
        close == std::string::npos ? text.size() : MarkerEnd(text, close, end.size());
    text.erase(at, stop - at);
  }
}

// Removes every line that holds `token`.
void RemoveLinesHolding(std::string& text, std::string_view token) {
  for (size_t at; (at = FindNoCase(text, token)) != std::string::npos;) {
    // In "a\nb@@FROM@@\nc" the token is at 3 and the line break before it at 1, so the line from 2
    // up to and including its own break is erased, leaving "a\nc". A token on the first line
    // erases from 0, one on the last line up to the end.
    const size_t start = at == 0 ? 0 : text.rfind('\n', at - 1);
    const size_t from = start == std::string::npos || at == 0 ? 0 : start + 1;
    const size_t newline = text.find('\n', at);
    text.erase(from, newline == std::string::npos ? std::string::npos : newline + 1 - from);
  }
}

using TokenValues = std::vector<std::pair<std::string_view, std::string>>;

// Every token of `values` (case ignored) replaced by its value in one pass:
// an inserted value is never searched again.
std::string FillTokens(std::string_view text, const TokenValues& values) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '@' && i + 1 < text.size() && text[i + 1] == '@') {
      // The first entry that matches wins, so the order of `values` matters if one token begins
      // with another.
      for (const auto& [token, value] : values) {
        if (StartsWithNoCase(text.substr(i), token) != 0) {
          out += value;
          i += token.size();
          replaced = true;
          break;
        }
      }
    }
    // Text that matches no token, including an unknown "@@...@@", is copied unchanged.
    if (!replaced) out += text[i++];
  }
  return out;
}

// A file name or a value in a link: everything but ASCII letters, digits,
// "-", "." and "_" as "%XX".
std::string UrlEncodePart(std::string_view value) {
  std::string out;
  for (char c : value) {
    // The unsigned type keeps the shift below within 0 to 15. A blank becomes "%20".
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= 'a' && byte <= 'z') || byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else {
      out += '%';
      out += HexDigitChar(byte >> 4);
      out += HexDigitChar(byte & 0x0F);
    }
  }
  return out;
}

// An unreadable file and an empty one give the same result, on which RenderWebView falls back to
// the built-in template.
std::string ReadTemplateFile(const std::string& path) {
  std::string text;
  if (ReadWholeFile(path, text) != 1) text.clear();
  return text;
}

// A template cut at its markers.
struct TemplatePieces {
  // Stays false, with all pieces empty, when a begin marker is missing; the renderer then adds
  // nothing to the page.
  bool usable = false;
  std::string head, textBlock, contentBlock, between, tail;
  bool textFirst = true;
};

// "A@@BEGINTEXT@@T@@ENDTEXT@@B@@BEGINCONTENT@@C@@ENDCONTENT@@D" gives head "A", text block "T",
// between "B", content block "C" and tail "D". Blanks and line breaks directly behind a marker are
// dropped with it. The two blocks may come in either order.
TemplatePieces CutTemplate(const std::string& text, const char* logName) {
  TemplatePieces pieces;
  const size_t beginText = FindNoCase(text, "@@BEGINTEXT@@");
  const size_t beginContent = FindNoCase(text, "@@BEGINCONTENT@@");
  if (beginText == std::string::npos) {
    RelayDebugLog(kTag, "Invalid %s file -- no @@BEGINTEXT@@ marker", logName);
    return pieces;
  }
  if (beginContent == std::string::npos) {
    RelayDebugLog(kTag, "Invalid %s file -- no @@BEGINCONTENT@@ marker", logName);
    return pieces;
  }
  pieces.usable = true;
  pieces.textFirst = beginText < beginContent;
  // One block: from its begin marker to its end marker, else to the other
  // block's begin marker (when that follows) or the end of the template.
  auto block = [&](size_t begin, size_t beginLength, const char* endMarker, size_t other,
                   std::string& out) {
    const size_t from = MarkerEnd(text, begin, beginLength);
    size_t close = FindNoCase(text, endMarker, from);
    size_t after;
    if (close == std::string::npos) {
      // `other` ends the block only if it lies behind `begin`. For the second block it never does,
      // so a missing end marker there takes the rest of the template and leaves the tail empty.
      close = other > begin ? other : text.size();
      after = close;
    } else {
      after = MarkerEnd(text, close, std::string_view(endMarker).size());
    }
    out = text.substr(from, close - from);
    return after;
  };
  const size_t first = std::min(beginText, beginContent);
  pieces.head = text.substr(0, first);
  if (pieces.textFirst) {
    // 13 and 16 are the lengths of the two begin markers and have to change with them.
    const size_t afterText = block(beginText, 13, "@@ENDTEXT@@", beginContent, pieces.textBlock);
    // If the first end marker stands behind the start of the second block, there is no text
    // between the blocks and the subtraction would wrap around.
    pieces.between =
        text.substr(afterText, beginContent > afterText ? beginContent - afterText : 0);
    pieces.tail =
        text.substr(block(beginContent, 16, "@@ENDCONTENT@@", beginText, pieces.contentBlock));
  } else {
    const size_t afterContent =
        block(beginContent, 16, "@@ENDCONTENT@@", beginText, pieces.contentBlock);
    pieces.between =
        text.substr(afterContent, beginText > afterContent ? beginText - afterContent : 0);
    pieces.tail = text.substr(block(beginText, 13, "@@ENDTEXT@@", beginContent, pieces.textBlock));
  }
  return pieces;
}

// One part line of the header file.
struct PagePart {
  // The bare name without any directory; the part is looked up in the message's own part
  // directory.
  std::string fileName;
  std::string type;        // lower case, without parameters
  std::string parameters;  // after the first ";"
};

struct HeaderFileView {
  // Tells a header file that could not be read from one that lists no parts.
  bool opened = false;
  std::string subject;
  bool subjectFound = false;
  std::vector<PagePart> parts;
};

std::string TrimmedLine(std::string_view line) {
  size_t a = 0, b = line.size();
  while (a < b && static_cast<unsigned char>(line[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(line[b - 1]) <= ' ') --b;
  return std::string(line.substr(a, b - a));
}

HeaderFileView ReadHeaderFile(const std::string& path) {
  HeaderFileView view;
  std::string text;
  if (ReadWholeFile(path, text) != 1) return view;
  view.opened = true;
  for (const std::string_view line : SplitLines(text)) {
    // The first Subject line wins, even when it is empty; a later one matches neither branch and
    // is ignored.
    if (!view.subjectFound && StartsWithNoCase(line, "Subject:") != 0) {
      view.subjectFound = true;
      // The encoded value is cut to 250 bytes first, and the decoded text is held to the same
      // limit.
      view.subject = TrimmedLine(line.substr(8)).substr(0, 250);
      DecodeRFC2047ToUTF8(view.subject, 250);
    } else if (StartsWithNoCase(line, "X-Quormedia-Content-Location:") != 0) {
      const std::string value = TrimmedLine(line.substr(29));
      // A line is name, type and parameters separated by ";". "/x/pic.jpg;image/jpeg;name=a" gives
      // "pic.jpg", "image/jpeg" and "name=a". Without a ";" the type stays empty and the part is
      // later linked as a plain file.
      const size_t semi = value.find(';');
      std::string location = value.substr(0, semi);
      // Both kinds of slash end a directory, whatever the platform.
      const size_t slash = location.find_last_of("\\/");
      PagePart part;
      part.fileName = slash == std::string::npos ? location : location.substr(slash + 1);
      if (semi != std::string::npos) {
        const std::string rest = value.substr(semi + 1);
        const size_t next = rest.find(';');
        part.type = TrimmedLine(rest.substr(0, next));
        if (next != std::string::npos) part.parameters = rest.substr(next + 1);
      }
      // RenderWebView compares some types with ==, so they must be in lower case by then.
      for (char& c : part.type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A name the decoder would never write cannot lead out of the part
      // directory.
      if (part.fileName.empty() || part.fileName == "." || part.fileName == ".." ||
          part.fileName.find('\0') != std::string::npos)
        continue;
      view.parts.push_back(std::move(part));
    }
  }
  return view;
}

// The "charset=" parameter: quoted, or up to ";", "," or a blank; at most
// 99 characters.
std::string CharsetOf(std::string_view parameters) {
  const size_t at = FindNoCase(parameters, "charset=");
  if (at == std::string::npos) return "";
  std::string_view rest = parameters.substr(at + 8);
  std::string out;
  if (!rest.empty() && rest[0] == '"') {
    rest.remove_prefix(1);
    // With the closing quote missing, find returns npos and the rest of the parameters is taken.
    out = std::string(rest.substr(0, rest.find('"')));
  } else {
    out = std::string(rest.substr(0, rest.find_first_of(";, \t")));
  }
  return out.substr(0, 99);
}

std::string TextPartAsUtf8(std::string text, const std::string& charset) {
  // A part that names no charset is taken to be UTF-8 already.
  if (charset.empty() || EqualsNoCase(charset, "utf-8") != 0) return text;
  if (EqualsNoCase(charset, "iso-10646-ucs-2") != 0) {
    // Two-byte units are read as big-endian unless the text opens with FF FE. The mark itself is
    // skipped either way: FF FE 41 00 gives the single character "A".
    bool little = false;
    size_t start = 0;
    if (text.size() >= 2) {
      const auto b0 = static_cast<unsigned char>(text[0]), b1 = static_cast<unsigned char>(text[1]);
      if (b0 == 0xFF && b1 == 0xFE) little = true, start = 2;
      if (b0 == 0xFE && b1 == 0xFF) start = 2;
    }
    std::vector<uint16_t> units;
    // The bound leaves out an odd last byte, which cannot form a unit.
    for (size_t i = start; i + 1 < text.size(); i += 2) {
      const auto hi = static_cast<unsigned char>(text[little ? i + 1 : i]);
      const auto lo = static_cast<unsigned char>(text[little ? i : i + 1]);
      units.push_back(static_cast<uint16_t>(hi << 8 | lo));
    }
    return ConvertUTF16ToUTF8(units);
  }
  const unsigned codePage = CharsetToCodePage(charset);
  // A charset without a known code page leaves the bytes as they are.
  if (codePage != 0) ConvertCodePageToUTF8(text, codePage);
  return text;
}

bool FileExists(const std::string& path) {
  // Taking the error code keeps the check from throwing; a path that cannot be examined, like a
  // directory, counts as no file.
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The slash is kept so that a name can be appended directly; a path without one gives an empty
  // string.
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string WithoutExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  // A dot at the very start does not begin an extension: ".jpg" stays whole, while "a.b.jpg"
  // becomes "a.b".
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The extension ImageMagick reads an image type by.
const char* ImageExtension(std::string_view type) {
  if (StartsWithNoCase(type, "image/jpeg") || StartsWithNoCase(type, "image/jpg")) return ".jpg";
  if (StartsWithNoCase(type, "image/gif")) return ".gif";
  if (StartsWithNoCase(type, "image/png")) return ".png";
  if (StartsWithNoCase(type, "image/vnd.wap.wbmp")) return ".wbmp";
  if (StartsWithNoCase(type, "image/bmp")) return ".bmp";
  return ".img";
}

}  // namespace

DrmContent ReadDrmMessage(const std::string& data) {
  DrmContent drm;
  size_t at = 0;
  // Accepts lines ended by LF or CR LF. After a last line without an end, `at` is one past the
  // size of the data, which is why the body is cut with std::min below.
  auto nextLine = [&](std::string& line) {
    if (at >= data.size()) return false;
    size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    line = data.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    return true;
  };
  // The first line of the data serves as the delimiter, with its leading dashes, so no boundary
  // parameter is needed. Empty data or an empty first line returns an empty result.
  std::string boundary;
  if (!nextLine(boundary) || boundary.empty()) return drm;
  // Two rounds are enough for a rights object followed by the content. The type is cleared for
  // each part so that the rights type does not carry over to content without a type line.
  for (int round = 0; round < 2; ++round) {
    std::string line;
    drm.type.clear();
    while (nextLine(line) && !line.empty()) {
      if (StartsWithNoCase(line, "Content-type:") != 0) drm.type = TrimmedLine(line.substr(13));
    }
    if (StartsWithNoCase(drm.type, "application/vnd.oma.drm.rights+") == 0) break;
    // Rights first: on to the next boundary line and its headers.
    while (nextLine(line) && line != boundary) {
    }
  }
  // The CR LF before the boundary belongs to the delimiter, not to the content. Without a closing
  // boundary the body runs to the end of the data.
  const size_t end = data.find("\r\n" + boundary, at);
  drm.body = data.substr(std::min(at, data.size()),
                         end == std::string::npos ? std::string::npos : end - at);
  return drm;
}

namespace {

const std::string& DownloadLabel(std::string_view type) {
  // The four labels are read on the first call and kept as long as the process runs, so later
  // changes to these texts are not picked up.
  static const std::string image = GetTextDownloadImage();
  static const std::string audio = GetTextDownloadAudio();
  static const std::string video = GetTextDownloadVideo();
  static const std::string file = GetTextDownloadFile();
  if (StartsWithNoCase(type, "image/")) return image;
  if (StartsWithNoCase(type, "audio/") || StartsWithNoCase(type, "text/x-imelody")) return audio;
  if (StartsWithNoCase(type, "video/")) return video;
  return file;
}

// The template options "MMWAPTemplate-" name "=" value.
std::vector<std::pair<std::string, std::string>> TemplateOptions(const DeliveryOptions* options) {
  // "MMWAPTemplate-Color=red" gives the token "@@Color@@" with the value "red". An option without
  // "=" or without a name is skipped, and further "=" signs belong to the value.
  std::vector<std::pair<std::string, std::string>> out;
  if (options == nullptr) return out;
  constexpr std::string_view kPrefix = "MMWAPTemplate-";
  for (const std::string& item : *options) {
    if (StartsWithNoCase(item, kPrefix) == 0) continue;
    const size_t equals = item.find('=', kPrefix.size());
    if (equals == std::string::npos || equals == kPrefix.size()) continue;
    WriteRelayDebugLog(kTag, item.c_str());
    out.emplace_back("@@" + item.substr(kPrefix.size(), equals - kPrefix.size()) + "@@",
                     item.substr(equals + 1));
  }
  return out;
}

// Everything one page is built from.
struct PageState {
  // One state exists per markup language; both are filled from the same parts but with different
  // escaping.
  bool wml = false;
  TemplatePieces pieces;
  std::string body;  // the blocks appended so far
};

// The markup of one part in a content block.
struct PartMarkup {
  std::string preview, link, url;
};

// Turns parts into markup for both pages. It keeps no page content itself: callers pass in the
// PageState to append to. The request is held by reference, so it must outlive the renderer.
class ViewRenderer {
 public:
  ViewRenderer(const WebViewRequest& request, std::string subject)
      : request_(request), subject_(std::move(subject)) {
    char code[8];
    std::snprintf(code, sizeof code, "%04u", request.accessCode % 10000);
    // Ends with an open "Ref=", which LinkTo completes with the file name for each link.
    query_ = "?PhoneNumber=" + UrlEncodePart(request.recipient) + "&Code=" + code + "&Ref=";
  }

  // The link of a file of the view, for `href` and `src`.
  std::string LinkTo(const std::string& fileName) const {
    const std::string encoded = UrlEncodePart(fileName);
    // An SMS-only link is relative and carries the recipient and the code, as in
    // "pic.jpg?PhoneNumber=123&Code=0042&Ref=pic.jpg". A web view's link is a path under its own
    // name and needs neither.
    if (request_.smsOnly) return encoded + query_ + encoded;
    return "/" + request_.webName + "/" + encoded;
  }

  PartMarkup Markup(const std::string& target, const std::string& shown, std::string_view type,
                    const std::string& preview, bool wml) const {
    PartMarkup m;
    // Everything is escaped before it goes between the tags; the "&" signs of an SMS-only link
    // would otherwise break the XML.
    const std::string label = EscapePageText(DownloadLabel(type), wml);
    const std::string name = EscapePageText(shown, wml);
    const std::string link = EscapePageText(LinkTo(target), wml);
    // Videos count as pictures in web views alone, matching RenderWebView, which makes previews of
    // them there.
    const bool picture = StartsWithNoCase(type, "image/") != 0 ||
                         (!request_.smsOnly && StartsWithNoCase(type, "video/") != 0);
    if (!preview.empty()) {
      const std::string src = EscapePageText(LinkTo(preview), wml);
      // In an SMS-only copy the preview is a bare image; in a web view the image itself also leads
      // to the file.
      if (request_.smsOnly)
        m.preview = "<img src=\"" + src + "\" alt=\"Image\"/>\r\n<br/>\r\n";
      else
        m.preview =
            "<a href=\"" + link + "\"><img src=\"" + src + "\" alt=\"Image\"/></a>\r\n<br/>\r\n";
    }
    if (picture)
      m.link = "<a href=\"" + link + "\">" + label + " " + name + "</a>\r\n<br/>\r\n";
    else if (request_.smsOnly)
      m.link = label + ":  <a href=\"" + link + "\">" + name + "</a>\r\n<br/>\r\n";
    else
      m.link = "<a href=\"" + link + "\">" + label + "  " + name + "</a>\r\n<br/>\r\n";
    m.url = link;
    return m;
  }

  void AddText(PageState& page, const std::string& text) const {
    if (!page.pieces.usable) return;
    // The block is filled anew for each text part, so the body grows in the order of the message's
    // parts.
    page.body += FillTokens(page.pieces.textBlock, {{"@@TEXT@@", EscapePageText(text, page.wml)}});
  }

  void AddContent(PageState& page, const PartMarkup& m, const std::string& shown) const {
    if (!page.pieces.usable) return;
    page.body += FillTokens(page.pieces.contentBlock,
                            {{"@@CONTENTPREVIEW@@", m.preview},
                             {"@@CONTENTLINK@@", m.link},
                             {"@@CONTENTURL@@", m.url},
                             {"@@CONTENTFILENAME@@", EscapePageText(shown, page.wml)}});
  }

  // The head, between and tail with the FROM and SUBJECT values.
  std::string Frame(const std::string& piece, bool wml) const {
    std::string text = piece;
    // Whole blocks have to go before the loop below strips the markers, since without these there
    // is nothing left to show where an empty block begins and ends.
    if (request_.from.empty()) {
      if (request_.smsOnly) {
        RemoveLinesHolding(text, "@@FROM@@");
      } else {
        RemoveBlocks(text, "@@BEGINFROM@@", "@@ENDFROM@@");
      }
    }
    if (subject_.empty()) RemoveBlocks(text, "@@BEGINSUBJECT@@", "@@ENDSUBJECT@@");
    for (const char* marker :
         {"@@BEGINFROM@@", "@@ENDFROM@@", "@@BEGINSUBJECT@@", "@@ENDSUBJECT@@"})
      RemoveMarkers(text, marker);
    // The values go in last, so a sender or subject containing something like "@@BEGINFROM@@"
    // appears as text and is not treated as a marker.
    return FillTokens(text, {{"@@FROM@@", EscapePageText(request_.from, wml)},
                             {"@@SUBJECT@@", EscapePageText(subject_, wml)}});
  }

  std::string Finish(const PageState& page) const {
    if (!page.pieces.usable) return "";
    // The body already mixes text and content blocks in part order, so the text between the two
    // blocks of the template comes once, after all of them.
    return Frame(page.pieces.head, page.wml) + page.body + Frame(page.pieces.between, page.wml) +
           Frame(page.pieces.tail, page.wml);
  }

 private:
  const WebViewRequest& request_;
  std::string subject_;
  std::string query_;
};

// The WML page of a web view written without a template, every variable
// text escaped.
// `from` is the FROM value (the display name and the sender in brackets).
std::string DirectWmlPage(std::string_view from, const std::string& subject, bool isDefault,
                          const std::vector<std::string>& texts,
                          const std::vector<std::string>& links) {
  std::string page = std::string(kWmlHead) + "<wml>\r\n<card id=\"message\" title=\"" +
                     EscapePageText(subject, true) + "\">\r\n<p>\r\n";
  if (!from.empty())
    page += "<b>" + EscapePageText(GetTextFrom(), true) + ":</b> " + EscapePageText(from, true) +
            "<br/>\r\n";
  // The default label still serves as the card's title but is not repeated as a subject line.
  if (!isDefault)
    page += "<b>" + EscapePageText(GetTextSubject(), true) + ":</b> " +
            EscapePageText(subject, true) + "<br/>\r\n";
  page += "<br/>\r\n";
  for (const std::string& text : texts) {
    size_t from = 0;
    // The "<=" gives an empty text one empty line. For "a\nb" the loop starts at 0 and 2 and ends
    // at 4. A line may end in LF or CR LF and is written with CR LF.
    while (from <= text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(from, end - from);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      page += EscapePageText(line, true) + "\r\n";
      from = end + 1;
    }
    page += "<br/>\r\n";
  }
  // These pieces are finished markup from ViewRenderer; escaping them again would show the tags as
  // text.
  for (const std::string& link : links) page += link;
  return page + "</p>\r\n</card>\r\n</wml>\r\n";
}

}  // namespace

std::string EscapePageText(std::string_view text, bool wml) {
  // Characters are cleaned first and XML-escaped afterwards in one go. For WML "$5" becomes "$$5",
  // while XHTML leaves the sign alone.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == '$' && wml) {
      clean += "$$";  // WML reads "$" as the start of a variable
    } else if (static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n' && c != '\t') {
      // Control characters other than line breaks and tabs are not
      // allowed in XML at all.
      clean += ' ';
    } else {
      clean += c;
    }
  }
  return XmlEscape(clean, true);
}

std::string BuildWebViewFrom(std::string_view displayName, std::string_view sender,
                             std::string_view account, bool smsOnly) {
  std::string shown(WithoutRoutingSuffix(sender));
  // The account replaces a missing sender in an SMS-only copy, or in a web view if it is an
  // application's. Otherwise the result can be empty, and Frame then removes the From part.
  if (shown.empty() && (smsOnly || IsVaspAccount(account))) shown = std::string(account);
  if (displayName.empty()) return shown;
  if (shown.empty()) return std::string(displayName);
  // A name and a number together give, for example, "Shop (12345)".
  return std::string(displayName) + " (" + shown + ")";
}

WebViewResult RenderWebView(const unsigned char* pdu, size_t length, std::string_view sender,
                            const WebViewRequest& request) {
  WebViewResult result;
  const std::string headerPath = request.basePath + ".HDR";
  const std::string senderText(sender);
  // Must run before ReadHeaderFile: it writes the header file that is read next and the part files
  // that the loop below opens. An empty sender is passed as null.
  ParseMMSMessageToFile(pdu, length, nullptr, senderText.empty() ? nullptr : senderText.c_str(),
                        nullptr, 0, headerPath.c_str(), WriteDebugLog);
  const HeaderFileView header = ReadHeaderFile(headerPath);
  const std::string label = GetTextMultimediaMessage();
  // Set before the first return, so a caller has a subject to show even when the rendering fails.
  result.subject = header.subject.empty() ? label : header.subject;
  if (!header.opened) {
    RelayDebugLog(kTag, "Unable to open %s", headerPath.c_str());
    return result;
  }

  // The templates.
  std::string wmlText, htmText;
  const char* wmlName = request.smsOnly ? "MSGTEMPLATE.WML" : "MMWAP-TEMPLATE.WML";
  const char* htmName = request.smsOnly ? "MSGTEMPLATE.HTM" : "MMWAP-TEMPLATE.HTM";
  if (request.smsOnly) {
    wmlText = ReadTemplateFile(request.templateDirectory + "msgtemplate.wml");
    htmText = ReadTemplateFile(request.templateDirectory + "msgtemplate.htm");
  } else {
    if (IsSafeTemplateName(request.templateName) &&
        FileExists(request.templateDirectory + request.templateName)) {
      // One named template serves both pages; they differ afterwards only in how the inserted
      // values are escaped and marked up. Its extension becomes that of the first page.
      wmlText = htmText = ReadTemplateFile(request.templateDirectory + request.templateName);
      const size_t dot = request.templateName.rfind('.');
      if (dot != std::string::npos && dot + 1 < request.templateName.size())
        result.firstExtension = request.templateName.substr(dot + 1);
    } else {
      wmlText = ReadTemplateFile(request.templateDirectory + "mmwap-template.wml");
      htmText = ReadTemplateFile(request.templateDirectory + "mmwap-template.htm");
    }
  }
  // Decided separately for each page, so one template file can be present while the other comes
  // from the built-in text.
  if (wmlText.empty()) wmlText = BuiltInTemplate(request.smsOnly, true);
  if (htmText.empty()) htmText = BuiltInTemplate(request.smsOnly, false);
  if (request.smsOnly && label != "Multimedia Message") {
    // The loaded XHTML template names the page in the service's language.
    std::string replaced;
    // Copies into a new string and moves on past each hit, so a label that itself contains the
    // searched words cannot make the loop run forever. On the last round `at` is npos and the
    // remainder is taken.
    for (size_t from = 0;;) {
      const size_t at = htmText.find("Multimedia Message", from);
      replaced += htmText.substr(from, at - from);
      if (at == std::string::npos) break;
      replaced += EscapePageText(label, false);
      from = at + 18;
    }
    htmText = replaced;
  }
  if (!request.smsOnly) {
    // Template options fill fields of both pages; their values are text.
    const auto options = TemplateOptions(request.options);
    // The tokens here are views into the strings of `options`, which therefore has to stay alive
    // until both templates are filled.
    TokenValues wmlValues, htmValues;
    for (const auto& [token, value] : options) {
      wmlValues.emplace_back(token, EscapePageText(value, true));
      htmValues.emplace_back(token, EscapePageText(value, false));
    }
    if (!options.empty()) {
      // Done before the templates are cut, so an option's token works in every piece, the repeated
      // blocks included.
      wmlText = FillTokens(wmlText, wmlValues);
      htmText = FillTokens(htmText, htmValues);
    }
  }

  PageState wml{true, CutTemplate(wmlText, wmlName), ""};
  PageState htm{false, CutTemplate(htmText, htmName), ""};
  ViewRenderer renderer(request, result.subject);

  const std::string partDirectory = MmsPartDirectoryFor(headerPath) + "/";
  const std::string pageDirectory = DirectoryOf(request.basePath);
  // Collected alongside the template pages in case the WML template turns out to be unusable and
  // DirectWmlPage has to write the page.
  std::vector<std::string> directTexts, directLinks;
  // The running number keeps preview names apart when parts share a stem: "pic.gif" and "pic.png"
  // give "pic-1-small.jpg" and "pic-2-small.jpg". It also counts attempts that fail.
  unsigned previews = 0;
  for (const PagePart& part : header.parts) {
    const std::string path = partDirectory + part.fileName;
    if (part.type == "text/plain") {
      std::string text;
      if (ReadWholeFile(path, text) != 1) {
        std::fprintf(stderr, "Unable to open %s\r\n", path.c_str());
        // A text that cannot be read is left out and the rest of the message is still shown.
        continue;
      }
      const std::string charset = CharsetOf(part.parameters);
      if (!charset.empty()) std::fprintf(stderr, "charset for text is %s\r\n", charset.c_str());
      text = TextPartAsUtf8(std::move(text), charset);
      renderer.AddText(wml, text);
      renderer.AddText(htm, text);
      directTexts.push_back(text);
      continue;
    }
    // The presentation part only describes layout, so it gets no link.
    if (part.type == "application/smil") continue;

    std::string target = part.fileName;  // the file the link goes to
    std::string shown = part.fileName;   // the name the page shows
    std::string type = part.type;
    std::string imageSource;  // the file a preview is made from
    std::string tempFile;
    if (part.type == "application/vnd.oma.drm.message") {
      // A protected part is offered under a name ending in ".dm". A part that lacks the ending is
      // renamed on disk, and if that fails the link keeps the name the file still has.
      if (!(target.size() > 3 && EqualsNoCase(target.substr(target.size() - 3), ".dm") != 0)) {
        target += ".dm";
        if (RenameSharedFile(path, partDirectory + target, true) != 1) target = part.fileName;
      }
      shown = target.size() > 3 ? target.substr(0, target.size() - 3) : target;
      std::string data;
      if (ReadWholeFile(partDirectory + target, data) != 1) continue;
      const DrmContent drm = ReadDrmMessage(data);
      // From here on the type inside the wrapper decides label and markup, while the link still
      // leads to the wrapped file.
      type = drm.type;
      if (StartsWithNoCase(type, "image/") != 0) {
        // The relay names the temporary file: the inner part's own location
        // is the sender's text.
        char name[32];
        std::snprintf(name, sizeof name, "temp-%08X", NextRandom());
        tempFile = pageDirectory + name + ImageExtension(type);
        RelayDebugLog("Debug", "DRM content %s written to %s", target.c_str(), tempFile.c_str());
        // If the write fails, `imageSource` stays empty: the part is linked without a preview.
        if (WriteWholeFile(tempFile, drm.body) == 1) imageSource = tempFile;
      }
    } else if (StartsWithNoCase(type, "image/") != 0 ||
               (!request.smsOnly && StartsWithNoCase(type, "video/") != 0)) {
      imageSource = path;
    }
    std::string preview;
    if (!imageSource.empty()) {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, "-%u-small.jpg", ++previews);
      const std::string previewName = WithoutExtension(shown) + suffix;
      // A preview is used only if the converter reports success and its file is really there, so
      // that no page points to a missing image.
      if (ConvertImage(imageSource, partDirectory + previewName, true, GetImagePreviewWidth(),
                       GetImagePreviewHeight()) == 1 &&
          FileExists(partDirectory + previewName))
        preview = previewName;
    }
    // Runs after the conversion, which reads the file, and regardless of how that ended, so the
    // extracted content does not stay in the page directory.
    if (!tempFile.empty()) {
      RelayDebugLog("Debug", "Removing %s", tempFile.c_str());
      DeleteSharedFile(tempFile);
    }
    const PartMarkup wmlMarkup = renderer.Markup(target, shown, type, preview, true);
    renderer.AddContent(wml, wmlMarkup, shown);
    renderer.AddContent(htm, renderer.Markup(target, shown, type, preview, false), shown);
    directLinks.push_back(wmlMarkup.preview + wmlMarkup.link);
  }

  std::string wmlPage = renderer.Finish(wml);
  // Only web views have this substitute. It uses the header's own subject to tell whether the
  // title is merely the default label.
  if (!wml.pieces.usable && !request.smsOnly)
    wmlPage = DirectWmlPage(request.from, result.subject, header.subject.empty(), directTexts,
                            directLinks);
  const std::string wmlPath = request.basePath + "." + result.firstExtension;
  const std::string htmPath = request.basePath + ".HTM";
  // The second page is written only if the first one was, and both must succeed. For a template
  // named with the extension "HTM" both paths are the same file, and the XHTML page, written last,
  // is the one that remains.
  result.made =
      WriteWholeFile(wmlPath, wmlPage) == 1 && WriteWholeFile(htmPath, renderer.Finish(htm)) == 1;
  if (!result.made)
    RelayDebugLog(kTag, "Unable to write the pages of %s", request.basePath.c_str());
  return result;
}

std::string WebViewName(std::string_view storeName, std::string_view templateName) {
  std::string name(storeName);
  if (templateName.empty()) return name;
  // "red.wml" is appended as "-red_2Ewml". An underscore in the template's name is itself written
  // as "_5F", so two different templates cannot end up with the same view name.
  name += '-';
  char escape[4];
  for (char c : templateName) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
      name += c;
    } else {
      std::snprintf(escape, sizeof escape, "_%02X", b);
      name += escape;
    }
  }
  return name;
}

int DeliverWebViewRecipient(DeliveryContext& context, size_t index, bool smsOnly) {
  if (context.recipients == nullptr || index >= context.recipients->size()) return 0;
  const std::string entryText = (*context.recipients)[index];
  const RecipientEntry entry = ParseRecipientEntry(entryText);
  // `listed` is the address as the recipient list has it and is used for records and links;
  // `number` is its normalised form and is used for sending.
  const std::string listed(WithoutRoutingSuffix(entry.address));
  const std::string suffix(RoutingSuffixOf(entry.address));
  std::string number = listed;
  NormalizePhoneNumber(context.account, number);

  WebViewRequest request;
  request.smsOnly = smsOnly;
  request.from = BuildWebViewFrom(context.displayName, context.sender, context.account, smsOnly);
  request.options = context.options;
  if (smsOnly) {
    // Expects a suffix that begins with kRouteSmsPrefix: the connection's name is whatever follows
    // that length.
    const std::string connection = suffix.substr(std::string_view(kRouteSmsPrefix).size());
    const std::string dir = GetMmsSmsDataDir();
    uint32_t code = NextAccessCode();
    // Draws again while this recipient already has a copy under the code, so that an earlier
    // copy's files are not overwritten. The limit keeps the search finite.
    for (int tries = 0; tries < 1000 && FileExists(dir + MakeWebCopyName(code, listed) + ".HDR");
         ++tries)
      code = NextAccessCode();
    const std::string webName = MakeWebCopyName(code, listed);
    request.basePath = dir + webName;
    request.webName = webName;
    request.templateDirectory = dir;
    request.accessCode = code;
    request.recipient = listed;
    // Begins as not made, so a directory that cannot be created ends in the same return as a
    // failed rendering.
    WebViewResult made;
    made.subject = GetTextMultimediaMessage();
    if (CreateDirectoriesShared(DirectoryOf(request.basePath)) != 1) {
      RelayDebugLog(kTag, "Unable to make the directory of %s", request.basePath.c_str());
    } else {
      made = RenderWebView(context.pdu, context.pduLength, context.sender, request);
    }
    // A code for pages that are not there would reach the handset for nothing.
    if (!made.made) return 0;
    return SendWebCopyCodeSms(context, connection, listed, number, code, webName, made.subject,
                              request.basePath + ".HDR");
  }

  // One view of the stored message per template, each under its own
  // names: a recipient is never shown another template's page.  A named
  // template that is not there gives the store's own view.
  const std::string dir = GetMMSDataDir();
  std::string templateName;
  // "/TYPE=WAPP:red.wml" gives "red.wml"; a suffix without a colon leaves the name empty and
  // selects the default templates.
  if (const size_t colon = suffix.find(':'); colon != std::string::npos)
    templateName = suffix.substr(colon + 1);
  // The name is checked before it is joined to the directory, so one that is refused is never
  // looked up on disk.
  if (!IsSafeTemplateName(templateName) || !FileExists(dir + templateName)) templateName.clear();
  const std::string webName = WebViewName(context.storeName, templateName);
  request.basePath = dir + webName;
  request.webName = webName;
  request.templateDirectory = dir;
  request.templateName = templateName;
  MadeWebView* made = nullptr;
  // Recipients with the same template share one rendering, and the view's pages carry nothing
  // particular to a recipient.
  for (MadeWebView& view : context.webViews)
    if (view.templateName == templateName) made = &view;
  if (made == nullptr) {
    const WebViewResult result =
        RenderWebView(context.pdu, context.pduLength, context.sender, request);
    // A failed view is stored as well, so further recipients with this template fail at once
    // instead of rendering again.
    context.webViews.push_back(
        {templateName, webName, result.made, result.subject, result.firstExtension});
    // Taken after push_back, which may move the elements. The notice below receives references
    // into this entry, so the list must not grow while it runs.
    made = &context.webViews.back();
  }
  if (!made->made) return 0;
  const bool servicePush = StartsWithNoCase(suffix, "/TYPE=WAPP") != 0;
  return SendWebViewNotice(context, listed, number, index, made->webName, made->firstExtension,
                           made->subject, servicePush);
}
