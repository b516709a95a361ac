// Binding of the outside libraries: load by name, look every entry point up,
// release the library when a required one is missing, and publish the table
// only once it is complete.
#include "core/base/library_binding.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "core/base/debug_log.h"
#include "core/base/socket_utils.h"
#include "outside/daltry/daltry.h"
#include "platform/file_names.h"

namespace {

constexpr char kKerrinName[] = "KERRIN.DLL";
constexpr char kEmberlyName[] = "EMBERLY.DLL";
constexpr char kFenwickName[] = "FENWICK.DLL";
constexpr char kCorvinName[] = "CORVIN.DLL";
constexpr char kLuskName[] = "LUSK.DLL";
constexpr char kDaltryName[] = "DALTRY.DLL";
// Ardent has a name and a file here but no table or binding: only LibraryFilePath and
// OpenLibraryFile know it in this file.
constexpr char kArdentName[] = "ARDENT.DLL";

// The one place where a library's Windows name meets its file on this system.
struct LibraryFile {
  // The key callers pass, matched exactly and with case, so "corvin.dll" finds nothing.
  const char* windowsName;
  const char* sharedObject;
};
// The file names are listed rather than derived from the Windows names, because lower-casing would
// not do for all of them: ARDENT.DLL lives in libquor_ardent.so. A library without a row here
// cannot be loaded through OpenLibraryFile.
constexpr LibraryFile kLibraryFiles[] = {
    {kKerrinName, "libkerrin.so"},      {kEmberlyName, "libemberly.so"},
    {kFenwickName, "libfenwick.so"},    {kCorvinName, "libcorvin.so"},
    {kLuskName, "liblusk.so"},          {kDaltryName, "libdaltry.so"},
    {kArdentName, "libquor_ardent.so"},
};

// Tests point the loader at their own builds of the libraries.
constexpr char kLibraryDirectoryVariable[] = "QUOR_LIB_DIR";

// A library bound at most once per process.  `published` stays null until
// the table is complete, so a reader that does not wait for the binding
// (CloseSQLMessageIds) still never sees a half-filled table.
template <typename Table>
struct OnceBinding {
  // Spent by the first attempt that returns, whether it succeeded or not. A library that failed to
  // bind therefore stays unavailable until the process restarts, even if its file appears later.
  std::once_flag once;
  // Filled in place and then handed out by address, so the binding must outlive every user of the
  // pointer. The bindings below are globals for that reason.
  Table table;
  std::atomic<const Table*> published{nullptr};

