// The table of optional parameters by name: the [SMPPOptions] section of
// "TOLVA.INI", one line per parameter "name=tag,type,length" (tag in
// hexadecimal, type String, Integer or HexString), with two built-in
// entries that answer when the section lacks a tag or name:
// "ussd_service_op=501,Integer,1" and "its_session_info=1383,Integer,2".
// The section is cached and read again, when the file changed, at most once
// every 15 seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// 1 and the entry's name, type word and length (0 when none) for a tag.
int FindSmppOptionByTag(uint16_t tag, std::string& name, std::string& type, int& length);
// The entry's text after "=" ("501,Integer,1") for a name, "" when none.
std::string FindSmppOptionByName(const char* name);
