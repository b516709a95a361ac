// The texts of the result codes: the CIMD2 error codes an SMSC sends in
// parameter 900, and the library's own.
#include "outside/fenwick/cimd_session.h"
#include "outside/fenwick/fenwick.h"

namespace {

// Turns a numeric result code into a fixed English text. CIMDErrorText walks the table from the
// top and returns the text of the first row whose code matches, or a general text when none does.
// The table is constant and the texts are string literals, so calls from several threads need no
// lock, and the returned pointer stays valid for the life of the program and must not be freed.
struct ErrorText {
  int code;
  const char* text;
};

// The codes have gaps (316 is followed by 318), so a code cannot serve as an index. Row order
// matters only if two rows share a code, when the upper one wins: a kCimd constant given the value
// of a protocol code would hide that code's text.
constexpr ErrorText kTexts[] = {
    {0, "No error"},
    {kCimdNoConnection, "Unable to connect to the CIMD server"},
    {kCimdNotSent, "Connection unusable or request not sent"},
    {kCimdNoAnswer, "No answer from the CIMD server within the wait, or the connection ended"},
    {kCimdBadAnswer, "Answer from the CIMD server did not fit the request"},
    {kCimdBadMessage, "Message not sent: user data header or binary data is not hexadecimal"},
    {1, "Unexpected operation"},
    {2, "Syntax error"},
    {3, "Unsupported parameter error"},
    {4, "Connection to message center lost"},
    {5, "No response from message center"},
    {6, "General system error"},
    {7, "Cannot find information"},
    {8, "Parameter formatting error"},
    {9, "Requested operation failed"},
    {10, "Temporary congestion error"},
    {100, "Invalid login"},
    {101, "Incorrect access type"},
    {102, "Too many users with this login ID"},
    {103, "Login refused by message center"},
    {104, "Invalid window size"},
    {105, "Windowing disabled"},
    {106, "Virtual SMS center-based barring"},
    {107, "Invalid subaddr"},
    {108, "Alias account, login refused"},
    {300, "Incorrect destination address"},
    {301, "Incorrect number of destination addresses"},
    {302, "Syntax error in user data parameter"},
    {303, "Incorrect bin/head/normal user data parameter combination"},
    {304, "Incorrect data coding scheme parameter usage"},
    {305, "Incorrect validity period parameters usage"},
    {306, "Incorrect originator address usage"},
    {307, "Incorrect PID parameter usage"},
    {308, "Incorrect first delivery parameter usage"},
    {309, "Incorrect reply path usage"},
    {310, "Incorrect status report request parameter usage"},
    {311, "Incorrect cancel enabled parameter usage"},
    {312, "Incorrect priority parameter usage"},
    {313, "Incorrect tariff class parameter usage"},
    {314, "Incorrect service description parameter usage"},
    {315, "Incorrect transport type parameter usage"},
    {316, "Incorrect message type parameter usage"},
    {318, "Incorrect MMS parameter usage"},
    {319, "Incorrect operation timer parameter usage"},
    {320, "Incorrect dialogue ID parameter usage"},
    {321, "Incorrect alpha originator address usage"},
    {322, "Invalid data for alpha numeric originator"},
    {400, "Teleservice not provisioned"},
    {401, "Call barred"},
    {402, "Operator determined barring"},
    {403, "Message type not supported"},
};

}  // namespace

extern "C" const char* CIMDErrorText(int code) {
  for (const ErrorText& e : kTexts)
    if (e.code == code) return e.text;
  // Reached by a code without a row, such as 317, so a caller gets a printable string for every
  // int and never null.
  return "Unknown CIMD error code";
}