  // Runs `bind` on the first call; threads that arrive meanwhile wait in call_once until it is
  // done. The result is the complete table, or null when `bind` returned 0, and later calls give
  // the same answer without calling their `bind`.
  template <typename Bind>
  const Table* Get(Bind bind) {
    std::call_once(once, [&] {
      // The release store pairs with the acquire loads below: a thread that sees the pointer also
      // sees every slot written before it, even if it never went through call_once.
      if (bind(table) != 0) published.store(&table, std::memory_order_release);
    });
    return published.load(std::memory_order_acquire);
  }
  // Neither loads nor waits. Null means that the library was not bound yet, is being bound now, or
  // failed to bind, and the caller cannot tell which.
  const Table* Peek() const { return published.load(std::memory_order_acquire); }
};

// Daltry is ours: its table takes the very types its header declares, so
// a change on either side fails here rather than in a call.
template <typename Slot, typename Export>
constexpr bool kSameEntry = std::is_same_v<Slot, Export*>;
// dlsym hands back a bare address without any type, so these asserts are what ties the table's
// slots to the real signatures. The exports are named only inside decltype, which is not
// evaluated, so the program needs no link against Daltry. An entry added to the table needs its
// own assert here and its own line in BindDaltry.
static_assert(
    kSameEntry<decltype(DaltryLibrary::sqlSMSCMessageIdGet2), decltype(sqlSMSCMessageIdGet2)>);
static_assert(
    kSameEntry<decltype(DaltryLibrary::sqlSMSCMessageIdAdd), decltype(sqlSMSCMessageIdAdd)>);
static_assert(
    kSameEntry<decltype(DaltryLibrary::sqlMirelMigrateUserDB), decltype(sqlMirelMigrateUserDB)>);
static_assert(
    kSameEntry<decltype(DaltryLibrary::sqlMirelFindUserRecord), decltype(sqlMirelFindUserRecord)>);
static_assert(kSameEntry<decltype(DaltryLibrary::sqlMirelFindAlias), decltype(sqlMirelFindAlias)>);
static_assert(
    kSameEntry<decltype(DaltryLibrary::sqlMirelGetUserCount), decltype(sqlMirelGetUserCount)>);
static_assert(
    kSameEntry<decltype(DaltryLibrary::sqlMirelGetUserRecord), decltype(sqlMirelGetUserRecord)>);
static_assert(
    kSameEntry<decltype(DaltryLibrary::sqlMirelDeleteUser), decltype(sqlMirelDeleteUser)>);
static_assert(kSameEntry<decltype(DaltryLibrary::sqlMirelAddUser), decltype(sqlMirelAddUser)>);
static_assert(kSameEntry<decltype(DaltryLibrary::sqlMirelAddOrModifyUser),
                         decltype(sqlMirelAddOrModifyUser)>);
static_assert(kSameEntry<decltype(DaltryLibrary::sqlMirelFindUserRecordNumber),
                         decltype(sqlMirelFindUserRecordNumber)>);
static_assert(
    kSameEntry<decltype(DaltryLibrary::sqlMirelOpenUserDB), decltype(sqlMirelOpenUserDB)>);
static_assert(
    kSameEntry<decltype(DaltryLibrary::sqlMirelCloseUserDB), decltype(sqlMirelCloseUserDB)>);
static_assert(kSameEntry<decltype(DaltryLibrary::sqlMMSLocalIDGet), decltype(sqlMMSLocalIDGet)>);
static_assert(kSameEntry<decltype(DaltryLibrary::sqlMMSLocalIDAdd), decltype(sqlMMSLocalIDAdd)>);
static_assert(kSameEntry<decltype(DaltryLibrary::sqlMMSRemoteIDGet), decltype(sqlMMSRemoteIDGet)>);
static_assert(kSameEntry<decltype(DaltryLibrary::sqlMMSRemoteIDAdd), decltype(sqlMMSRemoteIDAdd)>);
// The entries from here on are bound as optional in BindDaltry. Their types are still checked,
// since an older library may lack them but may not shape them differently.
static_assert(kSameEntry<decltype(DaltryLibrary::sqlSMSCMessageIdCloseAll),
                         decltype(sqlSMSCMessageIdCloseAll)>);
static_assert(kSameEntry<decltype(DaltryLibrary::sqlSMSCMessageIdAddBegin),
                         decltype(sqlSMSCMessageIdAddBegin)>);
static_assert(
    kSameEntry<decltype(DaltryLibrary::sqlSMSCMessageIdAddEnd), decltype(sqlSMSCMessageIdAddEnd)>);
static_assert(
    kSameEntry<decltype(DaltryLibrary::sqlSMSCMessageIdYield), decltype(sqlSMSCMessageIdYield)>);
static_assert(kSameEntry<decltype(DaltryLibrary::sqlShortURLAdd), decltype(sqlShortURLAdd)>);
static_assert(kSameEntry<decltype(DaltryLibrary::sqlShortURLGet), decltype(sqlShortURLGet)>);
static_assert(
    kSameEntry<decltype(DaltryLibrary::sqlShortURLCleanUp), decltype(sqlShortURLCleanUp)>);
static_assert(kSameEntry<decltype(DaltryLibrary::sqlTestDatabaseOK), decltype(sqlTestDatabaseOK)>);

// One binding for each library with a table. Once published, a table is not withdrawn or replaced,
// which is what lets callers keep the pointers they get.
OnceBinding<KerrinLibrary> gKerrin;
OnceBinding<EmberlyLibrary> gEmberly;
OnceBinding<FenwickLibrary> gFenwick;
OnceBinding<CorvinLibrary> gCorvin;
OnceBinding<LuskLibrary> gLusk;
OnceBinding<DaltryLibrary> gDaltry;

// The binders share one form: the lambda names each slot with its export, and the nonzero result
// of BindLibrary makes OnceBinding publish the table. The string must be the exact exported name,
// because a misspelt required one makes the whole library unavailable.
int BindKerrin(KerrinLibrary& t) {
  return BindLibrary(kKerrinName, t, [](EntryPointBinder& b, KerrinLibrary& k) {
    b.Required(k.SMPPSetDebugMode, "SMPPSetDebugMode");
    b.Required(k.SMPPBind, "SMPPBind");
    b.Required(k.SMPPSubmitMessage, "SMPPSubmitMessage");
    b.Required(k.SMPPUnbind, "SMPPUnbind");
    b.Required(k.SMPPConnect, "SMPPConnect");
    b.Required(k.SMPPErrorText, "SMPPErrorText");
    b.Required(k.SMPPEnquireLink, "SMPPEnquireLink");
    b.Required(k.SMPPSetReceiveMessageCallback, "SMPPSetReceiveMessageCallback");
    b.Required(k.SMPPYield, "SMPPYield");
    b.Required(k.SMPPServerYield, "SMPPServerYield");
    b.Required(k.SMPPServerWaitForLogin, "SMPPServerWaitForLogin");
    b.Required(k.SMPPServerAcceptLogin, "SMPPServerAcceptLogin");
    b.Required(k.SMPPServerRejectLogin, "SMPPServerRejectLogin");
    b.Required(k.SMPPServerSetReceiveMessageCallback, "SMPPServerSetReceiveMessageCallback");
    b.Required(k.SMPPServerEnquireLink, "SMPPServerEnquireLink");
    b.Required(k.SMPPServerSubmitMessage, "SMPPServerSubmitMessage");
    b.Required(k.SMPPCheckLinkStatus, "SMPPCheckLinkStatus");
    b.Required(k.SMPPReceiveFromAsyncQ, "SMPPReceiveFromAsyncQ");
    // A library without these two still binds, so their slots can be null in a published table and
    // must be tested before a call.
    b.Optional(k.SMPPSubmitMessageAsync, "SMPPSubmitMessageAsync");
    b.Optional(k.SMPPServerSetActivityCallback, "SMPPServerSetActivityCallback");
  });
}

int BindEmberly(EmberlyLibrary& t) {
  return BindLibrary(kEmberlyName, t, [](EntryPointBinder& b, EmberlyLibrary& e) {
    b.Required(e.UCPSetDebugMode, "UCPSetDebugMode");
    b.Required(e.UCPBind, "UCPBind");
    b.Required(e.UCPSubmitMessage, "UCPSubmitMessage");
    b.Required(e.UCPConnect, "UCPConnect");
    b.Required(e.UCPErrorText, "UCPErrorText");
    b.Required(e.UCPSetReceiveMessageCallback, "UCPSetReceiveMessageCallback");
    b.Required(e.UCPYield, "UCPYield");
    b.Required(e.UCPCheckLinkStatus, "UCPCheckLinkStatus");
    b.Required(e.UCPEnquireLink, "UCPEnquireLink");
  });
}

int BindFenwick(FenwickLibrary& t) {
  return BindLibrary(kFenwickName, t, [](EntryPointBinder& b, FenwickLibrary& f) {
    b.Required(f.CIMDSetDebugMode, "CIMDSetDebugMode");
    b.Required(f.CIMDBind, "CIMDBind");
    b.Required(f.CIMDSubmitMessage, "CIMDSubmitMessage");
    b.Required(f.CIMDConnect, "CIMDConnect");
    b.Required(f.CIMDErrorText, "CIMDErrorText");
    b.Required(f.CIMDSetReceiveMessageCallback, "CIMDSetReceiveMessageCallback");
    b.Required(f.CIMDYield, "CIMDYield");
    b.Required(f.CIMDCheckLinkStatus, "CIMDCheckLinkStatus");
    b.Required(f.CIMDEnquireLink, "CIMDEnquireLink");
    // The only entry of this library that may be missing; the plain SMPP-style callback setter
    // above is required, so callers can fall back on it.
    b.Optional(f.CIMDSetReceiveMessageCallbackEx, "CIMDSetReceiveMessageCallbackEx");
  });
}

int BindCorvin(CorvinLibrary& t) {
  return BindLibrary(kCorvinName, t, [](EntryPointBinder& b, CorvinLibrary& c) {
    b.Required(c.sslInitSession, "sslInitSession");
    b.Required(c.sslAcceptSession, "sslAcceptSession");
    b.Required(c.sslFreeSession, "sslFreeSession");
    b.Required(c.sslSend, "sslSend");
    b.Required(c.sslRecv, "sslRecv");
    b.Required(c.sslDataPending, "sslDataPending");
    b.Required(c.sslInitLib, "sslInitLib");
    b.Required(c.sslTermLib, "sslTermLib");
    b.Required(c.sslServerCertExists, "sslServerCertExists");
    b.Required(c.sslSignedCertExists, "sslSignedCertExists");
    b.Required(c.sslGenerateCertificate, "sslGenerateCertificate");
    // May be null after a successful bind, and InitSSLLibrary copies it to gTlsClient as it is.
    b.Optional(c.sslInitClientSession, "sslInitClientSession");
  });
}

int BindLusk(LuskLibrary& t) {
  return BindLibrary(kLuskName, t, [](EntryPointBinder& b, LuskLibrary& l) {
    b.Required(l.WSPRasDial, "WSPRasDial");
    b.Required(l.WSPRasHangUp, "WSPRasHangUp");
    b.Required(l.WSPConnect, "WSPConnect");
    b.Required(l.WSPDisconnect, "WSPDisconnect");
    b.Required(l.WSPRequest, "WSPRequest");
    b.Required(l.ModemAllocate, "ModemAllocate");
    b.Required(l.ModemRequested, "ModemRequested");
    b.Required(l.ModemRelease, "ModemRelease");
    b.Required(l.RasLoadListOrComboBox, "RasLoadListOrComboBox");
    b.Required(l.RasGetUserAndPassword, "RasGetUserAndPassword");
    b.Required(l.RasGetModemName, "RasGetModemName");
    // The modem and error text helpers from here on may be missing while dialling and WSP requests
    // still work, so test each slot before calling it.
    b.Optional(l.ModemGetCIDForAPN, "ModemGetCIDForAPN");
    b.Optional(l.ModemDriverUpdateInitStrings, "ModemDriverUpdateInitStrings");
    b.Optional(l.WSPRasGetErrorString, "WSPRasGetErrorString");
    b.Optional(l.ModemReset, "ModemReset");
  });
}

// A failing load shows no message box on this system, so the error mode
// that Windows needed before loading Daltry has no counterpart here.
int BindDaltry(DaltryLibrary& t) {
  return BindLibrary(kDaltryName, t, [](EntryPointBinder& b, DaltryLibrary& d) {
    b.Required(d.sqlSMSCMessageIdGet2, "sqlSMSCMessageIdGet2");
    b.Required(d.sqlSMSCMessageIdAdd, "sqlSMSCMessageIdAdd");
    b.Required(d.sqlMirelMigrateUserDB, "sqlMirelMigrateUserDB");
    b.Required(d.sqlMirelFindUserRecord, "sqlMirelFindUserRecord");
    b.Required(d.sqlMirelFindAlias, "sqlMirelFindAlias");
    b.Required(d.sqlMirelGetUserCount, "sqlMirelGetUserCount");
    b.Required(d.sqlMirelGetUserRecord, "sqlMirelGetUserRecord");
    b.Required(d.sqlMirelDeleteUser, "sqlMirelDeleteUser");
    b.Required(d.sqlMirelAddUser, "sqlMirelAddUser");
    b.Required(d.sqlMirelAddOrModifyUser, "sqlMirelAddOrModifyUser");
    b.Required(d.sqlMirelFindUserRecordNumber, "sqlMirelFindUserRecordNumber");
    b.Required(d.sqlMirelOpenUserDB, "sqlMirelOpenUserDB");
    b.Required(d.sqlMirelCloseUserDB, "sqlMirelCloseUserDB");
    b.Required(d.sqlMMSLocalIDGet, "sqlMMSLocalIDGet");
    b.Required(d.sqlMMSLocalIDAdd, "sqlMMSLocalIDAdd");
    b.Required(d.sqlMMSRemoteIDGet, "sqlMMSRemoteIDGet");
    b.Required(d.sqlMMSRemoteIDAdd, "sqlMMSRemoteIDAdd");
    // From here on a missing export leaves the library usable. CloseSQLMessageIds shows the
    // pattern for these slots: test the table, then the slot, then call.
    b.Optional(d.sqlSMSCMessageIdCloseAll, "sqlSMSCMessageIdCloseAll");
    b.Optional(d.sqlSMSCMessageIdAddBegin, "sqlSMSCMessageIdAddBegin");
    b.Optional(d.sqlSMSCMessageIdAddEnd, "sqlSMSCMessageIdAddEnd");
    b.Optional(d.sqlSMSCMessageIdYield, "sqlSMSCMessageIdYield");
    b.Optional(d.sqlShortURLAdd, "sqlShortURLAdd");
    b.Optional(d.sqlShortURLGet, "sqlShortURLGet");
    b.Optional(d.sqlShortURLCleanUp, "sqlShortURLCleanUp");
    b.Optional(d.sqlTestDatabaseOK, "sqlTestDatabaseOK");
  });
}

}  // namespace

