// Loading the companion module and looking up its entry points.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"

namespace tvx::plat {
namespace {

// The build puts the companion in the same directory as the test programs,
// and nothing else tells the loader to look there.
constexpr const char* kCompanion = "libtamvexd.so";

class ModuleTest : public ::testing::Test {
 protected:
  void TearDown() override { ClearFaults(); }
};

TEST_F(ModuleTest, LoadsCompanionBesideTheProgramAndFindsItsEntries) {
  Module* m = ModuleLoad(kCompanion);
  ASSERT_NE(m, nullptr);
  using Transform = int (*)(const void*, void*, int);
  for (const char* name : {"compress", "expand"}) {
    SCOPED_TRACE(name);
    auto fn = reinterpret_cast<Transform>(ModuleSymbol(m, name));
    ASSERT_NE(fn, nullptr);
    // Calling it proves the symbol is the companion's entry and not a namesake.
    char out[4] = {};
    EXPECT_EQ(fn("abc", out, 4), 4);
    EXPECT_STREQ(out, "abc");
  }
  using Crypt = int (*)(const void*, void*, int, const void*);
  auto crypt = reinterpret_cast<Crypt>(ModuleSymbol(m, "DES_stream_crypt"));
  ASSERT_NE(crypt, nullptr);
  char out[3] = {};
  EXPECT_EQ(crypt("xy", out, 3, nullptr), 3);
  EXPECT_STREQ(out, "xy");
  EXPECT_EQ(ModuleSymbol(m, "tamvex_no_such_entry"), nullptr);
  EXPECT_EQ(ModuleSymbol(m, nullptr), nullptr);
  ModuleFree(m);
}

TEST_F(ModuleTest, FailuresGiveNull) {
  EXPECT_EQ(ModuleLoad("libtamvex-no-such-module.so"), nullptr);
  EXPECT_EQ(ModuleLoad("/nonexistent-dir/libtamvexd.so"), nullptr);
  EXPECT_EQ(ModuleLoad(""), nullptr);
  EXPECT_EQ(ModuleLoad(nullptr), nullptr);
  EXPECT_EQ(ModuleSymbol(nullptr, "compress"), nullptr);
  ModuleFree(nullptr);
}

TEST_F(ModuleTest, InjectedFaultFailsTheLoadOnce) {
  InjectFault(Fault::kModuleLoad, 1);
  EXPECT_EQ(ModuleLoad(kCompanion), nullptr);
  Module* m = ModuleLoad(kCompanion);
  EXPECT_NE(m, nullptr);
  ModuleFree(m);
}

}  // namespace
}  // namespace tvx::plat
