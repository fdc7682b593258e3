/*
 * Exercises a process-wide store of named integers and strings through its set, get, remove and
 * destroy calls, judging a read by the value or default that comes back. The two get helpers check
 * the result code, so a test states only name, default and expected value. Tests run in one
 * process share the store and therefore use names of their own. The destroy test wipes everything,
 * the shared memory root included, so the test that reads that root has to come before it.
 */
#include <zil/zil_ppm.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "zil_testing.h"

namespace {

// What the tests set stays in the process's parameter store.
ZIL_TEST_SUITE_KEEPS(Ppm, zil::test::mem_bit(ZIL_MEM_UTILS));

int32_t get_integer(const char *name, int32_t def) {
  // A read that reports success without writing is caught this way: a default of 17 starts out at
  // 0, a default of 0 starts at 1.
  int32_t out = def == 0 ? 1 : 0;  // anything but the default
  EXPECT_EQ(zil_ppm_get_integer(name, def, &out), 0u);
  return out;
}

std::string get_string(const char *name, const char *def = "default") {
  const char *out = nullptr;
  EXPECT_EQ(zil_ppm_get_string(name, def, &out), 0u);
  // A std::string must not be built from a null pointer, so null is turned into a text that the
  // tests can compare.
  return out ? out : "(null)";
}

TEST(Ppm, UnsetNamesYieldTheDefault) {
  EXPECT_EQ(get_integer("test.never.set", 17), 17);
  EXPECT_EQ(get_string("test.never.set", "dflt"), "dflt");
  EXPECT_EQ(get_string("test.never.set", nullptr), "(null)");
}

TEST(Ppm, TestProcessesSetTheirSharedMemoryRoot) {
  EXPECT_EQ(get_string("zil.shm.root", ""), zil::test::shm_root());
}

TEST(Ppm, NamesAreCutTo62Characters) {
  const std::string base62(62, 'n');
  const std::string name70 = base62 + "12345678";
  ASSERT_EQ(zil_ppm_set_integer(name70.c_str(), 70), 0u);
  EXPECT_EQ(get_integer(base62.c_str(), 0), 70) << "the first 62 characters name it";
  // Reads cut the name too: these 63 characters lose the x and find the value stored under the
  // 70-character name.
  EXPECT_EQ(get_integer((base62 + "x").c_str(), 0), 70);

  const std::string base61(61, 'n');
  EXPECT_EQ(get_integer(base61.c_str(), -1), -1) << "61 characters are another name";
  // The shorter name gets an entry of its own, so 61 is stored beside the 70 and does not replace
  // it.
  ASSERT_EQ(zil_ppm_set_integer(base61.c_str(), 61), 0u);
  EXPECT_EQ(get_integer(base62.c_str(), 0), 70);
  EXPECT_EQ(get_integer(base61.c_str(), 0), 61);
}

TEST(Ppm, StringsAreCutTo31Characters) {
  struct Case {
    const char *what;
    std::string value;
    std::string want;
  };
  const Case kCases[] = {
      {"empty", "", ""},
      {"31 characters stay whole", std::string(31, 'a'), std::string(31, 'a')},
      {"32 lose the last", std::string(32, 'b'), std::string(31, 'b')},
      {"40 read back as the first 31", std::string(31, 'c') + "123456789", std::string(31, 'c')},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // All cases overwrite one parameter, and the last leaves 31 times 'c' in it, which the checks
    // after the loop rely on.
    ASSERT_EQ(zil_ppm_set_string("test.string", c.value.c_str()), 0u);
    EXPECT_EQ(get_string("test.string"), c.want);
  }
  // Setting a parameter to the text it returned keeps that text.
  const char *own = nullptr;
  ASSERT_EQ(zil_ppm_get_string("test.string", "", &own), 0u);
  ASSERT_EQ(zil_ppm_set_string("test.string", own), 0u);
  EXPECT_EQ(get_string("test.string"), std::string(31, 'c'));
}

TEST(Ppm, AParameterOfTheOtherTypeYieldsTheDefault) {
  ASSERT_EQ(zil_ppm_set_string("test.s", "text"), 0u);
  ASSERT_EQ(zil_ppm_set_integer("test.i", 5), 0u);
  // Asking for the wrong type is no error: the helper still expects 0 as the result, and only the
  // value falls back to the default.
  EXPECT_EQ(get_integer("test.s", 9), 9);
  EXPECT_EQ(get_string("test.i"), "default");

  // A set replaces type and value alike.
  ASSERT_EQ(zil_ppm_set_integer("test.s", 3), 0u);
  EXPECT_EQ(get_integer("test.s", 9), 3);
  EXPECT_EQ(get_string("test.s"), "default");
  ASSERT_EQ(zil_ppm_set_string("test.i", "now text"), 0u);
  EXPECT_EQ(get_string("test.i"), "now text");
  EXPECT_EQ(get_integer("test.i", 9), 9);

  // A NULL string makes the parameter the integer 0.
  ASSERT_EQ(zil_ppm_set_string("test.i", nullptr), 0u);
  EXPECT_EQ(get_integer("test.i", 9), 0);
  EXPECT_EQ(get_string("test.i"), "default");
}

TEST(Ppm, SetReplacesAndRemoveForgets) {
  ASSERT_EQ(zil_ppm_set_integer("test.count", 1), 0u);
  ASSERT_EQ(zil_ppm_set_integer("test.count", INT32_MIN), 0u);
  EXPECT_EQ(get_integer("test.count", 0), INT32_MIN);
  zil_ppm_remove("test.count");
  EXPECT_EQ(get_integer("test.count", 42), 42);
  // A repeated remove, an unknown name and a null name have no result to check; the set and read
  // that follow show the store still works.
  zil_ppm_remove("test.count");
  zil_ppm_remove("test.unknown");
  zil_ppm_remove(nullptr);
  ASSERT_EQ(zil_ppm_set_integer("test.count", 7), 0u);
  EXPECT_EQ(get_integer("test.count", 0), 7);
}

TEST(Ppm, DestroyEmptiesTheStoreAndASetStartsANewOne) {
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(zil_ppm_set_integer(("test.many." + std::to_string(i)).c_str(), i), 0u);
  EXPECT_EQ(zil_ppm_destroy(), 0u);
  EXPECT_EQ(get_integer("test.many.5", -1), -1);
  EXPECT_EQ(get_string("zil.shm.root", "gone"), "gone");
  EXPECT_EQ(zil_ppm_destroy(), 0u) << "destroying an empty store";

  ASSERT_EQ(zil_ppm_set_string("test.after", "again"), 0u);
  EXPECT_EQ(get_string("test.after"), "again");
  // The first set after a destroy must not bring old entries back.
  EXPECT_EQ(get_integer("test.many.5", -1), -1);
  EXPECT_EQ(zil_ppm_destroy(), 0u);
}

TEST(Ppm, RefusesNullNamesAndOutputs) {
  int32_t i = 4;
  const char *s = "untouched";
  EXPECT_EQ(zil_ppm_set_integer(nullptr, 1), 22u);
  EXPECT_EQ(zil_ppm_set_string(nullptr, "x"), 22u);
  // A null value is accepted for a valid name, but the null name is refused all the same.
  EXPECT_EQ(zil_ppm_set_string(nullptr, nullptr), 22u);
  EXPECT_EQ(zil_ppm_get_integer(nullptr, 1, &i), 22u);
  EXPECT_EQ(zil_ppm_get_integer("test.x", 1, nullptr), 22u);
  EXPECT_EQ(zil_ppm_get_string(nullptr, "d", &s), 22u);
  EXPECT_EQ(zil_ppm_get_string("test.x", "d", nullptr), 22u);
  EXPECT_EQ(i, 4);
  EXPECT_STREQ(s, "untouched");
}

TEST(Ppm, ThreadsMaySetAndReadAtOnce) {
  auto writer = [](int id) {
    const std::string name = "test.thread." + std::to_string(id);
    for (int v = 0; v < 2000; ++v) {
      ASSERT_EQ(zil_ppm_set_integer(name.c_str(), v), 0u);
      int32_t out = -1;
      // The other thread may have written any of its values by now, so only the result code can be
      // checked here.
      ASSERT_EQ(zil_ppm_get_integer("test.thread.shared", 0, &out), 0u);
      ASSERT_EQ(zil_ppm_set_integer("test.thread.shared", v), 0u);
      // The last removal happens at 1900, and the sets from 1901 to 1999 create the name again, so
      // it exists when the threads end.
      if (v % 100 == 0) zil_ppm_remove(name.c_str());
    }
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  EXPECT_EQ(get_integer("test.thread.1", -1), 1999);
  EXPECT_EQ(get_integer("test.thread.2", -1), 1999);
  // Whichever thread writes last, its final write is 1999.
  EXPECT_EQ(get_integer("test.thread.shared", -1), 1999);
}

TEST(CliPrintf, PrintsToStandardOutputAndReturnsTheCount) {
  testing::internal::CaptureStdout();
  const int printed = zil_cli_printf("%d-%s\n", 42, "ok");
  // Text still in the stdio buffer has to reach the captured output before it is read.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "42-ok\n");
  EXPECT_EQ(printed, 6);
}

}  // namespace
