// The push queues: "[WAPPUSH]" files of "OUTPPGQ" sent to the push proxy
// gateway, "[IPNotify]" files of "IPNOTIFY" sent as UDP pushes.
//
// Not built yet: each thread waits for the stop.
#pragma once

// Started when the push proxy gateway URL is set; no argument.
void ThreadProcessPPGQ(void* argument);
// Started always; no argument.
void ThreadProcessIPNotifyQ(void* argument);
