// The VASP queue workers: one starter thread, and for every outbound
// connection under "VASPOUT" its `ThreadCount` workers, which empty the
// VASP queue ("VASPQ", one level of bucket subdirectories) of the
// recipients of their connection.
//
// On disk:
//   "<VASP config dir>VASPOUT/<name>/VASP.INI"   the connection's settings
//   "<same dir>/VASPQ[<index>].LCK"              held while worker <index>
//                                                runs (none for index 0)
//   "VASPQ/[<bucket>/]XXXXXXXX.MMS" and ".INI"   a queue entry (core/queue's
//                                                vasp_queue_entry.h)
// A worker claims an entry by opening its ".MMS" for reading and writing
// with read sharing only (core/queue's claim), so one entry is served by
// one worker of any connection at a time; every change of its ".INI" is
// committed whole under a temporary name first, so a worker killed at any
// moment leaves the old record or the new one, and the entry to the next
// worker.  A worker sends the recipients of its connection in batches of
// `MaxRecips` through the connection's protocol client (vasp_worker.h),
// deletes each settled recipient's [Recipients] key, and deletes the pair
// once [Recipients] is empty.  A message failure marks the entry for a
// later retry ([Routing] RetryCount, LastRetryTime, FirstAttemptTime,
// LastErrorInfo); a connection failure pauses the connection, writes its
// route error file and, from the third in a row, raises the alert.
//
// A connection whose Protocol is "SMS" sends nothing: its first worker runs
// the web retrieval server of SMS-only recipients on [MMSSMS] `ServerPort`
// and ends when the protocol or the port changes, so that the starter
// starts it again with the new settings.
#pragma once

#include <string>

#include "platform/threads.h"

// Without argument; started once by the relay's main routine.  Every 7
// seconds it starts the worker of each connection and index whose lock
// file nobody holds.
void ThreadStartVASPQ(void* argument);
// One worker.  `argument` is a std::string the starter made with
// MakeVaspWorkerArgument; the worker takes it over.
void ThreadProcessVASPQ(void* argument);
// The worker argument: the connection name, and "," and the index when the
// index is not 0.  The caller hands the result to the thread (or deletes
// it with FreeVaspWorkerArgument when the thread cannot start).
void* MakeVaspWorkerArgument(const std::string& name, uint32_t index);
void FreeVaspWorkerArgument(void* argument);

// The listener of the web retrieval server (relay/web's
// ThreadListenForConnectionsMMSSMS, which takes the listening socket as
// its argument and ends when the socket is closed).  The relay program
// hands it in before the starter runs: the connections do not link the
// web front.  Without it an SMS connection's worker ends at once.
void UseMmsSmsListener(ThreadProc listener);
