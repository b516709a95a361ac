// The configuration program Tolva: its program-wide state, the routines
// every page shares, gateway service control, and the pages and dialogs.
// Pages are dialog procedures over the window layer (config/ui/ui.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/ui/ui.h"
#include "core/base/text_utils.h"
#include "platform/serial_device.h"

class ServiceManager;
class SharedFile;
class SharedBlock;
struct SmsAccountRecord;
struct KerrinLibrary;
struct EmberlyLibrary;
struct FenwickLibrary;

namespace tolva {

// --- Outside libraries ----------------------------------------------------------

// Ardent as this program calls it: the relay's sheet pages and its service
// control.  The service calls take 1 for a command-line switch, 0 from a
// page; install and remove answer non-zero on success.  The two queries
// are looked up beside them, for the Service page.
struct ArdentLibrary {
  void* module = nullptr;
  // required
  // Adds the relay's pages at the end of the sheet; result the number added.
  int (*MMSConfigAddPropertySheetPages)(ui::SheetSpec* sheet) = nullptr;
  int (*MMSConfigGetNumberOfPropertySheetPages)() = nullptr;
  int (*RemoveMirelService)(int commandLine) = nullptr;
  int (*InstallMirelService)(int commandLine) = nullptr;
  int (*StopMirelService)(int commandLine) = nullptr;
  int (*StartMirelService)(int commandLine) = nullptr;
  int (*RestartMirelService)(int commandLine) = nullptr;
  // optional
  int (*IsMirelServiceInstalled)() = nullptr;
  int (*IsMirelServiceActive)() = nullptr;
};

// Binds, once per process and in this order, Ardent, Kerrin, Emberly and
// Fenwick by name (core/base/library_binding.h), each with only the entry
// points this program calls, and turns on the protocol trace of the last
// three.  A library that is missing or lacks one of them stays null in the
// program state.
void BindStartLibraries();

// --- Program-wide state -------------------------------------------------------

struct ProgramState {
  std::string gatewayIniPath;  // program-data directory + "TOLVA.INI"
  std::string mirelIniPath;
  std::string manualPath;
  bool manualPresent = false;
  bool changesPending = false;  // window thread only
  bool changesApplied = false;  // window thread only
  bool tlsAvailable = false;
  bool serverCertificateExists = false;
  bool oldModemHandler = false;
  bool statusDialogEnabled = true;
  // Whether the sheet holds the Status page, which then asks for the
  // restart after an apply (the connections page asks otherwise).
  bool statusPagePresent = false;
  bool quiet = false;
  // The outside libraries bound at start; null while absent.  Kerrin's
  // table holds only SMPPSetDebugMode, SMPPBind, SMPPSubmitMessage,
  // SMPPUnbind, SMPPConnect and SMPPErrorText; Emberly's and Fenwick's
  // only their SetDebugMode, Bind, Connect and ErrorText.
  const ArdentLibrary* ardent = nullptr;
  const KerrinLibrary* kerrin = nullptr;
  const EmberlyLibrary* emberly = nullptr;
  const FenwickLibrary* fenwick = nullptr;
  // The restart trigger this process counts as handled (the watcher and
  // RestartGatewayService share it).
  std::mutex triggerMutex;
  std::string rememberedTrigger;
  std::atomic<uint32_t> outboundQueueSize{0};
  std::atomic<bool> watcherStop{false};
  std::atomic<bool> watcherDone{true};
};
ProgramState& Program();

// "Quor Messaging Gateway" and the version.
std::string ProgramTitle();

// --- Shared routines ------------------------------------------------------------

// A [TOLVA] key of the gateway's settings file (gatewayIniPath), read from
// the file as it is now; at most 259 characters.
std::string ReadGatewayIniKey(const char* key, const char* def = "");
// The yes test of every boolean the program reads ("Y", "y", "1" or "TRUE",
// no "On") and the case-blind search are core/base/text_utils.h's.
using ::FindTextNoCase;
using ::IsYesText;
// Sets the control's text only when it differs ignoring case; 1 when set.
int SetDlgItemTextIfChanged(ui::Dialog& dialog, int id, std::string_view text);
// The outbound queue directory (with a subdirectory: its name's colons and
// slashes made dashes, created), ending in "/".
std::string GetOutboundQueueDir(const char* subdirectory = nullptr);
uint32_t CountQueuedMessages();
// The users directory, or with a name the account's directory, ending in
// "/"; created when missing.
std::string GetAccountDirectory(const char* account = nullptr);
// The manual, opened with the desktop's viewer.
void OpenUserManual();

// A box titled with the program title.
int Box(ui::Dialog* owner, std::string_view text, unsigned flags);

// The page conventions: QUERYCANCEL, HELP, KILLACTIVE and QUERYSIBLINGS as
// every page answers them.  `handled` false for other messages.
intptr_t HandlePageNotification(ui::Dialog& page, ui::Message message, intptr_t param,
                                bool& handled);
// An edit on a page (after initialisation).
void PageChanged(ui::Dialog& page);
// Saving before a service action; false when the save failed and the
// action is abandoned.
bool SaveBeforeServiceAction(ui::Dialog& page);
// A service action off the window thread, under the wait cursor.
void RunServiceAction(const std::function<void()>& action);
// The restart question after an apply, asked on a page's timer tick:
// clears ChangesPending once applied and, with the gateway running, offers
// to restart it.
void AskRestartAfterApply(ui::Dialog& page);
// The program's sleeps (the service loops, the modem tests).
void ProgramSleep(uint32_t milliseconds);

// --- Gateway service control ---------------------------------------------------

inline constexpr const char* kGatewayServiceName = "quor-tolvas";
inline constexpr const char* kRelayServiceName = "quor-mirel";
inline constexpr const char* kServiceDisplayName = "Quor Messaging Gateway";

// The manager in use: chosen at first use (systemd when it runs, else the
// supervisor beside this program), unless a test set one.
ServiceManager& Services();

int IsGatewayServiceInstalled();
int IsGatewayServiceRunning();
int InstallGatewayService(int commandLine);
int RemoveGatewayService(int commandLine);
void StartGatewayService(int commandLine);
void StopGatewayService(int commandLine);
void RestartGatewayService(int commandLine);
int OpenGatewayStatusBlock(SharedBlock& block);
bool IsVistaOrLater();
bool ConfirmElevation();
// The restart trigger for now: the later of the local time and the stored
// value plus one second, as 14 digits.
std::string NextRestartTrigger(std::string_view stored);

// --- Pages and dialogs ------------------------------------------------------------

extern const ui::DialogTemplate kServiceTemplate;      // "DIALOG_SERVICE"
extern const ui::DialogTemplate kDebugTemplate;        // "DIALOG_DEBUG"
extern const ui::DialogTemplate kSslTemplate;          // "DIALOG_SSL"
extern const ui::DialogTemplate kSslCertTemplate;      // "DIALOG_SSLCERT"
extern const ui::DialogTemplate kEventTemplate;        // "DIALOG_EVENT"
extern const ui::DialogTemplate kAlertTemplate;        // "DIALOG_ALERT"
extern const ui::DialogTemplate kUserStatsTemplate;    // "DIALOG_USERSTATS"
extern const ui::DialogTemplate kLogViewTemplate;      // the log viewer
extern const ui::DialogTemplate kModemsTemplate;       // "DIALOG_MODEMS"
extern const ui::DialogTemplate kAddModemTemplate;     // "DIALOG_ADDMODEM"
extern const ui::DialogTemplate kWaitTemplate;         // "WAITDLG"
extern const ui::DialogTemplate kMmsSettingsTemplate;  // "DIALOG_MMSSETTINGS"

// Each call gives a fresh procedure with its own page state.
ui::DialogProc ServicePageDlgProc();
ui::DialogProc DebugLogPageDlgProc();
ui::DialogProc SSLPageDlgProc();
ui::DialogProc SSLCertificateDlgProc();
ui::DialogProc EventLogDlgProc();
ui::DialogProc AlertsDlgProc();
ui::DialogProc LinkStatisticsDlgProc(std::string linkName);
ui::DialogProc UserStatisticsDlgProc(std::string accountName);

// The program's own read-only viewer of a log or queue file: the last
// 4 MB of it, refreshed every 5 s (no editor is started), modeless, so
// that the window that opened it goes on working.
ui::DialogProc LogViewDlgProc(std::string path);
void ShowLogFile(ui::Dialog* parent, const std::string& path);

void ShowLinkStatistics(ui::Dialog* parent, const std::string& linkName);
void ShowUserStatistics(ui::Dialog* parent, const std::string& accountName);
void ReadAccountQuotaSums(const std::string& accountName, uint32_t& today, uint32_t& month);
// The lines of the statistics list for the counter files the callback
// names per year, from 2000 to `lastYear`.
std::vector<std::string> StatisticsLines(const std::function<std::string(int year)>& pathOfYear,
                                         int lastYear);

// --- Modem access for the modem tests ---------------------------------------------
// A modem is named "IPModem - host:port" (a terminal server, logged in with
// its link section's `Username`, `Password` and "IPModemInitWaitFor%u" /
// "IPModemInitSend%u" script), "COM%u:" (a serial port of the device map)
// or by a line name the map resolves.  Every failure is a box titled with
// the program title; nothing is logged.  A device the gateway holds is
// refused with "Another application is already using this device.".

// Opens and, for a serial port, finds the speed (recovering a port that
// does not answer once).  `lineApp` and `line` are always 0 (there is no
// telephony stack); the PIN is the test's to use.  Not open on failure.
ModemDevice OpenTestModem(ui::Dialog* owner, const std::string& name, uint32_t& lineApp,
                          uint32_t& line, const char* pin);
// 1 when "OK" follows a CR or LF in the reply.
int ModemReplyOK(std::string_view reply);
// Writes the whole text (30 s; a terminal server a byte a write, 60 s
// each).  1 when written.
int SendModemText(ModemDevice& modem, std::string_view text);
// Reads a reply of at most 499 bytes until "\nOK", "\rOK" or "ERROR" or
// the time-out ([TOLVA] `OldModemHandler`: the first read with bytes, of
// at most three).  Result the bytes in `reply`; 0 when nothing came or the
// device failed.
int ReadModemReply(ModemDevice& modem, std::string& reply, int timeoutSeconds);
// Terminal servers: answers the telnet negotiation at the start of what
// arrives and waits for one of `prompts` ("+++" between alternatives).
// Result the bytes held when one came, else 0; `received` holds them.
int WaitForTelnetPrompt(ModemDevice& modem, std::string& received, const char* prompts,
                        int timeoutSeconds);
void FlushModemInput(ModemDevice& modem);
// Sets the speed and asks "ATE0V1"; 1 (after the "Initialised modem at %u
// bps" box) when the modem answered OK.
int InitModemAtSpeed(ui::Dialog* owner, ModemDevice& modem, unsigned speed);
int HardResetModem(ModemDevice& modem);
// 1 only when the radio was off and has been switched on.
int PowerUpModem(ModemDevice& modem);
int WaitForModemReady(ModemDevice& modem);
// A port that does not answer: speeds from 115200 down to 9600, hanging up
// between, and a reset and a second round once a speed answered.  1 when
// a speed answered.
int RecoverModemPort(ui::Dialog* owner, std::string port);

// --- The connections page and its dialogs ---------------------------------------
// A link list item is the link name, then per pending edit a TAB and
// "Key=value" (an empty value deletes the key at Apply).

// The page's tab title: "SMSC" with Kerrin, "Modems" without.
std::string ConnectionsPageTitle();
ui::DialogProc ConnectionsPageDlgProc();
// The value of the first pending edit of `key` (case ignored) in the text
// after an item's first TAB; 1 when found, else 0 with `value` empty (also
// for a null text).
int GetPendingValue(const char* pending, const std::string& key, std::string& value);

// The Add Modem dialog: `linkNames` (the page's list, which must outlive
// the dialog) are not offered; `result` receives "name" or "name	PIN=pin"
// when the chosen modem passed its test (the dialog ends with 1).
ui::DialogProc AddModemDlgProc(const std::vector<std::string>* linkNames,
                               std::shared_ptr<std::string> result);
ui::DialogProc WaitDlgProc();
// Appends the line names of the device map whose devices open now (there
// is no telephony stack: these stand for its data modems).
void ListTapiModems(ui::Dialog& dialog, int comboId);
// The serial ports of the device map that open now, as "COM%u:", in the
// order of their numbers.
std::vector<std::string> ListOpenSerialPorts();
// Opens the modem, runs the test sequence, closes the modem: 1 when it can
// send SMS.  Exactly one final box (success or the first failure), after
// any boxes of the open.
int TestModem(ui::Dialog* owner, const std::string& name, const std::string& pin);

// The MMS receive settings of a link; OK writes its section at once.
// Result 1 after OK, else 0.
ui::DialogProc MMSSettingsDlgProc(std::string linkName);
int ShowMMSSettings(ui::Dialog* owner, const std::string& linkName);

// --- Address checks ------------------------------------------------------------------
// An IPv4 address: trailing blanks cut (also on refusal), leading blanks
// skipped, up to four numbers 0..255 with missing ones 0 ("10" is
// 10.0.0.0, an empty text 0.0.0.0).  1 and the normal form in `text`, or 0.
int CheckDottedAddress(std::string& text);
// The same with "*" for any number; missing trailing numbers are "*"
// ("10.*" is 10.*.*.*), a digit after "*" in a number is refused, and so is
// an empty text.
int CheckAddressPattern(std::string& text);
// Closes a test connection: a connected socket first shuts down sending
// and drains what the peer still sends, for at most 60 s.
void CloseTestSocket(int socket);

// --- The link dialogs and the link type chooser ----------------------------------
// Each works on the connections page's item in `buffer` (the item, "TEST:"
// and the item for a test at once, or empty for a new link) and leaves the
// new item there: 1 after OK, 0 after Cancel, -1 at once when the link's
// protocol library is not bound.  OK of the SMPP, UCP/EMI, CIMD2 and HTTP
// dialogs tests the link live first.

extern const ui::DialogTemplate kSmppTemplate;            // "DIALOG_SMPP"
extern const ui::DialogTemplate kSmppAdvancedTemplate;    // "DIALOG_SMPPADV"
extern const ui::DialogTemplate kHttpTemplate;            // "DIALOG_HTTP"
extern const ui::DialogTemplate kConnectionTypeTemplate;  // "DIALOG_SMSCTYPE"
extern const ui::DialogTemplate kUcpTemplate;             // "DIALOG_UCP"
extern const ui::DialogTemplate kCimdTemplate;            // "DIALOG_CIMD"
extern const ui::DialogTemplate kModemLinkTemplate;       // "DIALOG_ROUTING"

ui::DialogProc SMPPConnectionDlgProc(std::shared_ptr<std::string> buffer);
// The advanced options of the SMPP dialog on its advanced-options text (the
// link name, then "\tKey=value" per pending advanced key), which receives
// the new text at OK.
ui::DialogProc SMPPAdvancedDlgProc(std::shared_ptr<std::string> text);
ui::DialogProc HTTPConnectionDlgProc(std::shared_ptr<std::string> buffer);
ui::DialogProc UCPConnectionDlgProc(std::shared_ptr<std::string> buffer);
ui::DialogProc CIMDConnectionDlgProc(std::shared_ptr<std::string> buffer);
// A modem link's settings (no live test: the page tests modems).
ui::DialogProc ModemConnectionDlgProc(std::shared_ptr<std::string> buffer);
// The kind of link Add makes: 0 GSM modem, 1 SMPP, 2 HTTP, 3 UCP/EMI,
// 4 CIMD2, -1 none.
ui::DialogProc ConnectionTypeDlgProc();

// Kerrin's bind with the address range, TON and NPI given (-1, null: the
// library's own), bound beside the start libraries when Kerrin has it;
// null otherwise.
using SmppBindAddressFn = int (*)(int socket, void* tlsSession, const char* section,
                                  int interfaceVersion, int bindCommand, const char* systemId,
                                  const char* password, const char* systemType, int bindTon,
                                  int bindNpi, const char* addressRange);
SmppBindAddressFn SmppBindAddressEntry();
// The link names of the connections page's list while the page is open
// (the link dialogs' duplicate-name rule); empty otherwise.
std::vector<std::string> ConnectionsPageLinkNames();

// --- The Status page and the service rows it shares with the Service page --------

extern const ui::DialogTemplate kStatusTemplate;    // "DIALOG_STATUS"
extern const ui::DialogTemplate kLogFilesTemplate;  // "View Log Files"
ui::DialogProc StatusPageDlgProc();
// The log directory's files by kind ("*.log", "smsout*.log", ...); View
// shows the chosen one in the program's own viewer (ShowLogFile).
ui::DialogProc LogFilesDlgProc();
void ShowLogFiles(ui::Dialog* parent);
// The link names of [TOLVA] `Modem1`, `Modem2`, ... as the SMSC page reads
// them, each cut to `size` - 1 characters.
std::vector<std::string> ReadLinkNames(size_t size);

// What a refresh of the service rows found.
struct ServiceRows {
  bool gatewayInstalled = false;
  bool gatewayRunning = false;
  bool relayKnown = false;  // Ardent answers IsMirelServiceInstalled and IsMirelServiceActive
  bool relayInstalled = false;
  bool relayRunning = false;
};
// The gateway's and the relay's "Run as a service" boxes follow the
// services (not while `boxBusy`: a click on one is being handled), Start
// and Stop are enabled as the state allows, the relay's row greyed without
// Ardent's service control.  One query of the gateway's service.
ServiceRows RefreshServiceRows(ui::Dialog& page, bool boxBusy);
// The two rows' buttons and "Event Log" and "Manage Alerts".  kAbandoned:
// nothing was done (a failed save, a box not ticked, no Ardent).
enum class ServiceClick { kNotMine, kDone, kAbandoned };
ServiceClick HandleServiceButton(ui::Dialog& page, int id);

// --- SMS accounts: the files the account editor changes ------------------------

// 1 when `name` may be an account and name its directory: 1 to 50
// characters, no "/", "\", "..", control character, and not ".".
int CheckAccountName(std::string_view name);
// 1 when the account's directory holds "SMS.CTR" (0 for a refused name).
int CreditFileExists(const std::string& account);
// The balance minus `amount` (thousandths, not floored); a debit (`query`
// false) stores max(0, result).  kNoCreditLimit (core/accounts) for
// "localsystem" and accounts without a credit file; kCreditUnavailable when
// the file is there but cannot be opened within 60 s or read, and then
// nothing is applied.
int64_t AdjustCreditFile(const std::string& account, int64_t amount, bool query);
// Opens the account's "SMS.CTR", creating it empty when missing (2 s of
// retries); 1 when it exists afterwards.
int CreateCreditFile(const std::string& account);
// "Credits to add:" in signed thousandths: "1.5" 1500, "-2" -2000, an empty
// text 0.
int64_t ParseCreditsToAdd(const char* text);
// FormatCredits of the balance and " credits", or "unavailable".
std::string CreditBalanceText(const std::string& account);
// The account directory moved to the new name; 0 (nothing moved) for a
// refused name or a target that exists.
int RenameAccountDirectory(const std::string& oldName, const std::string& newName);
// Deletes the account's directory and everything below it, only for an
// accepted name whose directory lies inside the users directory.
int DeleteAccountDirectory(const std::string& account);

// --- The SMS Users page and the account editor --------------------------------

extern const ui::DialogTemplate kSmsUsersTemplate;  // "DIALOG_SMSUSERS"
extern const ui::DialogTemplate kEditUserTemplate;  // "DIALOG_USERINFO"
ui::DialogProc AccountsPageDlgProc();
// The editor on `record` (all zero: a new account) of the account file
// `file` (Halden's handle); at OK the record holds the new account, not
// yet stored, and the credit file and routing entry are written.
ui::DialogProc EditUserDlgProc(SmsAccountRecord* record, void* file);
// 1 after OK, 0 after Cancel.
int ShowEditUser(ui::Dialog* parent, SmsAccountRecord& record, void* file);

// --- The message viewers ---------------------------------------------------------

// The fields of a queue file the SMS viewers show.
struct QueueFileView {
  std::string recipient;    // "PhoneNumber=", 149 characters
  std::string sender;       // "Sender=", 149
  std::string text;         // "Data=", 8191, with \r and \n turned back into CR and LF
  std::string udh;          // "udh=", 499 (hexadecimal)
  std::string submitUser;   // "SubmitUser=", 249
  uint8_t dcs = 0;          // "dcs=", hexadecimal
  bool binary = false;      // "binary=", the yes test
  uint32_t retryCount = 0;  // [ErrorDetail] "RetryCount="
  std::string lastError;    // [ErrorDetail] "LastErrorInfo=", 199
};

// One row of a viewer: text 0 is the file's path relative to the viewed
// directory ("sub\\name" or "name"), never shown; column c shows text c+1.
struct ViewerRow {
  std::vector<std::string> texts;
  std::string_view Text(size_t index) const;  // empty past the last
};

// The rows a viewer holds; further files are only counted.
inline constexpr size_t kViewerRowLimit = 100000;
// What the MMS viewers read of a header file.
inline constexpr size_t kMmsHeaderViewBytes = 8191;
// The most pixel bytes a part's picture may decode to.
inline constexpr size_t kMaxPartImageBytes = 64u << 20;

// Reads the message fields of "[SMS]" or "[SMS-IN]" and the retry fields
// of "[ErrorDetail]" of an open queue file; 0 (no message fields) when the
// file has neither section.
int ReadQueueFileForView(SharedFile& file, QueueFileView& view);
// The data codings of the received SMS viewer's text decoding.
int IsDefaultAlphabetDcs(int dcs);
int IsUnicodeDcs(int dcs);
// Each fills `rows` (at most kViewerRowLimit) and returns the number of
// files found.  The outbound queue: "*.REQ" in the queue directory and its
// subdirectories, rows only for files with a recipient.  The received SMS:
// "*.IN", "*.REC", "*.SMS" of the inbound directory and its subdirectories.
// The received MMS: the header files "*.HDR" of the received-MMS directory.
uint32_t ListOutboundQueue(std::vector<ViewerRow>& rows);
uint32_t ListReceivedSMS(std::vector<ViewerRow>& rows);
uint32_t ListReceivedMMS(std::vector<ViewerRow>& rows);
// Compares text `text` (1..6) of two rows ignoring case, reversed when
// descending.
int CompareViewRows(const ViewerRow& a, const ViewerRow& b, size_t text, bool descending);
// Sorts by a signed key: its absolute value the text, negative descending.
void SortViewerRows(std::vector<ViewerRow>& rows, int sortKey);
// Deletes the file again every 5 s while it exists, for at most 120 s.
void ThreadRetryDelete(std::string path);
// Deletes a queue file; one still there (held by the gateway) is left to
// a ThreadRetryDelete of its own.
void DeleteQueueFile(const std::string& path);
// Deletes a header file and, once it is gone, its parts directory.
void DeleteReceivedMMS(const std::string& headerPath);

extern const ui::DialogTemplate kViewerTemplate;  // "DIALOG_SMSQ"
const ui::DialogTemplate& OutboundQueueTemplate();
const ui::DialogTemplate& ReceivedSMSTemplate();
const ui::DialogTemplate& ReceivedMMSTemplate();
ui::DialogProc OutboundQueueDlgProc();
ui::DialogProc ReceivedSMSDlgProc();
ui::DialogProc ReceivedMMSDlgProc();
void ShowOutboundQueue(ui::Dialog* parent);
void ShowReceivedSMS(ui::Dialog* parent);
void ShowReceivedMMS(ui::Dialog* parent);

// --- The received MMS details ---------------------------------------------------

// One part of a received MMS as its header file names it.
struct MmsPartEntry {
  std::string path;   // relative to the received-MMS directory, "\\" between
  std::string type;   // 149 characters, may be empty
  std::string entry;  // "name (type)\tpath" as the parts list holds it
};
std::vector<MmsPartEntry> ReadMmsPartEntries(std::string_view headerText);
// How a part is shown, from its entry's text: text and SMIL in the text
// viewer, pictures in the picture viewer, nothing else.
enum class PartViewer { kNone, kText, kImage };
PartViewer ChoosePartViewer(std::string_view entryText);

extern const ui::DialogTemplate kMmsDetailsTemplate;  // "DIALOG_MMSVIEW"
extern const ui::DialogTemplate kImageViewTemplate;
ui::DialogProc MMSDetailsDlgProc(std::string headerPath);
ui::DialogProc ImageViewDlgProc(std::string path);
void ShowMMSDetails(ui::Dialog* parent, const std::string& headerPath);

// --- The 2-Way page ----------------------------------------------------------------

extern const ui::DialogTemplate kTwoWayTemplate;  // "DIALOG_RECV"
ui::DialogProc TwoWayPageDlgProc();
// A stored command entry of fewer than two tabs in the tabbed form: its
// last blank becomes a tab and, with no tab at all, the blank before it.
std::string MendCommandEntry(std::string entry);

// --- The Web page ----------------------------------------------------------------

extern const ui::DialogTemplate kWebTemplate;  // "DIALOG_WEB"
ui::DialogProc WebPageDlgProc();
// A port field's number: its leading digits (none: 0).
unsigned long PortNumber(const std::string& text);
// The number in decimal, or empty for 0.
std::string NormalisedPort(const std::string& text);

// --- The SMPP server's options and bound clients ------------------------------------

extern const ui::DialogTemplate kSmppServerTemplate;   // "DIALOG_SMPPSERVER"
extern const ui::DialogTemplate kSmppClientsTemplate;  // "DIALOG_SMPPCLIENTS"
// OK stores [SMPP] `UseTLV` and `SMSCCharset`, [TOLVA] `SMPPServerEnquireLink`
// and `SMPPServerMaxConnectionsPerUser` and ends with 1; Cancel ends with 0.
ui::DialogProc SMPPServerOptionsDlgProc();
ui::DialogProc SMPPClientsDlgProc();
void ShowSMPPClients(ui::Dialog* parent);
// One bound connection, from the name of the flag file the gateway holds
// open for it: "address-port-kind-account.FLG".
struct BoundClient {
  std::string address, port, kind, account;
};
// The connections whose flags are still held; a flag that can be deleted
// (its connection has ended) is deleted and left out.
std::vector<BoundClient> ListBoundClients();
// The detail text of an account: its message counts and its connections
// per client address.
std::string BoundClientDetail(const std::string& account);

// The sheet of the program as it starts.
ui::SheetSpec BuildSheet();

// --- Program entry ------------------------------------------------------------------

// Start-up up to the switches: the INI files, the manual, the outside
// libraries (BindStartLibraries), Corvin.
void StartUp();
// The command-line switches, each matched as a whole argument, case
// ignored; the first switch in the table's order (not the arguments')
// acts, after "-Q" and its kin have set quiet.  Result -1 when no
// argument is a switch (the sheet runs, whatever else was given); else
// the exit code: 0 done, 1 failed.  Results are boxes of the backend in
// use (standard error for the console backend).
int RunCommandLine(const std::vector<std::string>& args);
// The whole program after its arguments are known: start-up, a switch, or
// the sheet on the backend `openWindows` makes (null: no display) with the
// watcher and the exit prompts.  Result the exit code.
int RunProgram(const std::vector<std::string>& args,
               const std::function<std::unique_ptr<ui::Backend>()>& openWindows);
// The program's own arguments, for the watcher's relaunch.
void SetProgramArgs(int argc, char** argv);
void StartWatcher();
void StopWatcher();
void ExitSequence();

}  // namespace tolva
