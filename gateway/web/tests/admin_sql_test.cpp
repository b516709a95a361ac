// The administration pages' Daltry binding against stand-in libraries: a
// complete one binds apart from the gateway's binding, one without a
// required entry point counts as absent, and the first outcome stays.
#include "gateway/web/admin_sql.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Runs `check` in a child whose QUOR_LIB_DIR is the stand-ins' `kind`
// directory, as every binding is made once per process.  Result its exit code.
template <typename Check>
int InChild(const char* kind, Check check) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QUOR_LIB_DIR", (std::string(QUOR_TEST_BIN_DIR) + "/testlibs/" + kind).c_str(), 1);
    _exit(check());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(AdminSqlTest, CompleteLibraryBindsApartFromTheGatewaysBinding) {
  EXPECT_EQ(
      InChild("full",
              [] {
                void* module = LoadAdminSQLLibrary();
                const DaltryLibrary* admin = GetAdminSQLLibrary();
                if (module == nullptr || admin == nullptr) return 1;
                if (admin->sqlMirelOpenUserDB == nullptr || admin->sqlTestDatabaseOK == nullptr)
                  return 2;
                if (GetDaltryLibrary() == admin) return 3;
                return LoadAdminSQLLibrary() == module ? 0 : 4;
              }),
      0);
}

TEST(AdminSqlTest, MissingRequiredEntryPointOrLibraryCountsAsAbsent) {
  for (const char* kind : {"required_missing", "none_here"}) {
    EXPECT_EQ(InChild(kind,
                      [] {
                        if (LoadAdminSQLLibrary() != nullptr) return 1;
                        return GetAdminSQLLibrary() == nullptr ? 0 : 2;
                      }),
              0)
        << kind;
  }
  EXPECT_EQ(InChild("optional_missing",
                    [] {
                      const DaltryLibrary* admin = GetAdminSQLLibrary();
                      if (admin == nullptr) return 1;
                      return admin->sqlTestDatabaseOK == nullptr ? 0 : 2;
                    }),
            0);
}

}  // namespace
