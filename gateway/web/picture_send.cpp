// The web send of a picture message.  The image comes from the request
// (hexadecimal or raw text, an uploaded file of this request, or a URL
// fetched under the outside-fetch rule), is recognised by its first bytes
// and goes out in one of three forms:
//   - MMS (the default): the request is rewritten as an MMS submission
//     naming the image, and served again on this connection;
//   - EMS: the OTB bitmap ImageMagick makes of it, cut into vertical
//     strips of variable-picture elements (gateway/wap/picture_sms.h);
//   - Nokia: the smart-messaging picture message on port 5514.
// The image and its bitmap are written under names of their own in the
// private "TEMP" directory and deleted before the answer.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/fetch_rule.h"
#include "core/base/file_utils.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/mms/image_converters.h"
#include "core/mms/part_names.h"
#include "core/queue/unique_names.h"
#include "gateway/wap/picture_sms.h"
#include "gateway/web/ems_sends.h"
#include "gateway/web/mms_send.h"
#include "gateway/web/request_params.h"
#include "gateway/web/sms_build.h"
#include "gateway/web/web_connection.h"
#include "gateway/web/web_pages.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kRealm = "SendPictureMessage";
constexpr size_t kMinDataSize = 8192;
constexpr size_t kNameKept = 260;
constexpr size_t kValueSize = 1024;

constexpr const char* kConversionTitle = "Ringtone conversion failed";
constexpr const char* kDefaultFailure = "Picture conversion failed";
constexpr const char* kWidthFailure =
    "Picture images must have a width size that is a multiple of 8 (example: 8, 16, 24, 32, 40, "
    "etc.)";
constexpr const char* kSizeFailure = "Picture conversion failed - size error";

// The process-wide counter of unnamed pictures.
std::atomic<unsigned> gPictureCounter{0};

enum class PictureOut { kMms, kEms, kNokia };

void SendErrorPage(WebRequest& request, const char* title, const std::string& heading,
                   const std::string& body) {
  DebugLog(kRealm, "%s", heading.c_str());
  SendHtmlErrorPage(request, "400 Bad Request", title, heading, body);
}

void SendConversionFailure(WebRequest& request, std::string text) {
  if (text.empty()) text = kDefaultFailure;
  SendErrorPage(request, kConversionTitle, text, text);
}

// The image bytes and the name they came with; a file or URL that cannot
// be read leaves `data` empty.
void ReadPictureData(const WebRequest& request, std::string& data, std::string& name) {
  const char* text = request.text.c_str();
  const size_t size = std::max(request.text.size(), kMinDataSize) + 16;
  data = DecodePictureInputText(RequestParameter(text, "PictureMessageDataText", size));
  if (!data.empty()) return;
  const std::string file = RequestParameter(text, "PictureMessageDataFile", kValueSize);
  if (!file.empty()) {
    // The multipart reader writes the stored path; a bare name is one too.
    const std::string path = OwnUploadPath(request, file);
    if (!path.empty()) {
      ReadWholeFile(path, data);
      DeleteSharedFile(path);
      name = GetLastPathComponent(path).substr(0, kNameKept);
    } else {
      DebugLog(kRealm, "PictureMessageDataFile names no upload of this request");
    }
    return;
  }
  const std::string url = RequestParameter(text, "PictureMessageDataURL", kValueSize);
  if (url.empty()) return;
  HttpResult result;
  if (RetrieveOutsideURL(url, kMaxFetchedContentBytes, &gSettings.stopFlag, result) != 1) {
    // No data, which the caller answers as data of no known format; why
    // is for the operator's log.
    DebugLog(kRealm, "Picture %s not fetched: %s", url.c_str(), result.errorText.c_str());
    return;
  }
  data.assign(result.Body());
  name = GetLastPathComponent(std::string_view(url).substr(0, url.find('?'))).substr(0, kNameKept);
}

// The picture's file name: the given name made safe, or "picture-%03d",
// cut at its first "." and given the format's extension.
std::string PictureName(std::string name, ImageFormat format) {
  SanitizeFileName(name);
  name = GetLastPathComponent(name);
  if (name.empty() || name == "." || name == "..") {
    char numbered[32];
    std::snprintf(numbered, sizeof numbered, "picture-%03u", ++gPictureCounter);
    name = numbered;
  }
  const size_t dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  if (name.empty()) name = "picture";
  return name + ImageFormatExtension(format);
}

// The MMS form: the image becomes an uploaded file of the request, which
// is rewritten as an MMS submission naming it and served again.
void SendPictureAsMms(WebRequest& request, WebSendFields& f, const std::string& data,
                      std::string name) {
  WebRequest mms = request;
  const bool ownDir = mms.uploadDir.empty();
  // A request that brought no upload gets a directory of its own.
  if (ownDir) mms.uploadDir = MakePrivateWorkDirectory();
  if (mms.uploadDir.empty()) return SendConversionFailure(request, "Image conversion failed");
  for (int n = 1; PathExists(mms.uploadDir + name) && n < 1000; ++n)
    name = std::to_string(n) + "-" + name;
  const std::string path = mms.uploadDir + name;
  if (WriteWholeFile(path, data) != 1) {
    if (ownDir) DeleteDirectoryTree(mms.uploadDir);
    return SendConversionFailure(request, "Image conversion failed");
  }
  mms.text = BuildMmsResendRequest(request, f, "Picture Delivery",
                                   f.binary ? std::string() : f.text, name);
  mms.headerLength = mms.text.size();
  ProcessWebSendRequest(mms);
  // The MMS submission takes the file; whatever it left goes.
  DeleteSharedFile(path);
  if (ownDir) DeleteDirectoryTree(mms.uploadDir);
}

