// Test switch of the modem driver (modem_device.h), for test programs only.
//
// After a failed send the link reads away what the modem still has to say
// (DrainModemAnswers), twice, and each drain ends only after a second of
// silence: two seconds per failure.  A test that drives dozens of failures
// through the link shortens that silence; the scripted modem answers within
// milliseconds, so the same answers are read and the link sends and counts
// the same, only sooner.
#pragma once

// `milliseconds` of silence end every drain of every modem from now on; 0
// gives the driver its own second again.
void SetModemQuietWaitForTests(long milliseconds);
