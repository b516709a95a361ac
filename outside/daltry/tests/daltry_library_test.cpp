// libdaltry.so as the programs load it: every entry point of the binding's
// table is exported under its exact name, nothing else of ours is, and a
// call through a looked-up pointer reaches the stores.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "outside/daltry/daltry.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("daltrylib")));

constexpr const char* kEntryPoints[] = {
    "sqlSMSCMessageIdGet2",
    "sqlSMSCMessageIdAdd",
    "sqlMirelMigrateUserDB",
    "sqlMirelFindUserRecord",
    "sqlMirelFindAlias",
    "sqlMirelGetUserCount",
    "sqlMirelGetUserRecord",
    "sqlMirelDeleteUser",
    "sqlMirelAddUser",
    "sqlMirelAddOrModifyUser",
    "sqlMirelFindUserRecordNumber",
    "sqlMirelOpenUserDB",
    "sqlMirelCloseUserDB",
    "sqlMMSLocalIDGet",
    "sqlMMSLocalIDAdd",
    "sqlMMSRemoteIDGet",
    "sqlMMSRemoteIDAdd",
    "sqlSMSCMessageIdCloseAll",
    "sqlSMSCMessageIdAddBegin",
    "sqlSMSCMessageIdAddEnd",
    "sqlSMSCMessageIdYield",
    "sqlShortURLAdd",
    "sqlShortURLGet",
    "sqlShortURLCleanUp",
    "sqlTestDatabaseOK",
};

TEST(DaltryLibraryTest, ExportsEveryEntryPointAndNothingElseOfOurs) {
  const std::string path = std::string(QUOR_BIN_DIR) + "/libdaltry.so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  for (const char* name : kEntryPoints) EXPECT_NE(dlsym(module, name), nullptr) << name;
  // nm lists what the dynamic linker can see: the entry points alone.
  std::vector<std::string> expected(std::begin(kEntryPoints), std::end(kEntryPoints));
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> exported;
  std::istringstream listing(RunCommand("nm -D --defined-only '" + path + "' | awk '{print $3}'"));
  for (std::string name; std::getline(listing, name);) {
    if (!name.empty()) exported.push_back(name);
  }
  std::sort(exported.begin(), exported.end());
  EXPECT_EQ(exported, expected);

  auto add = reinterpret_cast<decltype(&sqlShortURLAdd)>(dlsym(module, "sqlShortURLAdd"));
  auto get = reinterpret_cast<decltype(&sqlShortURLGet)>(dlsym(module, "sqlShortURLGet"));
  ASSERT_TRUE(add && get);
  ASSERT_EQ(add("Loaded01", "/loaded"), 1);
  char link[kDaltryLinkSize] = "Loaded01";
  ASSERT_EQ(get(link, link), 1);
  EXPECT_STREQ(link, "/loaded");
  dlclose(module);
}

}  // namespace