// Gives the full path of the shared object for a Windows name, or an empty string for a name that
// is not in the table. The name must not be null, as it is compared as text.
std::string LibraryFilePath(const char* windowsName) {
  for (const LibraryFile& file : kLibraryFiles) {
    if (std::string_view(file.windowsName) != windowsName) continue;
    // Read on every call, so a changed variable affects later loads but not libraries already
    // bound. An empty value counts as unset and gives the program's directory.
    const char* directory = std::getenv(kLibraryDirectoryVariable);
    std::string path =
        directory != nullptr && *directory != '\0' ? std::string(directory) : ProgramDirectory();
    // The directory may come with or without its last slash: "/opt/libs" and "/opt/libs/" both
    // give "/opt/libs/libcorvin.so". The slash also makes dlopen take the path as written instead
    // of searching the system's library directories.
    if (path.back() != '/') path += '/';
    return path + file.sharedObject;
  }
  return std::string();
}

void* OpenLibraryFile(const char* windowsName) {
  const std::string path = LibraryFilePath(windowsName);
  // An empty name would give the program itself.
  if (path.empty()) return nullptr;
  // RTLD_NOW resolves the library's own undefined symbols here, so a missing dependency fails the
  // load rather than a later call. RTLD_LOCAL keeps its symbols from satisfying those of libraries
  // loaded afterwards.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror clears its message when read, so it is fetched once and before anything else can
    // make a dl call. It may give null, which must not reach a %s.
    const char* reason = dlerror();
    DebugLog("BindLibrary", "%s not loaded from %s: %s", windowsName, path.c_str(),
             reason != nullptr ? reason : "unknown error");
  }
  return module;
}

