// The dialog templates: the controls of every page and dialog with the IDs
// their procedures address.  Positions in pixels.
#include "config/tolva/templates.h"

#include "config/tolva/tolva.h"

namespace tolva {

using ui::ControlKind;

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

const ui::DialogTemplate kUserStatsTemplate{"DIALOG_USERSTATS",
                                            "Statistics",
                                            420,
                                            400,
                                            {
                                                {101, ControlKind::kList, "", 10, 10, 400, 330},
                                            },
                                            "OK",
                                            "Cancel"};

const ui::DialogTemplate kLogViewTemplate{"DIALOG_LOGVIEW",
                                          "Log",
                                          720,
                                          480,
                                          {
                                              {101, ControlKind::kTextView, "", 10, 10, 700, 420},
                                          },
                                          "Close",
                                          nullptr};

}  // namespace tolva
