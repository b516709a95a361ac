// The six libraries the gateway reaches without linking them: the SMPP
// library Kerrin, the UCP/EMI library Emberly, the CIMD2 library Fenwick,
// the TLS library Corvin, the WAP/RAS/modem-sharing library Lusk and the SQL
// library Daltry.  Each is a shared object loaded by name from the program
// directory; its entry points are looked up by their exact (extern "C")
// names into one table of function pointers per library.  A library that is
// missing, or lacks one of its required entry points, is released and
// counts as absent: its table is never handed out, so none of its entry
// points is ever called.  Optional entry points may be empty in a bound
// table; callers test them before use.
//
// The configuration program binds the same way tables of its own (fewer
// entry points of Kerrin, Emberly and Fenwick; the MMS user library Ardent,
// which the services link), through `BindLibrary` at the end.
//
// The libraries keep their Windows names ("KERRIN.DLL" ...) in every text
// the gateway writes; the file actually loaded is the Linux shared object
// the name maps to ("libkerrin.so" ...), looked for in the directory named
// by the environment variable QUOR_LIB_DIR when set, else in the program
// directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/sockets.h"

// The caller-owned record of a windowed submit; Kerrin's API, defined with
// the SMPP library.  The tables here only pass pointers to it.
struct SmppAsyncSubmit;

// --- Callbacks the libraries call back into the gateway -----------------------

// Kerrin, client side: a message or receipt received on an SMPP link.  The
// extras buffer holds 250 bytes; the callback may put "SMSCMsgId=..." there.
// Non-zero: the message was taken (acknowledged); 0: it could not be taken
// now (answered with a temporary error, the SMSC sends it again).  Emberly's receive callback and
// Fenwick's extended one have the same eleven arguments.
using SmppReceiveCallback = int (*)(const char* connection, const char* sender,
                                    const char* recipient, int protocolId, int dataCoding,
                                    const char* userDataHeader, const char* data, uint32_t flags,
                                    int binary, const char* messageId, char* extras);
// Kerrin, server side: a message submitted by a bound SMPP client.  The
// message-id buffer has room for 151 characters.  Result: the command_status
// of the response (0 accepts).
using SmppServerReceiveCallback = int (*)(const char* clientAddress, const char* account,
                                          const char* sender, const char* recipient, int protocolId,
                                          int dataCoding, const char* userDataHeader,
                                          const char* data, uint32_t flags, int binary,
                                          const char* receiptedMessageId, char* messageId,
                                          const char* extras);
// Kerrin, server side: event 0 for a PDU other than the awaited response, 1
// when the client unbound.
using SmppActivityCallback = void (*)(int socket, int event);
// Fenwick's older eight-argument receive callback.
using CimdReceiveCallback = int (*)(const char* link, const char* sender, const char* recipient,
                                    int protocolId, int dataCoding, const char* userDataHeader,
                                    const char* data, int binary);

// --- Kerrin: SMPP library ------------------------------------------------------
// Argument lists as the SMPP library exports them.  The SMPP library step
// settles the buffer sizes of SMPPServerWaitForLogin and the type of the
// ignored second argument of SMPPConnect (links pass their name there).

