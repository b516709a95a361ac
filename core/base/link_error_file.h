// The link error marker (LinkErrorFile): "<link name>.ERR" in the private
// data directory, ":", "/" and "\" of the name turned into "-", holding the
// text of the link's last connection failure and deleted when the link logs
// in.  It is the link's status: the status pages, the XML status document
// and the configuration program show its text, and a backup link starts
// while its primary's marker holds text.  Every open shares reads, writes
// and deletes.
//
// The link threads write it (gateway/links); the MMS retrieval thread of a
// link (gateway/inbound) puts a note into it.  A note tells the operator of
// something the link lacks that is no connection failure: it is shown like
// a failure's text, but a backup link does not take over for it, it never
// covers a failure's text, and the link's next login clears it with the
// rest.
#pragma once

#include <string>

inline constexpr const char* kLinkErrorFileExtension = ".ERR";
// The note of a link whose notifications name the operator's WAP gateway:
// this system has no GPRS dial-up nor WSP to fetch through it.
inline constexpr const char* kWapGatewayUnavailableNote =
    "MMS retrieval through the WAP gateway not available";

std::string GetLinkErrorFilePath(const char* linkName);
// Writes `text` as the link's marker, or deletes the marker when `text` is
// null or empty.  Result 1 or 0.
int WriteLinkErrorFile(const char* linkName, const char* text);
// Writes the note `note` as the link's marker unless the marker holds text
// already (a failure, or the note itself).  Result 1 when the marker holds
// text afterwards.
int WriteLinkStatusNote(const char* linkName, const char* note);
// 1 when the link's marker is missing, empty or holds only a note (the link
// is not failing).
int IsLinkErrorMarkerClear(const char* linkName);
// The first 250 bytes of the marker up to a NUL, or an empty text when the
// link has none.
std::string ReadLinkErrorText(const char* linkName);

// The files of the relay's outbound connection `name` in the private data
// directory begin with this prefix and the name ("MIRELROUTE--<name>.ERR",
// its counters "MIRELROUTE--<name>-<year>.CTR"), ":", "/" and "\" of the
// name turned into "-".
inline constexpr const char* kRelayRouteFilePrefix = "MIRELROUTE--";
// The relay connection's marker, read as ReadLinkErrorText reads a link's.
std::string ReadRelayRouteErrorText(const char* connection);
