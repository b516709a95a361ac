// The outside libraries the program binds at start: Ardent for the relay's
// pages and service control, and Kerrin, Emberly and Fenwick for the live
// link tests.  Each table holds only what this program calls, so a library
// that the gateway would refuse for an entry point it alone needs still
// serves the tests here.
#include <mutex>

#include "config/tolva/tolva.h"
#include "core/base/library_binding.h"

namespace tolva {
namespace {

// Binds four libraries into static tables and publishes a pointer to each table in the program
// state. A null pointer there means that the library could not be bound, and the dialogs hide or
// refuse what depends on it. BindStartLibraries has to run before other code reads those pointers.
// Since the tables are static, a published pointer stays valid for the life of the program.
ArdentLibrary gArdent;
KerrinLibrary gKerrin;
EmberlyLibrary gEmberly;
FenwickLibrary gFenwick;
std::once_flag gBindOnce;
SmppBindAddressFn gSmppBindAddress = nullptr;

// The two status functions are asked for as optional, so their absence does not turn the whole
// library away. Code that calls them must allow for a library without them.
const ArdentLibrary* BindArdent() {
  const int bound = BindLibrary("ARDENT.DLL", gArdent, [](EntryPointBinder& b, ArdentLibrary& a) {
    b.Required(a.MMSConfigAddPropertySheetPages, "MMSConfigAddPropertySheetPages");
    b.Required(a.MMSConfigGetNumberOfPropertySheetPages, "MMSConfigGetNumberOfPropertySheetPages");
    b.Required(a.RemoveMirelService, "RemoveMirelService");
    b.Required(a.InstallMirelService, "InstallMirelService");
    b.Required(a.StopMirelService, "StopMirelService");
    b.Required(a.StartMirelService, "StartMirelService");
    b.Required(a.RestartMirelService, "RestartMirelService");
    b.Optional(a.IsMirelServiceInstalled, "IsMirelServiceInstalled");
    b.Optional(a.IsMirelServiceActive, "IsMirelServiceActive");
  });
  return bound ? &gArdent : nullptr;
}

const KerrinLibrary* BindKerrin() {
  const int bound = BindLibrary("KERRIN.DLL", gKerrin, [](EntryPointBinder& b, KerrinLibrary& k) {
    b.Required(k.SMPPSetDebugMode, "SMPPSetDebugMode");
    b.Required(k.SMPPBind, "SMPPBind");
    b.Required(k.SMPPSubmitMessage, "SMPPSubmitMessage");
    b.Required(k.SMPPUnbind, "SMPPUnbind");
    b.Required(k.SMPPConnect, "SMPPConnect");
    b.Required(k.SMPPErrorText, "SMPPErrorText");
    // Stored beside the table and not in it, so it has to be fetched through SmppBindAddressEntry.
    b.Optional(gSmppBindAddress, "SMPPBindAddress");
  });
  if (!bound) return nullptr;
  // May be called only after the check above, because the table is usable only once binding has
  // succeeded. The same order holds for the two libraries below.
  gKerrin.SMPPSetDebugMode(1);
  return &gKerrin;
}

// A null result also hides control 101 in the link type chooser.
const EmberlyLibrary* BindEmberly() {
  const int bound =
      BindLibrary("EMBERLY.DLL", gEmberly, [](EntryPointBinder& b, EmberlyLibrary& e) {
        b.Required(e.UCPSetDebugMode, "UCPSetDebugMode");
        b.Required(e.UCPBind, "UCPBind");
        b.Required(e.UCPConnect, "UCPConnect");
        b.Required(e.UCPErrorText, "UCPErrorText");
      });
  if (!bound) return nullptr;
  gEmberly.UCPSetDebugMode(1);
  return &gEmberly;
}

// A null result also hides control 105 in the link type chooser.
const FenwickLibrary* BindFenwick() {
  const int bound =
      BindLibrary("FENWICK.DLL", gFenwick, [](EntryPointBinder& b, FenwickLibrary& f) {
        b.Required(f.CIMDSetDebugMode, "CIMDSetDebugMode");
        b.Required(f.CIMDBind, "CIMDBind");
        b.Required(f.CIMDConnect, "CIMDConnect");
        b.Required(f.CIMDErrorText, "CIMDErrorText");
      });
  if (!bound) return nullptr;
  gFenwick.CIMDSetDebugMode(1);
  return &gFenwick;
}

}  // namespace

// Looks at the library pointer first, so an address is never handed out for a library that was not
// accepted. The result can be null even with the library bound, as the entry point is optional.
SmppBindAddressFn SmppBindAddressEntry() {
  return Program().kerrin ? gSmppBindAddress : nullptr;
}

void BindStartLibraries() {
  static const ArdentLibrary* ardent = nullptr;
  static const KerrinLibrary* kerrin = nullptr;
  static const EmberlyLibrary* emberly = nullptr;
  static const FenwickLibrary* fenwick = nullptr;
  // Binding happens once per process. The static pointers keep its outcome, so a later call only
  // copies the same four values into the program state again.
  std::call_once(gBindOnce, [] {
    ardent = BindArdent();
    kerrin = BindKerrin();
    emberly = BindEmberly();
    fenwick = BindFenwick();
  });
  ProgramState& program = Program();
  program.ardent = ardent;
  program.kerrin = kerrin;
  program.emberly = emberly;
  program.fenwick = fenwick;
}

}  // namespace tolva
