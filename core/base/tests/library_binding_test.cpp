// Binding of the outside libraries against the stand-ins of tests/testlibs
// (the fork-per-case fixture is library_binding_fixture.h).  Binding calls
// nothing in a library; the gateway's steps after it are tested with them
// in core/gateway/tests/protocol_libraries_test.cpp.
#include "core/base/library_binding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/tests/library_binding_fixture.h"

namespace {

using binding_fixture::Checks;
using binding_fixture::kLibRoot;
using binding_fixture::LibraryBindingTest;

// 1 when the shared object is still mapped into the process.
int IsLoaded(const char* windowsName) {
  // RTLD_NOLOAD gives a handle only when the object is already mapped, so asking does not load it.
  void* module = dlopen(LibraryFilePath(windowsName).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return 0;
  // A successful dlopen adds a reference even with RTLD_NOLOAD. Without giving it back, the check
  // itself would keep the library mapped and spoil later checks for its release.
  dlclose(module);
  return 1;
}

// The file name is not just the lower-case form of the Windows name: ARDENT.DLL becomes
// libquor_ardent.so. A name that is not known gives an empty path.
TEST(LibraryFilePathTest, WindowsNamesMapToSharedObjectsInOneDirectory) {
  setenv("QUOR_LIB_DIR", "/opt/quor/lib", 1);
  const struct {
    const char* windowsName;
    const char* path;
  } kCases[] = {
      {"KERRIN.DLL", "/opt/quor/lib/libkerrin.so"},
      {"EMBERLY.DLL", "/opt/quor/lib/libemberly.so"},
      {"FENWICK.DLL", "/opt/quor/lib/libfenwick.so"},
      {"CORVIN.DLL", "/opt/quor/lib/libcorvin.so"},
      {"LUSK.DLL", "/opt/quor/lib/liblusk.so"},
      {"DALTRY.DLL", "/opt/quor/lib/libdaltry.so"},
      {"ARDENT.DLL", "/opt/quor/lib/libquor_ardent.so"},
      {"OTHER.DLL", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(LibraryFilePath(c.windowsName), c.path) << c.windowsName;
  // This test changes the environment of the test process itself, not of a forked child, so the
  // variable has to be removed again. That also sets up the check of the default directory.
  unsetenv("QUOR_LIB_DIR");
  // A find result of 0 means that the path begins with the directory.
  EXPECT_EQ(LibraryFilePath("KERRIN.DLL").find(QUOR_TEST_BIN_DIR), 0u)
      << "without QUOR_LIB_DIR the program's own directory";
}

TEST_F(LibraryBindingTest, CompleteLibrariesBindAndGetTheirFirstCalls) {
  EXPECT_EQ(InChild("full",
                    [](Checks& c) {
                      c.Expect(BindKerrinLibrary() == 1, "Kerrin");
                      c.Expect(BindEmberlyLibrary() == 1, "Emberly");
                      c.Expect(BindFenwickLibrary() == 1, "Fenwick");
                      const KerrinLibrary* k = GetKerrinLibrary();
                      c.Expect(k != nullptr && k->SMPPReceiveFromAsyncQ != nullptr &&
                                   k->SMPPSubmitMessageAsync != nullptr &&
                                   k->SMPPServerSetActivityCallback != nullptr,
                               "Kerrin table");
                      const FenwickLibrary* f = GetFenwickLibrary();
                      c.Expect(f != nullptr && f->CIMDSetReceiveMessageCallbackEx != nullptr,
                               "Fenwick table");
                      // Not loaded yet: closing must not load it.
                      CloseSQLMessageIds();
                      // The close call above must leave an unbound library alone. It also leaves
                      // no line in the call log, which is why the expected list has one close
                      // although the child asks for two.
                      c.Expect(IsLoaded("DALTRY.DLL") == 0, "CloseSQLMessageIds loaded Daltry");
                      c.Expect(LoadSQLLibrary() != nullptr, "Daltry");
                      c.Expect(LoadWAPLibrary() != nullptr, "Lusk");
                      // The && fixes the order of the two calls, and the log must show the
                      // initialization before the certificate query.
                      c.Expect(InitSSLLibrary() == 1 && HasTlsServerCertificate() == 1,
                               "TLS available with a server certificate");
                      c.Expect(LoadSSLLibrary() == GetCorvinLibrary()->module, "Corvin handle");
                      // Daltry is bound by now, so this second close reaches the library and is
                      // the one logged.
                      CloseSQLMessageIds();
                    }),
            "");
  // The log must match as a whole, so a call made by any of the binds would show up as an extra
  // line.
  const std::vector<std::string> expected = {
      "sslInitLib",
      "sslServerCertExists",
      "sqlSMSCMessageIdCloseAll",
  };
  EXPECT_EQ(Calls(), expected);
}

// One missing required entry point rejects the whole library: the bind or load fails, its getter
// returns null and the file is unmapped again. No half-usable table reaches a caller.
TEST_F(LibraryBindingTest, AMissingRequiredEntryPointMakesTheLibraryAbsentAndReleased) {
  EXPECT_EQ(InChild("required_missing",
                    [](Checks& c) {
                      c.Expect(BindKerrinLibrary() == 0, "Kerrin");
                      c.Expect(BindEmberlyLibrary() == 0, "Emberly");
                      c.Expect(BindFenwickLibrary() == 0, "Fenwick");
                      c.Expect(LoadSSLLibrary() == nullptr, "Corvin");
                      c.Expect(InitSSLLibrary() == 0 && HasTlsServerCertificate() == 0, "TLS");
                      c.Expect(LoadWAPLibrary() == nullptr, "Lusk");
                      c.Expect(LoadSQLLibrary() == nullptr, "Daltry");
                      CloseSQLMessageIds();
                      // The close in between must neither call into the rejected library nor bring
                      // about a new binding.
                      c.Expect(LoadSQLLibrary() == nullptr, "Daltry again");
                      c.Expect(GetKerrinLibrary() == nullptr && GetEmberlyLibrary() == nullptr &&
                                   GetFenwickLibrary() == nullptr &&
                                   GetCorvinLibrary() == nullptr && GetLuskLibrary() == nullptr &&
                                   GetDaltryLibrary() == nullptr,
                               "a table was handed out");
                      for (const char* name : {"KERRIN.DLL", "EMBERLY.DLL", "FENWICK.DLL",
                                               "CORVIN.DLL", "LUSK.DLL", "DALTRY.DLL"}) {
                        c.Expect(IsLoaded(name) == 0, std::string(name) + " not released");
                      }
                    }),
            "");
  // Nothing, not even Daltry's optional close.
  EXPECT_EQ(Calls(), std::vector<std::string>());
}

// A missing optional entry point shows as a null pointer in an otherwise filled table, so callers
// must test such a pointer before they call through it.
TEST_F(LibraryBindingTest, MissingOptionalEntryPointsLeaveTheLibraryBound) {
  EXPECT_EQ(InChild("optional_missing",
                    [](Checks& c) {
                      c.Expect(BindKerrinLibrary() == 1, "Kerrin");
                      const KerrinLibrary* k = GetKerrinLibrary();
                      // The plain submit is checked next to the missing asynchronous one, to show
                      // that the table was really filled and is not just all nulls.
                      c.Expect(k != nullptr && k->SMPPSubmitMessageAsync == nullptr &&
                                   k->SMPPServerSetActivityCallback == nullptr &&
                                   k->SMPPSubmitMessage != nullptr,
                               "Kerrin table");
                      c.Expect(BindFenwickLibrary() == 1, "Fenwick");
                      const FenwickLibrary* f = GetFenwickLibrary();
                      c.Expect(f != nullptr && f->CIMDSetReceiveMessageCallbackEx == nullptr &&
                                   f->CIMDSetReceiveMessageCallback != nullptr,
                               "Fenwick table");
                      // No load call comes first: the getter does the binding itself on its first
                      // use, and the same holds for Daltry below.
                      const LuskLibrary* l = GetLuskLibrary();
                      c.Expect(l != nullptr && l->ModemReset == nullptr &&
                                   l->WSPRasGetErrorString == nullptr,
                               "Lusk table");
                      const DaltryLibrary* d = GetDaltryLibrary();
                      c.Expect(d != nullptr && d->sqlSMSCMessageIdCloseAll == nullptr &&
                                   d->sqlTestDatabaseOK == nullptr,
                               "Daltry table");
                      CloseSQLMessageIds();  // nothing to call, and no crash
                      // This case has no UCP library file at all.
                      c.Expect(BindEmberlyLibrary() == 0, "Emberly without a file");
                    }),
            "");
  EXPECT_EQ(Calls(), std::vector<std::string>());
}

// The first outcome is final for the process, even a failed one. Changing the library directory
// after the first call therefore has no effect.
TEST_F(LibraryBindingTest, AFailedFirstBindingIsNeverTriedAgain) {
  const std::string full = kLibRoot + "full";
  EXPECT_EQ(InChild("no_such_case",
                    [&](Checks& c) {
                      c.Expect(LoadSQLLibrary() == nullptr, "Daltry found");
                      c.Expect(LoadWAPLibrary() == nullptr, "Lusk found");
                      c.Expect(LoadSSLLibrary() == nullptr, "Corvin found");
                      // From here on the directory holds complete libraries, so a second attempt
                      // would succeed. Getting null again proves that none was made.
                      setenv("QUOR_LIB_DIR", full.c_str(), 1);
                      c.Expect(LoadSQLLibrary() == nullptr, "Daltry bound on a second call");
                      c.Expect(LoadWAPLibrary() == nullptr, "Lusk bound on a second call");
                      c.Expect(LoadSSLLibrary() == nullptr, "Corvin bound on a second call");
                      c.Expect(IsLoaded("DALTRY.DLL") == 0, "Daltry loaded again");
                    }),
            "");
}

// Threads released together all make the first call; each must see the
// same outcome, and a table it sees must be complete.
TEST_F(LibraryBindingTest, SimultaneousFirstCallsSeeACompleteTableOrNone) {
  // Each library case gets its own child, so the threads of both rounds meet a library that was
  // not tried before.
  for (const char* libraryCase : {"full", "required_missing"}) {
    const bool expectBound = std::string(libraryCase) == "full";
    EXPECT_EQ(InChild(libraryCase,
                      [&](Checks& c) {
                        constexpr int kThreads = 16;
                        // The latch holds every thread until the sixteenth has arrived, so that
                        // the first calls overlap as closely as possible instead of following the
                        // order of thread creation.
                        std::latch start(kThreads);
                        std::vector<const DaltryLibrary*> seen(kThreads);
                        // The elements are int because vector<bool> packs its flags into shared
                        // words, and threads writing neighbouring flags would then race.
                        std::vector<int> complete(kThreads);
                        std::vector<void*> lusk(kThreads);
                        std::vector<std::thread> threads;
                        for (int i = 0; i < kThreads; ++i) {
                          // The index is captured by value because the loop goes on changing it.
                          // The vectors are captured by reference and stay alive until the joins
                          // below.
                          threads.emplace_back([&, i] {
                            start.arrive_and_wait();
                            lusk[i] = LoadWAPLibrary();
                            seen[i] = GetDaltryLibrary();
                            const DaltryLibrary* d = seen[i];
                            // The table is inspected inside the thread, right after the getter
                            // returns. A look after the joins would find it filled even if it had
                            // been handed out too early.
                            complete[i] = d != nullptr && d->module != nullptr &&
                                          d->sqlSMSCMessageIdGet2 != nullptr &&
                                          d->sqlMMSRemoteIDAdd != nullptr &&
                                          d->sqlTestDatabaseOK != nullptr;
                          });
                        }
                        // The results are read only after all joins, and only this thread calls
                        // Expect, whose failure text has no lock.
                        for (std::thread& t : threads) t.join();
                        for (int i = 0; i < kThreads; ++i) {
                          c.Expect(seen[i] == seen[0] && lusk[i] == lusk[0],
                                   "threads saw different bindings");
                          c.Expect((seen[i] != nullptr) == expectBound, "Daltry outcome");
                          // Null is accepted here, as the required_missing round expects it. Only
                          // a table that was handed out has to be complete.
                          c.Expect(seen[i] == nullptr || complete[i] == 1, "half-filled table");
                          c.Expect((lusk[i] != nullptr) == expectBound, "Lusk outcome");
                        }
                      }),
              "")
        << libraryCase;
  }
}

}  // namespace
