// The program's debug log ("SMSDEBUG.LOG", or the name gBaseSettings gives):
// one line per event with the local time, the thread number, the realm (by
// convention the calling function's name) and the text, echoed to standard
// error; rolled to ".BAK" by day and by size.  Written only while the
// `Debug` setting is on; with `debugEchoAlways` the echo goes on without it.
#pragma once

#include <cstddef>
#include <cstdint>

// Appends one line "hh:mm:ss:mmm [n] realm:  text".  The text is written
// unchanged, at any length.
void WriteDebugLog(const char* realm, const char* text);
// The same with printf formatting.
void DebugLog(const char* realm, const char* format, ...) __attribute__((format(printf, 2, 3)));

int OpenDebugLog();
void CloseDebugLog();

// "Packet Length is %u bytes", then 16 bytes a line in hex and as text.
void DebugHexDump(const char* realm, const void* data, size_t length);
