// The digits of the compact retrieval URLs (`CompactMMSURL`): the delivery
// engine writes store names in base 62, the web front reads them back.
// "0"-"9" are 0-9, "A"-"Z" 10-35, "a"-"z" 36-61.
//
// The relay's other small text helpers are core/base/text_utils.h's:
// AppendBounded (bounded append), FindText (case-blind search with the
// "@@" token rule), SkipSpaces, SkipBlanks, TrimTrailingBlanks,
// FindInBuffer.
#pragma once

// The value of a digit; any other character gives 0.
int Base62DigitValue(int c);
// The digit of a value; a value outside 0-61 gives "0".
char Base62DigitChar(int value);
