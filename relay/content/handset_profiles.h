// Handset profiles: what content adaptation knows of the handset that
// fetches a message, read from its UAProf document, and where that document
// is found.
//
// The profile directory "UAPROF/" in the program-data directory holds the
// documents and two INI files:
//   "UAPROF.INI" [LocalProfile]  profile URL (every "=" written "\x3D") =
//                                file name of the downloaded copy; written
//                                only by GetLocalUaProfFile;
//   "UAMAP.INI"  [UAMap]         piece of User-Agent text = file name of a
//                                profile document; kept by the operator;
//                                keys beginning "*" are fallbacks.
// A value is a file name inside the directory: one that holds "/", "\" or
// "..", or names either INI file, is not followed.
//
// A profile URL comes from the handset's request, so fetching it is a fetch
// on someone's word: only http and https, only to hosts [MIREL]
// `URLFetchAllowHosts` admits (core/base/fetch_rule.h: empty admits public
// addresses only), through [MIREL] `UAProfProxy` when set, at most
// kMaxUaProfBytes, and stored under a name made from a hash of the URL --
// never under a name the URL chose, so no request can plant or replace
// "UAMAP.INI" or another document.
//
// Documents are scanned as text, not parsed as XML: entities are never
// expanded, and every value read is bounded (numbers saturate, list texts
// are cut at kMaxAcceptEntryLength, lists stop at kMaxAcceptEntries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kUaProfDirName[] = "UAPROF";
inline constexpr char kUaProfIniName[] = "UAPROF.INI";
inline constexpr char kUaMapIniName[] = "UAMAP.INI";
inline constexpr char kLocalProfileSection[] = "LocalProfile";
inline constexpr char kUaMapSection[] = "UAMap";
inline constexpr char kUaProfProxyKey[] = "UAProfProxy";
// The relay's fetch rule lives under [MIREL] with the gateway's key name.
inline constexpr char kMirelUrlFetchAllowHostsKey[] = "URLFetchAllowHosts";

inline constexpr size_t kMaxAcceptEntries = 1000;
inline constexpr size_t kMaxAcceptEntryLength = 2047;
// A profile document fetched from outside is refused beyond this size (a
// real one is some tens of kilobytes).
inline constexpr size_t kMaxUaProfBytes = 256 * 1024;
// The most of a local document that is read (a hand-placed one may be
// larger than a fetched one, but not without bound).
inline constexpr size_t kMaxProfileDocumentBytes = 4 * 1024 * 1024;

// What adaptation knows of one handset; built for one adaptation and
// thrown away.
struct HandsetCapabilities {
  uint32_t maxImageWidth = 0;   // 0: unknown, no resizing
  uint32_t maxImageHeight = 0;  // 0: unknown
  uint32_t maxMessageSize = 0;  // 0: no limit; read for messages only
  bool colourCapable = true;
  std::vector<std::string> accept;  // media types or patterns, in order read

  // Both sizes given: images can be judged too large.
  bool ImageSizeKnown() const { return maxImageWidth != 0 && maxImageHeight != 0; }
};

// Which document elements are read: a stored MMS ("MmsCcppAccept",
// "MmsMaxMessageSize") or a downloadable content file ("CcppAccept").
enum class ProfileVariant { kMessage, kContentFile };

// 1 when `type` is accepted by `accept`: an empty list takes every type; an
// entry equal to the type (case ignored), an entry beginning "*", or an
// entry with "*" at k > 0 whose first k characters begin the type ("image/*"
// takes "image/gif"); "text/plain" is always taken.  Else 0.
int IsContentTypeAccepted(std::string_view type, const std::vector<std::string>& accept);

// Appends the media types of every Accept line of the request's header
// block (folded lines included; parameters dropped; order and duplicates
// kept; each at most 500 characters) until `accept` holds `capacity`.
void ParseAcceptHeaderToArray(std::string_view request, std::vector<std::string>& accept,
                              size_t capacity = kMaxAcceptEntries);

// The largest image: "ScreenSize" first and "MmsMaxImageResolution" second
// with `scaleToScreen` ([MIREL] `ConvertScaleToScreen`), the other way round
// without; the first element giving both a width and a height wins, else the
// second's values stand (possibly 0).
void GetProfileImageResolution(std::string_view document, bool scaleToScreen, uint32_t* width,
                               uint32_t* height);

// Reads `document` into `caps`.  The message variant fills a fresh record;
// the content-file variant appends its types to the list `caps` already holds
// (the request's Accept types).  Every value found is written to the debug
// log under "ReadHandsetCapabilities".
void ReadHandsetCapabilities(std::string_view document, ProfileVariant variant, bool scaleToScreen,
                             HandsetCapabilities& caps);

// 1 when `at` begins a closing tag of `element`: "</" and the name (case
// ignored, as a prefix), directly or after a namespace prefix ("</prf:").
int IsClosingTag(std::string_view at, std::string_view element);

// `text` with every "=" written as the four characters "\x3D".
std::string EscapeProfileKey(std::string_view text);

// The profile directory ("UAPROF/" in the program-data directory, with a
// trailing "/"), created when missing.
std::string GetUaProfDirectory();

// The full path of the local copy of the document at `url`: the recorded
// copy when it still exists, else a fresh download (see the top of this
// file) recorded in [LocalProfile].  Empty when the URL is refused, the
// fetch fails, the body is empty or too large, or nothing can be stored.
std::string GetLocalUaProfFile(std::string_view url);

// The full path of the profile document [UAMap] gives `userAgent`: the first
// key contained in it (case ignored) whose file exists, else the first "*"
// key whose file exists; empty when none.
std::string GetUaProfFileForUserAgent(std::string_view userAgent);

// The name the download of `url` is stored under: "UP", 32 hexadecimal
// digits of the URL's SHA-256, ".xml".
std::string UaProfCacheName(std::string_view url);
