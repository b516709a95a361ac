// The dialog templates: the controls of every page and dialog with the IDs
// their procedures address.  Positions in pixels.
#include "config/tolva/templates.h"

#include "config/tolva/tolva.h"

namespace tolva {

using ui::ControlKind;

// Holds the fixed layouts of the program's service, logging, certificate, alert, statistics, modem
// and MMS windows; it is constant data and runs no code. Each row gives a control's ID, kind,
// text, left, top, width and height, and the ID is what ties the row to the dialog procedure that
// reads or fills it, so renumbering a row means changing that procedure too. IDs are unique only
// within one template: 101 recurs in many of them. The value -1 repeats inside a template, so it
// cannot pick out a control and suits only fixed texts and frames. Captions after the rows belong
// to the OK and Cancel buttons.
const ui::DialogTemplate kServiceTemplate{
    "DIALOG_SERVICE",
    "Service",
    460,
    300,
    {
        {-1, ControlKind::kGroup, "Service Settings", 10, 10, 440, 150},
        {-1, ControlKind::kLabel, "SMS Gateway Service:", 24, 42, 150, 22},
        {kIdGatewayRunAsService, ControlKind::kCheck, "Run as a service", 180, 40, 130, 24},
        {kIdGatewayStart, ControlKind::kButton, "Start", 316, 38, 56, 26},
        {kIdGatewayStop, ControlKind::kButton, "Stop", 380, 38, 56, 26},
        {kIdRelayLabel, ControlKind::kLabel, "MIREL Service:", 24, 92, 150, 22},
        {kIdRelayRunAsService, ControlKind::kCheck, "Run as a service", 180, 90, 130, 24},
        {kIdRelayStart, ControlKind::kButton, "Start", 316, 88, 56, 26},
        {kIdRelayStop, ControlKind::kButton, "Stop", 380, 88, 56, 26},
        {kIdEventLog, ControlKind::kButton, "Event Log", 24, 180, 120, 28},
        {kIdManageAlerts, ControlKind::kButton, "Manage Alerts", 156, 180, 120, 28},
    }};

// Each log has a check box and a View button whose ID is the box's plus 38, so 113 pairs with 151,
// 114 with 152 and 115 with 153. Rows lie 36 pixels apart, with the taller button starting 2
// pixels higher to stay level with its box: 52 and 50, then 88 and 86.
const ui::DialogTemplate kDebugTemplate{
    "DIALOG_DEBUG",
    "Debug",
    460,
    300,
    {
        {112, ControlKind::kLabel, "Enable Debug Logs:", 20, 20, 300, 22},
        {113, ControlKind::kCheck, "SMS Gateway (smsdebug.log, smppdebug.log, etc.)", 36, 52, 330,
         24},
        {151, ControlKind::kButton, "View", 380, 50, 60, 26},
        {114, ControlKind::kCheck, "MIREL (mireldebug.log)", 36, 88, 330, 24},
        {152, ControlKind::kButton, "View", 380, 86, 60, 26},
        {115, ControlKind::kCheck, "Operator MIREL over GPRS (luskdebug.log)", 36, 124, 330, 24},
        {153, ControlKind::kButton, "View", 380, 122, 60, 26},
    }};

// Labels 101 to 103 are empty because RefreshPage writes them according to the certificates found;
// 103 is the tallest since it must hold the long notice about an unsigned certificate. Button 104
// is hidden until a server certificate exists, while 105 stays visible and opens kSslCertTemplate.
const ui::DialogTemplate kSslTemplate{
    "DIALOG_SSL",
    "SSL/TLS",
    460,
    340,
    {
        {101, ControlKind::kLabel, "", 16, 12, 428, 36},
        {102, ControlKind::kLabel, "", 16, 52, 428, 56},
        {103, ControlKind::kLabel, "", 16, 112, 428, 110},
        {104, ControlKind::kButton, "Request or Install Certificate from CA", 16, 230, 270, 28},
        {105, ControlKind::kButton, "Generate Server Certificate", 16, 264, 270, 28},
        {-1, ControlKind::kLabel,
         "This product includes cryptographic software from the OpenSSL Project.", 16, 300, 428,
         38},
    }};

// Labels have odd IDs and the field beside each has the next even one, in rows 34 pixels apart.
// The kFields table in tls_page.cpp refers to the even IDs, so the two must change together. Field
// 118 is not in that table, as it is only compared with 116. The first caption at the end renames
// the OK button, so pressing "Generate Server Certificate" reaches the procedure as kIdOk.
const ui::DialogTemplate kSslCertTemplate{
    "DIALOG_SSLCERT",
    "Generate SSL/TLS Certificate",
    460,
    380,
    {
        {101, ControlKind::kLabel, "Host Name:", 16, 16, 200, 22},
        {102, ControlKind::kEdit, "", 220, 14, 220, 24},
        {103, ControlKind::kLabel, "Administrator E-Mail Address:", 16, 50, 200, 22},
        {104, ControlKind::kEdit, "", 220, 48, 220, 24},
        {105, ControlKind::kLabel, "Company or Organization Name:", 16, 84, 200, 22},
        {106, ControlKind::kEdit, "", 220, 82, 220, 24},
        {107, ControlKind::kLabel, "Department Name:", 16, 118, 200, 22},
        {108, ControlKind::kEdit, "", 220, 116, 220, 24},
        {109, ControlKind::kLabel, "City Name:", 16, 152, 200, 22},
        {110, ControlKind::kEdit, "", 220, 150, 220, 24},
        {111, ControlKind::kLabel, "State or Province Name:", 16, 186, 200, 22},
        {112, ControlKind::kEdit, "", 220, 184, 220, 24},
        {113, ControlKind::kLabel, "Country Name (2 letter code):", 16, 220, 200, 22},
        {114, ControlKind::kEdit, "", 220, 218, 60, 24},
        {115, ControlKind::kLabel, "Challenge Password:", 16, 254, 200, 22},
        {116, ControlKind::kPassword, "", 220, 252, 220, 24},
        {117, ControlKind::kLabel, "Re-enter Password:", 16, 288, 200, 22},
        {118, ControlKind::kPassword, "", 220, 286, 220, 24},
    },
    "Generate Server Certificate",
    "Cancel"};

// The list ends at 10 + 310 = 320 and the clear button starts at 340, so a taller list must move
// the button or grow the dialog. Clearing has an ID of its own, 102, which keeps it apart from OK
// and Cancel.
const ui::DialogTemplate kEventTemplate{
    "DIALOG_EVENT",
    "Event Log",
    620,
    380,
    {
        {101, ControlKind::kList, "", 10, 10, 600, 310},
        {102, ControlKind::kButton, "Clear Event Log", 10, 340, 130, 28},
    },
    "OK",
    "Cancel"};

// Indentation shows what depends on what: the main switch is at 16, the settings under it at 36,
// and the threshold at 56 because it belongs to the queue size check 109. This is only appearance;
// greying a dependent control when its switch is off is a matter for the procedure, not the
// template.
const ui::DialogTemplate kAlertTemplate{
    "DIALOG_ALERT",
    "E-Mail System Alerts",
    460,
    340,
    {
        {101, ControlKind::kCheck, "Enable E-Mail System Alerts", 16, 12, 300, 24},
        {102, ControlKind::kLabel, "Send Alerts to:", 36, 46, 170, 22},
        {103, ControlKind::kEdit, "", 210, 44, 230, 24},
        {104, ControlKind::kLabel, "Alert Sender Address:", 36, 80, 170, 22},
        {105, ControlKind::kEdit, "", 210, 78, 230, 24},
        {106, ControlKind::kCheck, "Enable Informational Alerts", 36, 114, 300, 24},
        {107, ControlKind::kCheck, "Enable Warning Alerts", 36, 142, 300, 24},
        {108, ControlKind::kCheck, "Enable Error Alerts", 36, 170, 300, 24},
        {109, ControlKind::kCheck, "Enable Message Queue Size Alert", 36, 198, 300, 24},
        {110, ControlKind::kLabel, "Queue Size Alert Threshold:", 56, 232, 180, 22},
        {111, ControlKind::kEdit, "", 240, 230, 100, 24},
    },
    "OK",
    "Cancel"};

// The list starts empty and takes its lines at run time. Their number grows with the years
// counted, so the height of 330 is a window onto the lines and not a limit on them.
const ui::DialogTemplate kUserStatsTemplate{"DIALOG_USERSTATS",
                                            "Statistics",
                                            420,
                                            400,
                                            {
                                                {101, ControlKind::kList, "", 10, 10, 400, 330},
                                            },
                                            "OK",
                                            "Cancel"};

// A read-only view has nothing to confirm or take back, so one button is enough: "Close" takes the
// place of OK, and the null stands where a Cancel caption would be. The text area ends at 10 + 420
// = 430, which leaves 50 pixels below it.
const ui::DialogTemplate kLogViewTemplate{"DIALOG_LOGVIEW",
                                          "Log",
                                          720,
                                          480,
                                          {
                                              {101, ControlKind::kTextView, "", 10, 10, 700, 420},
                                          },
                                          "Close",
                                          nullptr};

// List 102 and label 106 both start at 16, 34 and are 330 wide, so only one of them may be visible
// at a time: the list when there are links, the label when there are none. The button IDs do not
// follow their order on the screen, which runs 107, 103, 104, 105, 108 downwards in steps of 34
// pixels. The letters marked with "&" (P, T, R, A, S) must stay different to work as shortcuts.
// The title "SMSC" is one of two; ConnectionsPageTitle gives "Modems" when Kerrin is absent.
const ui::DialogTemplate kModemsTemplate{
    "DIALOG_MODEMS",
    "SMSC",
    460,
    340,
    {
        {101, ControlKind::kLabel, "SMSC Connections:", 16, 10, 300, 22},
        {102, ControlKind::kList, "", 16, 34, 330, 150},
        {107, ControlKind::kButton, "&Properties", 356, 34, 90, 28},
        {103, ControlKind::kButton, "&Test", 356, 68, 90, 28},
        {104, ControlKind::kButton, "&Remove", 356, 102, 90, 28},
        {105, ControlKind::kButton, "&Add", 356, 136, 90, 28},
        {108, ControlKind::kButton, "&Stats", 356, 170, 90, 28},
        {106, ControlKind::kLabel,
         "No SMSC connections are currently defined.  Please select the button below to define "
         "an SMS-compatible modem or direct SMSC connection.",
         16, 34, 330, 80},
        {109, ControlKind::kLabel, "", 16, 200, 430, 22},
        {110, ControlKind::kLabel, "", 16, 224, 430, 22},
        {111, ControlKind::kLabel, "", 16, 248, 430, 84},
    }};

// There is no OK caption because a modem may be accepted only after it passes its test; button 103
// does both and Cancel is the other way out. The combo is empty here, since the modems on offer
// depend on which devices open at that moment. The PIN is optional and its field masks what is
// typed.
const ui::DialogTemplate kAddModemTemplate{
    "DIALOG_ADDMODEM",
    "Add Modem",
    420,
    170,
    {
        {101, ControlKind::kLabel, "Select Available Modem:", 16, 18, 170, 22},
        {102, ControlKind::kCombo, "", 190, 14, 214, 28},
        {104, ControlKind::kLabel, "Modem PIN:", 16, 58, 170, 22},
        {105, ControlKind::kPassword, "", 190, 56, 100, 26},
        {106, ControlKind::kLabel, "(if required)", 298, 58, 110, 22},
        {103, ControlKind::kButton, "Test and Add Modem", 16, 120, 170, 30},
    },
    nullptr,
    "Cancel"};

// The dialog offers no button, so the user has nothing to press while the test runs and the code
// that shows it must also end it. The double line break leaves an empty line between the two
// sentences.
const ui::DialogTemplate kWaitTemplate{
    "WAITDLG",
    "Test in Progress",
    320,
    110,
    {
        {101, ControlKind::kLabel, "Connection test in progress.\r\n\r\nPlease be patient...", 20,
         20, 280, 70},
    }};

// Radios 104, 105, 106 and 121 are one choice, but their IDs are not consecutive, so code must
// name each one instead of looping from first to last. The value for a choice stands to its right,
// and the IDs cross over: 105 uses combo 108, 106 uses edit 107, 121 uses combo 122, and 104 needs
// none. Group 103 spans 52 to 202 and so encloses all four rows, the last of which ends at 194.
// The rows at 36 are indented under check 110, whose network connection they describe.
const ui::DialogTemplate kMmsSettingsTemplate{
    "DIALOG_MMSSETTINGS",
    "MMS Settings",
    560,
    600,
    {
        {101, ControlKind::kLabel, "MMS Server URL:", 16, 16, 150, 22},
        {102, ControlKind::kEdit, "", 170, 14, 374, 26},
        {103, ControlKind::kGroup, "MIREL Routing for Recieved Messages:", 10, 52, 540, 150},
        {104, ControlKind::kRadio, "Receive to MMS-IN Directory", 24, 76, 300, 24},
        {105, ControlKind::kRadio, "Route via MM7", 24, 104, 180, 24},
        {108, ControlKind::kCombo, "", 210, 102, 326, 28},
        {106, ControlKind::kRadio, "Forward to E-Mail Address", 24, 136, 180, 24},
        {107, ControlKind::kEdit, "", 210, 134, 326, 26},
        {121, ControlKind::kRadio, "Route to Local User:", 24, 168, 180, 24},
        {122, ControlKind::kCombo, "", 210, 166, 326, 28},
        {110, ControlKind::kCheck, "Use Specific Network Connection (GPRS Modem)", 16, 214, 400,
         24},
        {111, ControlKind::kLabel, "Network Connection:", 36, 248, 176, 22},
        {112, ControlKind::kCombo, "", 216, 244, 328, 28},
        {113, ControlKind::kLabel, "WAP Gateway IP Address:", 36, 284, 176, 22},
        {117, ControlKind::kEdit, "", 216, 282, 200, 26},
        {128, ControlKind::kLabel,
         "If the GPRS network connection uses a modem configured for SMS use by Quorlink, please "
         "specify it below.",
         36, 318, 508, 40},
        {129, ControlKind::kLabel, "Modem Used:", 36, 366, 176, 22},
        {130, ControlKind::kCombo, "", 216, 362, 328, 28},
        {109, ControlKind::kLabel, "GPRS APN:", 36, 402, 176, 22},
        {114, ControlKind::kEdit, "", 216, 400, 200, 26},
        {115, ControlKind::kLabel, "Login Name:", 36, 436, 176, 22},
        {116, ControlKind::kEdit, "", 216, 434, 200, 26},
        {118, ControlKind::kLabel, "Password:", 36, 470, 176, 22},
        {119, ControlKind::kPassword, "", 216, 468, 200, 26},
        {120, ControlKind::kButton, "&Lookup Operator Settings", 16, 516, 200, 30},
        {131, ControlKind::kButton, "Test Connection", 226, 516, 140, 30},
    },
    "OK",
    "Cancel"};

}  // namespace tolva