struct KerrinLibrary {
  void* module = nullptr;
  // required
  int (*SMPPSetDebugMode)(int flag) = nullptr;
  int (*SMPPBind)(Socket socket, void* tlsSession, const char* section, int interfaceVersion,
                  int bindCommand, const char* systemId, const char* password,
                  const char* systemType) = nullptr;
  int (*SMPPSubmitMessage)(Socket socket, void* tlsSession, const char* section, int reserved,
                           const char* sender, const char* recipient, int protocolId,
                           int dataCoding, const char* userDataHeader, const char* data,
                           uint32_t flags, int binary, char* messageId, const char* localMessageId,
                           const char* extras) = nullptr;
  int (*SMPPUnbind)(Socket socket, void* tlsSession, const char* section, int reserved) = nullptr;
  int (*SMPPConnect)(Socket socket, const char* reserved, const char* host, int port) = nullptr;
  const char* (*SMPPErrorText)(int code) = nullptr;
  int (*SMPPEnquireLink)(Socket socket, void* tlsSession, const char* section,
                         int reserved) = nullptr;
  SmppReceiveCallback (*SMPPSetReceiveMessageCallback)(SmppReceiveCallback callback) = nullptr;
  int (*SMPPYield)(Socket socket, void* tlsSession, const char* section, int reserved,
                   int waitSeconds, int* errorFlag) = nullptr;
  int (*SMPPServerYield)(Socket socket, void* tlsSession, int waitSeconds, const char* account,
                         int* errorFlag) = nullptr;
  int (*SMPPServerWaitForLogin)(Socket socket, void* tlsSession, int waitSeconds, char* systemId,
                                char* password, uint32_t* sequence, uint32_t* command,
                                int* interfaceVersion) = nullptr;
  int (*SMPPServerAcceptLogin)(Socket socket, void* tlsSession, uint32_t sequence, uint32_t command,
                               int interfaceVersion) = nullptr;
  int (*SMPPServerRejectLogin)(Socket socket, void* tlsSession, uint32_t sequence,
                               uint32_t command) = nullptr;
  SmppServerReceiveCallback (*SMPPServerSetReceiveMessageCallback)(
      SmppServerReceiveCallback callback) = nullptr;
  int (*SMPPServerEnquireLink)(Socket socket, void* tlsSession, const char* account) = nullptr;
  // The data text is only read (a packed form is built on a copy); the
  // pointer stays writable as the export has it.
  int (*SMPPServerSubmitMessage)(Socket socket, void* tlsSession, const char* account,
                                 const char* sender, const char* recipient, int protocolId,
                                 int dataCoding, const char* userDataHeader, char* data,
                                 uint32_t flags, int binary, const char* receiptedMessageId,
                                 int reserved, const char* extras) = nullptr;
  int (*SMPPCheckLinkStatus)(Socket socket, void* tlsSession, const char* section) = nullptr;
  int (*SMPPReceiveFromAsyncQ)(const char* connection) = nullptr;
  // optional
  int (*SMPPSubmitMessageAsync)(Socket socket, void* tlsSession, const char* section, int reserved,
                                const char* sender, const char* recipient, int protocolId,
                                int dataCoding, const char* userDataHeader, const char* data,
                                uint32_t flags, int binary, char* messageId,
                                const char* localMessageId, const char* extras,
                                SmppAsyncSubmit* record) = nullptr;
  SmppActivityCallback (*SMPPServerSetActivityCallback)(SmppActivityCallback callback) = nullptr;
};

// --- Emberly: UCP/EMI library (socket first, then the link name) ---------------

struct EmberlyLibrary {
  void* module = nullptr;
  int (*UCPSetDebugMode)(int flag) = nullptr;
  int (*UCPBind)(Socket socket, const char* link, const char* user, const char* password) = nullptr;
  int (*UCPSubmitMessage)(Socket socket, const char* link, const char* sender, const char* reserved,
                          const char* recipient, int protocolId, int dataCoding,
                          const char* userDataHeader, const char* data, uint32_t flags, int binary,
                          const char* options) = nullptr;
  int (*UCPConnect)(Socket socket, const char* link, const char* host, int port) = nullptr;
  const char* (*UCPErrorText)(int code) = nullptr;
  void (*UCPSetReceiveMessageCallback)(SmppReceiveCallback callback) = nullptr;
  void (*UCPYield)(Socket socket, const char* link, int waitSeconds) = nullptr;
  int (*UCPCheckLinkStatus)(Socket socket, const char* link) = nullptr;
  int (*UCPEnquireLink)(Socket socket, const char* link, const char* user) = nullptr;
};

// --- Fenwick: CIMD2 library (the link name first, then the socket) -------------