// The OTB bitmap of the image: its size from identify, the bitmap from
// convert.  Result 1; 0 with the failure text.
int MakeBitmap(const std::string& data, ImageFormat format, std::string& otb, int& width,
               int& height, std::string& failure) {
  SharedFile file;
  std::string imagePath;
  const std::string dir = GetPrivateTempDir();
  // A name of its own: two requests for "photo.jpg" never share a file.
  if (!CreateUniqueFile(imagePath, dir, ImageFormatExtension(format) + 1, file)) {
    failure = kDefaultFailure;
    return 0;
  }
  file.Close();
  const int written = WriteWholeFile(imagePath, data);
  GetImageAttributes(imagePath, &width, &height);
  if (written != 1 || width == 0 || height == 0 || width % 8 != 0) {
    DeleteSharedFile(imagePath);
    failure = kWidthFailure;
    return 0;
  }
  const std::string otbPath = imagePath.substr(0, imagePath.rfind('.')) + ".otb";
  ConvertImage(imagePath, otbPath, false, 0, 0);
  ReadWholeFile(otbPath, otb);
  DeleteSharedFile(otbPath);
  DeleteSharedFile(imagePath);
  if (otb.empty()) {
    failure = kDefaultFailure;
    return 0;
  }
  return 1;
}

void QueuePictureSegments(WebRequest& request, WebSendFields& f,
                          const std::vector<PictureSegment>& pieces, int dcs,
                          const QueueSegments& base, SubmissionAuth& auth) {
  QueueSegments segments = base;
  const std::string head = QueueSharedHead(request, f);
  for (const PictureSegment& piece : pieces) {
    segments.contents.push_back(
        QueueSegmentContent(head, piece.data, piece.udh, 0, dcs, true, true));
    segments.data.push_back(piece.data);
    segments.udh.push_back(piece.udh);
  }
  std::vector<std::string> ids;
  WriteSubmissionQueueFiles(request, f, segments, auth, "PictureMessage", "PictureMessaage", 1,
                            ids);
  SendSubmitConfirmation(request, ids, f.continueUrl);
}

}  // namespace

void SendPictureMessage(WebRequest& request, WebSendFields& f) {
  std::string data;
  std::string name;
  ReadPictureData(request, data, name);
  const ImageFormat format = DetectImageFormat(data);
  if (format == ImageFormat::kUnknown) {
    SendErrorPage(request, "Invalid Ring Tone Data",
                  "Error:  Unable to determine format of image data", "");
    return;
  }
  const std::string out = RequestParameter(request.text.c_str(), "PictureMessageOut", kValueSize);
  const PictureOut form = StartsWithNoCase(out, "Nokia") ? PictureOut::kNokia
                          : StartsWithNoCase(out, "EMS") ? PictureOut::kEms
                                                         : PictureOut::kMms;
  if (form == PictureOut::kMms)
    return SendPictureAsMms(request, f, data, PictureName(name, format));

  std::string otb;
  int width = 0;
  int height = 0;
  std::string failure;
  if (!MakeBitmap(data, format, otb, width, height, failure))
    return SendConversionFailure(request, failure);

  const std::string text = f.binary ? std::string() : f.text;
  const bool ref16 = gSettings.concatRef16Bit != 0;
  // [TOLVA] `MaxRingToneFragmentCount`, as ring tones take it.
  const int maxSegments = gSettings.maxRingToneFragmentCount;
  QueueSegments segments;
  segments.reference = NextMessageReference();
  std::vector<PictureSegment> pieces;
  int dcs = gSettings.binaryDCS;
  if (form == PictureOut::kNokia) {
    const std::string message = BuildNokiaPictureMessage(text, otb);
    if (!SegmentNokiaPictureMessage(message, segments.reference, ref16, maxSegments, pieces,
                                    failure))
      return SendConversionFailure(request, failure);
  } else {
    OtbBitmap bitmap;
    if (!ParseOtbBitmap(otb, width, height, bitmap))
      return SendConversionFailure(request, kSizeFailure);
    const PictureText pictureText = MakePictureText(text);
    if (pictureText.length > 0) dcs = pictureText.ucs2 ? 0x08 : 0x00;
    if (!BuildEmsPictureSegments(bitmap, pictureText, segments.reference, ref16, maxSegments,
                                 pieces, failure))
      return SendConversionFailure(request, failure);
  }
  if (pieces.size() < 2) segments.reference = 0;
  f.pid = 0;
  f.dcs = dcs;
  f.udh = "060504158A0000";
  SubmissionAuth auth;
  if (!PreAuthoriseSubmission(request, f, "PictureMessage",
                              static_cast<uint32_t>(StringListCount(f.recipients) * pieces.size()),
                              "", 1, auth))
    return;
  QueuePictureSegments(request, f, pieces, dcs, segments, auth);
}
