// A stand-in for any of the six outside libraries, and for the entry points
// the configuration program looks up in Ardent, built once per test case as
// "lib<name>.so" in a directory of its own.  It exports every entry point of
// all of them, so one build can play any of them; a case that needs one entry
// point missing compiles with -D<entry point>=OmittedEntryPoint, which
// exports that stub under another name.
//
// Every stub appends its name (and for the few the gateway calls with an
// argument, "=" and the argument) as a line to the file named by
// QUOR_FAKE_CALL_LOG, so that a test can tell which entry points were called
// even after the library was released.
#include <cstdio>
#include <cstdlib>

namespace {

void NoteCall(const char* name, long argument = -1) {
  const char* path = std::getenv("QUOR_FAKE_CALL_LOG");
  if (path == nullptr) return;
  FILE* log = std::fopen(path, "a");
  if (log == nullptr) return;
  if (argument >= 0) {
    std::fprintf(log, "%s=%ld\n", name, argument);
  } else {
    std::fprintf(log, "%s\n", name);
  }
  std::fclose(log);
}

void* gPrevious = nullptr;

}  // namespace

// Entry points the binding itself calls get their real argument lists; the
// others are never called by the binding tests and only need to exist.
#define FAKE_FLAG(name)           \
  extern "C" int name(int flag) { \
    NoteCall(#name, flag);        \
    return flag;                  \
  }
#define FAKE_SETTER(name)                 \
  extern "C" void* name(void* callback) { \
    NoteCall(#name, callback != nullptr); \
    void* previous = gPrevious;           \
    gPrevious = callback;                 \
    return previous;                      \
  }
#define FAKE_ANSWER(name, answer) \
  extern "C" int name() {         \
    NoteCall(#name);              \
    return answer;                \
  }
#define FAKE(name) FAKE_ANSWER(name, 0)

// Kerrin
FAKE_FLAG(SMPPSetDebugMode)
FAKE(SMPPBind)
FAKE(SMPPSubmitMessage)
FAKE(SMPPUnbind)
FAKE(SMPPConnect)
FAKE(SMPPErrorText)
FAKE(SMPPEnquireLink)
FAKE_SETTER(SMPPSetReceiveMessageCallback)
FAKE(SMPPYield)
FAKE(SMPPServerYield)
FAKE(SMPPServerWaitForLogin)
FAKE(SMPPServerAcceptLogin)
FAKE(SMPPServerRejectLogin)
FAKE_SETTER(SMPPServerSetReceiveMessageCallback)
FAKE(SMPPServerEnquireLink)
FAKE(SMPPServerSubmitMessage)
FAKE(SMPPCheckLinkStatus)
FAKE(SMPPReceiveFromAsyncQ)
FAKE(SMPPSubmitMessageAsync)
FAKE_SETTER(SMPPServerSetActivityCallback)

// Emberly
FAKE_FLAG(UCPSetDebugMode)
FAKE(UCPBind)
FAKE(UCPSubmitMessage)
FAKE(UCPConnect)
FAKE(UCPErrorText)
FAKE_SETTER(UCPSetReceiveMessageCallback)
FAKE(UCPYield)
FAKE(UCPCheckLinkStatus)
FAKE(UCPEnquireLink)

// Fenwick
FAKE_FLAG(CIMDSetDebugMode)
FAKE(CIMDBind)
FAKE(CIMDSubmitMessage)
FAKE(CIMDConnect)
FAKE(CIMDErrorText)
FAKE_SETTER(CIMDSetReceiveMessageCallback)
FAKE(CIMDYield)
FAKE(CIMDCheckLinkStatus)
FAKE(CIMDEnquireLink)
FAKE_SETTER(CIMDSetReceiveMessageCallbackEx)

// Corvin: initialises and has a server certificate.
FAKE(sslInitSession)
FAKE(sslAcceptSession)
FAKE(sslFreeSession)
FAKE(sslSend)
FAKE(sslRecv)
FAKE(sslDataPending)
FAKE_ANSWER(sslInitLib, 1)
FAKE(sslTermLib)
FAKE_ANSWER(sslServerCertExists, 1)
FAKE(sslSignedCertExists)
FAKE(sslGenerateCertificate)

// Lusk
FAKE(WSPRasDial)
FAKE(WSPRasHangUp)
FAKE(WSPConnect)
FAKE(WSPDisconnect)
FAKE(WSPRequest)
FAKE(ModemAllocate)
FAKE(ModemRequested)
FAKE(ModemRelease)
FAKE(RasLoadListOrComboBox)
FAKE(RasGetUserAndPassword)
FAKE(RasGetModemName)
FAKE(ModemGetCIDForAPN)
FAKE(ModemDriverUpdateInitStrings)
FAKE(WSPRasGetErrorString)
FAKE(ModemReset)

// Daltry
FAKE(sqlSMSCMessageIdGet2)
FAKE(sqlSMSCMessageIdAdd)
FAKE(sqlMirelMigrateUserDB)
FAKE(sqlMirelFindUserRecord)
FAKE(sqlMirelFindAlias)
FAKE(sqlMirelGetUserCount)
FAKE(sqlMirelGetUserRecord)
FAKE(sqlMirelDeleteUser)
FAKE(sqlMirelAddUser)
FAKE(sqlMirelAddOrModifyUser)
FAKE(sqlMirelFindUserRecordNumber)
FAKE(sqlMirelOpenUserDB)
FAKE(sqlMirelCloseUserDB)
FAKE(sqlMMSLocalIDGet)
FAKE(sqlMMSLocalIDAdd)
FAKE(sqlMMSRemoteIDGet)
FAKE(sqlMMSRemoteIDAdd)
FAKE(sqlSMSCMessageIdCloseAll)
FAKE(sqlSMSCMessageIdAddBegin)
FAKE(sqlSMSCMessageIdAddEnd)
FAKE(sqlSMSCMessageIdYield)
FAKE(sqlShortURLAdd)
FAKE(sqlShortURLGet)
FAKE(sqlShortURLCleanUp)
FAKE(sqlTestDatabaseOK)

// Ardent, as the configuration program binds it: the service calls succeed
// and the relay counts as installed and running.
FAKE(MMSConfigAddPropertySheetPages)
FAKE(MMSConfigGetNumberOfPropertySheetPages)
FAKE_FLAG(RemoveMirelService)
FAKE_FLAG(InstallMirelService)
FAKE_FLAG(StopMirelService)
FAKE_FLAG(StartMirelService)
FAKE_FLAG(RestartMirelService)
FAKE_ANSWER(IsMirelServiceInstalled, 1)
FAKE_ANSWER(IsMirelServiceActive, 1)