struct FenwickLibrary {
  void* module = nullptr;
  // required
  int (*CIMDSetDebugMode)(int flag) = nullptr;
  int (*CIMDBind)(const char* link, Socket socket, const char* user,
                  const char* password) = nullptr;
  int (*CIMDSubmitMessage)(const char* link, Socket socket, const char* sender, const char* options,
                           const char* recipient, int protocolId, int dataCoding,
                           const char* userDataHeader, const char* data, uint32_t flags,
                           int binary) = nullptr;
  int (*CIMDConnect)(const char* link, Socket socket, const char* host, int port) = nullptr;
  const char* (*CIMDErrorText)(int code) = nullptr;
  void (*CIMDSetReceiveMessageCallback)(CimdReceiveCallback callback) = nullptr;
  void (*CIMDYield)(const char* link, Socket socket, int waitSeconds) = nullptr;
  int (*CIMDCheckLinkStatus)(const char* link, Socket socket) = nullptr;
  int (*CIMDEnquireLink)(const char* link, Socket socket, const char* user) = nullptr;
  // optional
  void (*CIMDSetReceiveMessageCallbackEx)(SmppReceiveCallback callback) = nullptr;
};

// --- Corvin: TLS library ---------------------------------------------------------

struct CorvinLibrary {
  void* module = nullptr;
  // Client and server sessions on a connected socket; the error buffer takes
  // a diagnostic text of up to 2047 characters.  Result the session, or null.
  void* (*sslInitSession)(Socket socket, char* error) = nullptr;
  void* (*sslAcceptSession)(Socket socket, char* error) = nullptr;
  void (*sslFreeSession)(void* session) = nullptr;
  int (*sslSend)(void* session, const void* buffer, int length) = nullptr;
  int (*sslRecv)(void* session, void* buffer, int count) = nullptr;  // bytes read or -1
  int (*sslDataPending)(void* session) = nullptr;  // decrypted bytes waiting, -1 error
  int (*sslInitLib)() = nullptr;
  void (*sslTermLib)() = nullptr;
  int (*sslServerCertExists)() = nullptr;
  int (*sslSignedCertExists)() = nullptr;
  int (*sslGenerateCertificate)(const char* country, const char* state, const char* city,
                                const char* company, const char* department, const char* host,
                                const char* email, const char* password) = nullptr;
  // optional: a client session checked against the name (or address) the
  // caller connected to; verifyPeer 0 accepts any certificate.
  void* (*sslInitClientSession)(Socket socket, const char* host, int verifyPeer,
                                char* error) = nullptr;
};

// --- Lusk: WAP, dial-up and modem sharing ------------------------------------------
// Argument lists as the modem, MMS retrieval and configuration-program
// callers use them; the modem-sharing step settles the remaining types.

// What RasLoadListOrComboBox fills: no window here, but this record, given
// as its `dialog` with kLuskAddString as `addMessage`; Lusk calls `add`
// once per dial-up connection and modem usable as one ("Modem: " and the
// modem's name).
struct LuskListTarget {
  void* context;
  void (*add)(void* context, const char* text);
};
inline constexpr unsigned kLuskAddString = 0x143;  // CB_ADDSTRING

struct LuskLibrary {
  void* module = nullptr;
  // required
  int (*WSPRasDial)(const char* profile, const char* apn, const char* apnLogin,
                    const char* apnPassword, const char* wapGateway) = nullptr;
  int (*WSPRasHangUp)(const char* profile) = nullptr;
  int (*WSPConnect)(Socket socket, const char* wapGateway, const char* sessionHeaders,
                    void* session, const char* profile) = nullptr;
  int (*WSPDisconnect)(Socket socket, const char* wapGateway, void* session,
                       const char* profile) = nullptr;
  // The reply block becomes the caller's.
  int (*WSPRequest)(Socket socket, const char* wapGateway, void* session, const char* request,
                    int requestLength, char** reply, int* replyLength,
                    const char* profile) = nullptr;
  // Blocks up to the wait limit; gives up once *stopFlag is non-zero (null:
  // never).  Result the modem handle, null when busy or unavailable.
  void* (*ModemAllocate)(const char* modem, int waitLimit,
                         const std::atomic<int>* stopFlag) = nullptr;
  int (*ModemRequested)(void* modem) = nullptr;
  void (*ModemRelease)(void* modem) = nullptr;
  int (*RasLoadListOrComboBox)(void* dialog, int controlId, unsigned addMessage) = nullptr;
  int (*RasGetUserAndPassword)(const char* connection, char* user, char* password) = nullptr;
  int (*RasGetModemName)(const char* connection, char* modem) = nullptr;
  // optional
  uint32_t (*ModemGetCIDForAPN)(const char* modem, const char* apn, int create) = nullptr;
  int (*ModemDriverUpdateInitStrings)(const char* modem, const char* apn) = nullptr;
  int (*WSPRasGetErrorString)(int code, char* text, int size) = nullptr;
  int (*ModemReset)(const char* modem) = nullptr;
};

