// The plain-text activity logs: one line per event, starting with the local
// date and time, comma-separated fields, then one field of ";"-separated
// Name=value details.  Daily files in the log directory: "SMSOUT-yyyymmdd.LOG"
// (every send attempt and link event), "SMSIN-yyyymmdd.LOG" (every message
// and receipt received), "SMSWEB-yyyymmdd.LOG" (every message accepted from
// an application or user); and a per-account "SMS-yyyymmdd.LOG" in each
// account's log directory, which the MMS relay writes as well.  The
// configuration program's log viewer reads the outbound and web logs.
//
// Text arguments may be null or empty, both meaning "not given".  Numeric
// message fields count by their low byte.  Every line ends in CR LF; a
// line break or (in a quoted Text= item) a double quote inside a value is
// written as "\r", "\n" or "\"", so one event is always one line.
#pragma once

#include <string>

#include "platform/clock.h"

void WriteOutLog(const char* fileName, const char* submittedBy, const char* recipient,
                 const char* result, int binary, int pid, int dcs, const char* udh,
                 const char* data, const char* submitUser, const char* smscMsgId,
                 const char* sender);

// Result 0 when the line could not be written whole (a caller that keeps
// a message only in this log must then keep it elsewhere); 1 when it was,
// or when the inbound log is switched off.
int WriteInLog(const char* sender, const char* linkName, const char* recipient, int binary, int pid,
               int dcs, const char* udh, const char* data, const char* receiptMsgId,
               const char* receiptMsgIdOrig);

void WriteWebLog(const char* clientAddress, const char* account, const char* recipient,
                 const char* kind);

// `event` is "SMSSubmit" or "SMSReceive"; `origin` the client address or the
// sender of a received message.  No log for an empty account or
// "localsystem" (the relay's own account).  Every writer of these files,
// in any process, opens them sharing reading and writing and appends: a
// line is one write that lands whole at the end of the file.
void WriteUserLog(const char* account, const char* event, const char* recipient, const char* origin,
                  const char* queueFileName, const char* kind, int binary, int pid, int dcs,
                  const char* udh, const char* data, const char* sender);

// Open today's file when it is not open.  Result 1 when open.
int OpenOutLog();
int OpenInLog();
int OpenWebLog();
void CloseOutLog();
void CloseInLog();
void CloseWebLog();
void CloseUserLog();