// Looks one export up in an open module and gives null when it is absent. Only a missing required
// entry is logged, since an absent optional one is an expected case.
void* FindLibraryEntryPoint(void* module, const char* windowsName, const char* name,
                            bool required) {
  void* entry = dlsym(module, name);
  if (entry == nullptr && required) {
    DebugLog("BindLibrary", "%s does not export %s", windowsName, name);
  }
  return entry;
}

// Accepts null, so a failed load needs no test before it. Addresses looked up in the module must
// not be called after this.
void CloseLibraryFile(void* module) {
  if (module != nullptr) dlclose(module);
}

// Loads Kerrin on the first call and reports 1 or 0; repeated calls report the first outcome.
// GetKerrinLibrary gives null until this has succeeded, and Emberly and Fenwick work the same way.
int BindKerrinLibrary() {
  return gKerrin.Get(BindKerrin) != nullptr ? 1 : 0;
}

int BindEmberlyLibrary() {
  return gEmberly.Get(BindEmberly) != nullptr ? 1 : 0;
}

int BindFenwickLibrary() {
  return gFenwick.Get(BindFenwick) != nullptr ? 1 : 0;
}

// Unlike the Kerrin, Emberly and Fenwick getters, this one binds on first use, as do those for
// Lusk and Daltry. The first call may therefore take as long as a library load, and null means the
// load failed.
const CorvinLibrary* GetCorvinLibrary() {
  return gCorvin.Get(BindCorvin);
}
const LuskLibrary* GetLuskLibrary() {
  return gLusk.Get(BindLusk);
}
const DaltryLibrary* GetDaltryLibrary() {
  return gDaltry.Get(BindDaltry);
}
// Fills the caller's own table and leaves gDaltry alone, so it tries afresh on each call, even
// after GetDaltryLibrary has failed.
int BindDaltryTable(DaltryLibrary& table) {
  if (BindDaltry(table) != 0) return 1;
  // A failed bind may have filled some slots before it stopped; the reset keeps the caller from
  // holding addresses in a library that was released.
  table = DaltryLibrary();
  return 0;
}