// --- Daltry: SQL stores of message ids, relay users and short links ----------------
// The message-id calls take the arguments of Halden's message-id store; the
// relay-user calls take a database handle from sqlMirelOpenUserDB and a
// record as the relay's user store defines it.  Each call's contract and
// its out-buffer sizes (kDaltryTextSize, kDaltryLinkSize) are in
// outside/daltry/daltry.h, whose declarations these types must match.

struct DaltryLibrary {
  void* module = nullptr;
  // required
  int (*sqlSMSCMessageIdGet2)(const char* connection, const char* smscId, char* localId,
                              char* account, char* sender, char* recipient, char* added) = nullptr;
  int (*sqlSMSCMessageIdAdd)(const char* connection, const char* smscId, const char* localId,
                             const char* account, const char* sender,
                             const char* recipient) = nullptr;
  int (*sqlMirelMigrateUserDB)() = nullptr;
  int (*sqlMirelFindUserRecord)(void* database, const char* name, void* record) = nullptr;
  int (*sqlMirelFindAlias)(void* database, const char* alias, void* record) = nullptr;
  int (*sqlMirelGetUserCount)(void* database) = nullptr;
  int (*sqlMirelGetUserRecord)(void* database, int index, void* record) = nullptr;
  int (*sqlMirelDeleteUser)(void* database, const char* name) = nullptr;
  int (*sqlMirelAddUser)(void* database, const void* record) = nullptr;
  int (*sqlMirelAddOrModifyUser)(void* database, const void* record) = nullptr;
  int (*sqlMirelFindUserRecordNumber)(void* database, const char* name) = nullptr;
  void* (*sqlMirelOpenUserDB)() = nullptr;
  void (*sqlMirelCloseUserDB)(void* database) = nullptr;
  int (*sqlMMSLocalIDGet)(const char* messageId, char* sender, char* route) = nullptr;
  int (*sqlMMSLocalIDAdd)(const char* messageId, const char* sender, const char* account) = nullptr;
  int (*sqlMMSRemoteIDGet)(const char* remoteId, char* localId) = nullptr;
  int (*sqlMMSRemoteIDAdd)(const char* remoteId, const char* localId) = nullptr;
  // optional
  void (*sqlSMSCMessageIdCloseAll)() = nullptr;
  int (*sqlSMSCMessageIdAddBegin)(const char* connection) = nullptr;
  int (*sqlSMSCMessageIdAddEnd)(const char* connection) = nullptr;
  void (*sqlSMSCMessageIdYield)() = nullptr;
  int (*sqlShortURLAdd)(const char* code, const char* link) = nullptr;
  int (*sqlShortURLGet)(const char* code, char* link) = nullptr;
  void (*sqlShortURLCleanUp)() = nullptr;
  int (*sqlTestDatabaseOK)(const char* path) = nullptr;
};

// --- Binding ------------------------------------------------------------------------

// The file loaded for a library's Windows name ("KERRIN.DLL" ->
// "<directory>/libkerrin.so"); empty for a name that is not one of the six
// or Ardent's ("ARDENT.DLL" -> "libquor_ardent.so").
std::string LibraryFilePath(const char* windowsName);

