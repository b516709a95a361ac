// The SSL/TLS page and the certificate dialog.  The key, certificate and
// sign request are Corvin's; the request's data is kept in "SSL.INI".
#include <sys/stat.h>

#include <memory>

#include "config/tolva/tolva.h"
#include "core/base/library_binding.h"
#include "core/base/password_scramble.h"
#include "outside/halden/halden.h"

namespace tolva {
namespace {

// Shows the server's certificate state on a sheet page and collects the data for a new certificate
// in a dialog. The page holds no state of its own: RefreshPage asks Corvin each time and rewrites
// the texts from the answer. Button 105 opens the dialog, whose procedure loads the saved data,
// checks it, stores it and only then asks Corvin for the certificate, so a failed attempt keeps
// what was typed. When the dialog ends, the page refreshes to show the result.
const char kUnsignedNotice[] =
    "3. The current server certificate has not been signed by a certificate authority.  This "
    "will not affect SMPP over SSL connections, however web browsers will display a warning "
    "when connecting in HTTPS mode.  To remove this warning, you must purchase a server "
    "certificate from a third party Certificate Authority (CA).  A CA verifies that the "
    "identity claimed on your certificate is valid, which in theory helps prevent another "
    "party from masquerading with your server's identity.  See "
    "https://letsencrypt.org/docs/ for more information.";

// The file name is appended without a separator, so the directory must already end in one.
std::string SslIniPath() {
  return HaldenDirectory(GetProgramDataDirectory) + "SSL.INI";
}

// Without Corvin, or without this entry point, the answer is false and the page shows TLS as not
// yet enabled.
bool ServerCertExists() {
  const CorvinLibrary* corvin = GetCorvinLibrary();
  return corvin && corvin->sslServerCertExists && corvin->sslServerCertExists();
}

// If Corvin lacks this entry point, an existing certificate is reported as unsigned and the page
// shows kUnsignedNotice.
bool SignedCertExists() {
  const CorvinLibrary* corvin = GetCorvinLibrary();
  return corvin && corvin->sslSignedCertExists && corvin->sslSignedCertExists();
}

void RefreshPage(ui::Dialog& page) {
  page.SetText(101, "1. SSL/TLS (HTTPS) support is available for connecting to other servers.");
  if (ServerCertExists()) {
    Program().serverCertificateExists = true;
    page.Show(104, true);
    page.SetText(102,
                 "2. SSL/TLS (HTTPS) support has been enabled for this server to accept "
                 "connections.  Please review the SSL/TLS related port assignments on the "
                 "\"Web\" and \"MIREL\" pages of this configuration dialog.");
    // The empty text matters: it wipes a notice that an earlier refresh left, once a signed
    // certificate is found.
    page.SetText(103, SignedCertExists() ? "" : kUnsignedNotice);
  } else {
    page.Show(104, false);
    page.SetText(102,
                 "2. SSL/TLS (HTTPS) support has not been enabled for this server to accept "
                 "connections.  To enable this support, you must first generate a server "
                 "certificate.");
    page.SetText(103, "");
  }
}

// Loading and the required checks loop over these entries, but saving and generating name the
// fields one by one, so a new field has to be added in all these places.
struct Field {
  int edit;
  const char* key;
  bool required;
};
// The order of the required checks: host, e-mail, company, country, password.
constexpr Field kFields[] = {
    {102, "Host", true},  {104, "EMail", true},  {106, "Company", true}, {108, "Department", false},
    {110, "City", false}, {112, "State", false}, {114, "Country", true}, {116, "Password", true}};

// A missing key gives an empty text. The buffer holds 249 bytes and the terminator.
std::string ReadSsl(const char* key) {
  char value[250] = "";
  IniFileGetProfileString(SslIniPath().c_str(), "SSL", key, "", value, sizeof value);
  return value;
}

// Keeps a value short enough for ReadSsl to read back whole: of 300 bytes the first 249 stay.
std::string Cut(std::string text) {
  if (text.size() > 249) text.resize(249);
  return text;
}

}  // namespace

ui::DialogProc SSLCertificateDlgProc() {
  return [](ui::Dialog& dialog, ui::Message message, int id, intptr_t) -> intptr_t {
    if (message == ui::kInitDialog) {
      for (const Field& f : kFields) {
        // The password is left out because the file holds it scrambled; it is handled separately
        // below.
        if (f.edit != 116) dialog.SetText(f.edit, ReadSsl(f.key));
      }
      const std::string stored = ReadSsl("Password");
      if (!stored.empty()) {
        // The host name is the scrambling key, so the password can be recovered only with the host
        // saved alongside it.
        const std::string plain = UnscramblePassword(ReadSsl("Host"), stored);
        // Both fields are filled so that the match check passes when the user leaves the password
        // alone.
        dialog.SetText(116, plain);
        dialog.SetText(118, plain);
      }
      return 0;
    }
    if (message != ui::kCommand) return 0;
    if (id == ui::kIdCancel) {
      dialog.EndDialog(0);
      return 0;
    }
    if (id != ui::kIdOk) return 0;
    for (const Field& f : kFields) {
      // The first empty field in table order ends the check, so with host and country both empty
      // only the host is reported. A field of blanks counts as filled.
      if (f.required && dialog.GetText(f.edit).empty()) {
        Box(&dialog, "Field is required", ui::kMbIconError);
        dialog.SetFocus(f.edit);
        return 0;
      }
    }
    // The full texts are compared before any cutting, so a difference after byte 249 is still
    // refused.
    if (dialog.GetText(116) != dialog.GetText(118)) {
      Box(&dialog, "Passwords must match", ui::kMbIconError);
      dialog.SetFocus(116);
      return 0;
    }
    // The file and Corvin both receive the cut text, so the saved data matches what the
    // certificate was requested with.
    auto text = [&](int edit) { return Cut(dialog.GetText(edit)); };
    const std::string path = SslIniPath();
    IniFileWriteProfileBatch(path.c_str(),
                             {{"SSL", "Host", text(102)},
                              {"SSL", "Country", text(114)},
                              {"SSL", "State", text(112)},
                              {"SSL", "City", text(110)},
                              {"SSL", "Company", text(106)},
                              {"SSL", "Department", text(108)},
                              {"SSL", "EMail", text(104)},
                              {"SSL", "Password", ScramblePassword(text(102), text(116))}});
    // The scrambling hides nothing from a reader of the file: only its
    // owner and group read it.
    ::chmod(path.c_str(), 0640);
    // A certificate that was not made is said so, and the dialog stays open
    // for another try or Cancel.
    const CorvinLibrary* corvin = GetCorvinLibrary();
    // Only an answer of exactly 1 is success. All eight arguments are plain strings, so the
    // compiler will not notice two that are swapped; the order is country, state, city, company,
    // department, host, e-mail, password.
    if (!corvin || !corvin->sslGenerateCertificate ||
        corvin->sslGenerateCertificate(text(114).c_str(), text(112).c_str(), text(110).c_str(),
                                       text(106).c_str(), text(108).c_str(), text(102).c_str(),
                                       text(104).c_str(), text(116).c_str()) != 1) {
      Box(&dialog, "Unable to generate the certificate and its sign request", ui::kMbIconError);
      return 0;
    }
    dialog.EndDialog(1);
    return 0;
  };
}

ui::DialogProc SSLPageDlgProc() {
  return [](ui::Dialog& page, ui::Message message, int id, intptr_t param) -> intptr_t {
    bool handled = false;
    intptr_t answer = HandlePageNotification(page, message, param, handled);
    // Messages that all pages answer alike stop here and never reach the switch.
    if (handled) return answer;
    switch (message) {
      case ui::kInitDialog:
      case ui::kSetActive:
        RefreshPage(page);
        return 0;
      case ui::kApply:
        // Apply has nothing to store, since the dialog writes its data at its own OK; cancelling
        // the sheet later does not undo that.
        return ui::kNoError;
      case ui::kCommand:
        if (id == 104) {
          Box(&page,
              "To obtain a signed certificate from a Certificate Authority (CA), you must submit "
              "a certificate sign request (CSR) to the CA.  The CSR is located in the file named "
              "SSL.CSR in the Quorlink directory.\r\n\r\nWhen you have received your signed "
              "certificate back from the CA, save it to a file named SSL.CA in the Quorlink "
              "directory.",
              ui::kMbIconInformation);
          RefreshPage(page);
        } else if (id == 105) {
          // The question appears only when a certificate would be replaced, and any answer but Yes
          // leaves everything as it was.
          if (ServerCertExists() &&
              Box(&page,
                  "A Certificate Sign Request (CSR) has already been generated.  If you "
                  "continue, a new CSR will be generated, and any certificates related to your "
                  "previous CSR will be invalidated.\r\n\r\nAre you sure you wish to continue?",
                  ui::kMbIconQuestion | ui::kMbYesNoCancel) != ui::kAnswerYes) {
            return 0;
          }
          // The dialog's result is ignored because the refresh that follows asks Corvin what now
          // exists.
          ui::Ui().DialogBox(kSslCertTemplate, SSLCertificateDlgProc(), &page);
          RefreshPage(page);
        }
        return 0;
      default:
        return 0;
    }
  };
}

}  // namespace tolva