// The handle belongs to the binding. A caller must not close it, because the published table, and
// gTlsClient through it, goes on using the module. The same holds for the WAP and SQL handles
// below.
void* LoadSSLLibrary() {
  const CorvinLibrary* corvin = GetCorvinLibrary();
  return corvin != nullptr ? corvin->module : nullptr;
}

void* LoadWAPLibrary() {
  const LuskLibrary* lusk = GetLuskLibrary();
  return lusk != nullptr ? lusk->module : nullptr;
}

void* LoadSQLLibrary() {
  const DaltryLibrary* daltry = GetDaltryLibrary();
  return daltry != nullptr ? daltry->module : nullptr;
}

namespace {

// Corvin's calls in the shape of the socket helpers' table: sizes as size_t,
// results as long.  A count beyond int is sent or read in int-sized pieces
// by the helpers' own loops.
constexpr size_t kTlsChunkMax = 1u << 30;

// Sends at most one piece and returns its size, so the caller has to loop: for 2^30 + 10 bytes the
// first call returns 1073741824 and the next 10. Any result of sslSend that is not negative counts
// as the whole piece.
long CorvinSend(void* session, const void* data, size_t count) {
  const int n = static_cast<int>(count < kTlsChunkMax ? count : kTlsChunkMax);
  // Peek needs no null test here: this function is reached through gTlsClient, which
  // InitSSLLibrary fills only after Corvin was published.
  return gCorvin.Peek()->sslSend(session, data, n) < 0 ? -1 : n;
}
// Passes the result of sslRecv on unchanged, so its sign keeps its meaning: the request reader's
// ReadSome takes 0 as the end of the connection and a negative number as an error.
long CorvinRecv(void* session, void* buffer, size_t count) {
  const int n = static_cast<int>(count < kTlsChunkMax ? count : kTlsChunkMax);
  return gCorvin.Peek()->sslRecv(session, buffer, n);
}
// ReadSome asks this before it waits on the socket, because bytes already decrypted in the session
// do not make the socket readable.
long CorvinDataPending(void* session) {
  return gCorvin.Peek()->sslDataPending(session);
}

// What the last successful InitSSLLibrary found; main thread only.
int gTlsInitialised = 0;
int gTlsServerCertificate = 0;

}  // namespace