// Kerrin, Emberly and Fenwick are bound by the main thread at start-up,
// before any thread that uses them starts; later calls return the first
// result at once.  Each result is 1 when bound.  Binding calls nothing in
// the library: the program that binds it then sets its debug mode and
// callbacks as it needs them.
int BindKerrinLibrary();
int BindEmberlyLibrary();
int BindFenwickLibrary();

// Corvin, Lusk and Daltry bind on the first call, from any thread; later
// calls (also after a failed first one) return the first result at once.
// A caller meets a finished binding or none.  Result the module handle, null
// when the library is absent.
void* LoadSSLLibrary();
void* LoadWAPLibrary();
void* LoadSQLLibrary();

// Start-up with TLS: LoadSSLLibrary, then sslInitLib; when it answers
// non-zero fills the socket helpers' TLS table (gTlsClient,
// core/base/socket_utils.h) with Corvin's calls and asks
// sslServerCertExists whether a server certificate is loaded.  Result 1
// once TLS is initialised (by this call or an earlier one), else 0.  Main
// thread, once.
int InitSSLLibrary();
// 1 when the last successful InitSSLLibrary found a server certificate.
int HasTlsServerCertificate();

// The bound tables, null while the library is absent (Kerrin, Emberly and
// Fenwick also before their binding).  The Load functions bind on first use;
// these do the same for Corvin, Lusk and Daltry.
const KerrinLibrary* GetKerrinLibrary();
const EmberlyLibrary* GetEmberlyLibrary();
const FenwickLibrary* GetFenwickLibrary();
const CorvinLibrary* GetCorvinLibrary();
const LuskLibrary* GetLuskLibrary();
const DaltryLibrary* GetDaltryLibrary();
// Loads Daltry once more and binds it into `table`, for a part that keeps a
// binding of its own beside the gateway's.  Result 1 when bound; 0 with
// the library released and every entry of `table` cleared.
int BindDaltryTable(DaltryLibrary& table);

// Asks Daltry, when it is bound and exports sqlSMSCMessageIdCloseAll, to
// close all its message-id stores (at stop, and from the crash handler).
// Never binds Daltry itself.
void CloseSQLMessageIds();

// --- Binding a table of one's own ---------------------------------------------------
//
//   FenwickLibrary table;
//   if (BindLibrary("FENWICK.DLL", table, [](EntryPointBinder& b, FenwickLibrary& f) {
//         b.Required(f.CIMDConnect, "CIMDConnect");
//         ...
//       })) { ... table.CIMDConnect(...) ... }
//
// The library is loaded once more (the system counts the loads), so a
// table of one's own lives beside the gateway's bindings.

// The library's file loaded (LibraryFilePath); null, with the reason in the
// debug log, when it is missing or does not load.
void* OpenLibraryFile(const char* windowsName);
// An entry point of a loaded module; null, noted in the debug log when
// `required`, when the module does not export it.
void* FindLibraryEntryPoint(void* module, const char* windowsName, const char* name, bool required);
void CloseLibraryFile(void* module);

// Looks entry points up in a loaded module and counts the required ones
// that are missing.
struct EntryPointBinder {
  void* module;
  const char* library;
  int missingRequired = 0;

  template <typename Fn>
  void Required(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(FindLibraryEntryPoint(module, library, name, true));
    if (slot == nullptr) ++missingRequired;
  }
  template <typename Fn>
  void Optional(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(FindLibraryEntryPoint(module, library, name, false));
  }
};

// Loads `windowsName`'s file and fills `table` (a record with a `module`
// member and function pointers) through `lookUp` only when every required
// entry point was found; otherwise the module is released and `table` is
// left untouched.  Result 1 when bound; the module stays loaded for the
// life of the process unless the caller closes `table.module`.
template <typename Table, typename LookUp>
int BindLibrary(const char* windowsName, Table& table, LookUp lookUp) {
  void* module = OpenLibraryFile(windowsName);
  if (module == nullptr) return 0;
  Table bound;
  EntryPointBinder binder{module, windowsName};
  lookUp(binder, bound);
  if (binder.missingRequired != 0) {
    CloseLibraryFile(module);
    return 0;
  }
  bound.module = module;
  table = std::move(bound);
  return 1;
}
