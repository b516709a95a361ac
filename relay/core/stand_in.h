// The form of a relay task whose work a later step builds: it logs once
// per process, under its own name, that it ran without doing anything, and a
// stand-in thread follows the relay thread's life (counted, numbered, ended
// at the stop) so that the stop waits for it like for a real one.
#pragma once

// "Not built yet: nothing done" under `tag`, the first time only.
void NoteStandIn(const char* tag);
// The life of a stand-in thread: begins, notes itself, waits for the stop.
void RunStandInThread(const char* tag);