// Binds Corvin, starts it and connects it to the socket helpers. The result is 1 once any call has
// succeeded: a later failure returns the earlier 1 and leaves the table and the certificate flag
// as they were.
int InitSSLLibrary() {
  const CorvinLibrary* corvin = GetCorvinLibrary();
  if (corvin == nullptr || corvin->sslInitLib() == 0) return gTlsInitialised;
  // Every sender of the gateway (SendData, the HTTP client) reaches TLS
  // through this table; without it a session's bytes would go out in clear.
  gTlsClient.sslInitSession = corvin->sslInitSession;
  // Optional in Corvin, so this can store null even though TLS is initialised.
  gTlsClient.sslInitClientSession = corvin->sslInitClientSession;
  gTlsClient.sslFreeSession = corvin->sslFreeSession;
  // The calls that carry data or counts go through the adapters above because their int parameters
  // and results do not fit the table's types; the session calls are copied directly.
  gTlsClient.sslSend = CorvinSend;
  gTlsClient.sslRecv = CorvinRecv;
  gTlsClient.sslDataPending = CorvinDataPending;
  gTlsInitialised = 1;
  // Looked up only here, so a certificate created later is not noticed until InitSSLLibrary
  // succeeds again.
  gTlsServerCertificate = corvin->sslServerCertExists() != 0 ? 1 : 0;
  return gTlsInitialised;
}

// Also 0 before InitSSLLibrary has run, so ask only after it.
int HasTlsServerCertificate() {
  return gTlsServerCertificate;
}

// Gives what BindKerrinLibrary published and never starts a load itself. Null must be expected
// wherever that call may not have succeeded.
const KerrinLibrary* GetKerrinLibrary() {
  return gKerrin.Peek();
}
const EmberlyLibrary* GetEmberlyLibrary() {
  return gEmberly.Peek();
}
const FenwickLibrary* GetFenwickLibrary() {
  return gFenwick.Peek();
}

void CloseSQLMessageIds() {
  // Peek rather than GetDaltryLibrary: if Daltry was never bound there is nothing to close, and
  // loading it just for that would be wasted work.
  const DaltryLibrary* daltry = gDaltry.Peek();
  if (daltry != nullptr && daltry->sqlSMSCMessageIdCloseAll != nullptr) {
    daltry->sqlSMSCMessageIdCloseAll();
  }
}
