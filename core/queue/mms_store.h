// The layout of the relay's message store below GetMMSDataDir(), which the
// relay keeps and the gateway's web send also writes into (a message it
// stores for the relay to serve, and the link-only page it looks for):
//
//   "yyyymmdd/hh/XXXXXXXX"  a message's name: the local day and hour it was
//                           stored and 8 upper-case hexadecimal digits
//   "<name>.MMS"            the message
//   "<name>.INI"            the relay's record of it
//   "<name>.wml"            the link-only page of its web view
//
// Names are "/"-separated below the store directory, which ends in "/".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

inline constexpr char kStoredMessageExtension[] = ".MMS";
inline constexpr char kStoredRecordExtension[] = ".INI";
inline constexpr char kLinkPageExtension[] = ".wml";

// The day and hour directories of a store name for `time`: "yyyymmdd/hh".
std::string StoreHourName(const LocalTime& time);

// A store name for `time`: StoreHourName, "/" and `number` as 8 digits.
std::string StoreMessageName(const LocalTime& time, uint32_t number);

// The path of the store's file `name` plus `extension`.
std::string StoreFilePath(std::string_view name, std::string_view extension);
