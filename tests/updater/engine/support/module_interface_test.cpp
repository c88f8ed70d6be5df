// Tests of the host module interface: its commands over the fake host's toy modules and the mapping of host status codes.
#include <gtest/gtest.h>

#include <string>

#include "common/platform/os/last_error.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/support/module_interface.h"

namespace {

TEST(CModuleInterface, BuildsAndQueriesToyModulesThroughTheHost) {
  test::TempDir dir;
  test::WriteFile(dir / "base.dat", test::ToyModule(5, 1, "scanner", "1000", 1000, "B"));
  test::WriteFile(dir / "good.inc", test::ToyIncrement(1000, 1010, "I"));
  // This increment starts at build 999, which does not follow the base's build 1000.
  test::WriteFile(dir / "wrong.inc", test::ToyIncrement(999, 1010, "I"));
  test::WriteFile(dir / "5.pic", test::ToyPico(5, 1010));
  test::FakeHost host;
  UPDATER_PARAMS params{};
  host.Attach(&params);
  CModuleInterface mi = AcquireModuleInterface(&params);
  ASSERT_TRUE(mi.IsPresent());

  // The host answers the mismatch with 6000, which maps to engine code 0x1012.
  EXPECT_EQ(mi.BuildModule((dir / "base.dat").c_str(), (dir / "wrong.inc").c_str(),
                           (dir / "out.dat").c_str(), 0),
            6000);
  EXPECT_EQ(MapModuleInterfaceError(6000), 0x1012);
  // With flags 0x10, the output carries version and build 1010 and the base payload followed by
  // the increment's.
  ASSERT_EQ(mi.BuildModule((dir / "base.dat").c_str(), (dir / "good.inc").c_str(),
                           (dir / "out.dat").c_str(), 0x10),
            0);
  EXPECT_EQ(test::ReadFile(dir / "out.dat"), test::ToyModule(5, 1, "scanner", "1010", 1010, "BI"));
  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_EQ(mi.QueryFileVersion((dir / "5.pic").c_str(), &first, &second), 0);
  EXPECT_EQ(first, 5u);
  EXPECT_EQ(second, 1010u);
  // Only pico files carry a version pair.
  EXPECT_EQ(mi.QueryFileVersion((dir / "out.dat").c_str(), &first, &second), 7004);
  // The increment file fails too, with some nonzero status.
  EXPECT_NE(mi.QueryFileVersion((dir / "good.inc").c_str(), &first, &second), 0);
  ReleaseModuleInterface(&params, &mi);
  // Every default interface acquired must have been released.
  EXPECT_EQ(host.acquiredDefault, host.releasedDefault);
}

TEST(CModuleInterface, WithoutADispatcherAnswers7015WithoutACall) {
  // A default-constructed interface has no dispatcher, so each command returns 7015, which maps to
  // 0x3001.
  CModuleInterface empty;
  uint64_t module = 0;
  uint32_t a = 0;
  const char16_t* text = nullptr;
  EXPECT_EQ(empty.OpenModule("/x", &module), 7015);
  EXPECT_EQ(empty.CloseModule(1), 7015);
  EXPECT_EQ(empty.GetModuleVersion(1, &text, &a), 7015);
  EXPECT_EQ(empty.GetModuleInfo(1, &a, &a, &text), 7015);
  EXPECT_EQ(empty.BuildModule("/a", "/b", "/c", 0), 7015);
  EXPECT_EQ(empty.QueryFileVersion("/x", &a, &a), 7015);
  EXPECT_EQ(MapModuleInterfaceError(7015), 0x3001);

  // A host context without a dispatcher is never called.
  test::FakeHost host;
  CModuleInterface half;
  // A host context alone is not enough for IsPresent; the dispatcher count proves no call was
  // made.
  half.pair.context = &host;
  EXPECT_FALSE(half.IsPresent());
  EXPECT_EQ(half.OpenModule("/x", &module), 7015);
  EXPECT_EQ(host.dispatchCalls, 0);

  // Without a callback nothing is asked.
  UPDATER_PARAMS params{};
  // A record without a callback yields no interface, either by default or for a folder.
  EXPECT_FALSE(AcquireModuleInterface(&params).IsPresent());
  EXPECT_FALSE(AcquireModuleInterfaceForFolder(&params, "/m").IsPresent());
}

TEST(MapModuleInterfaceError, FollowsTheTable) {
  OsSetPortableError(0);
  const struct {
    uint32_t status;
    int32_t code;
  } rows[] = {
      {0, 0},          {6000, 0x1012}, {6001, 0x1105}, {6002, 0x1011}, {6003, 0x3101},
      {6904, 0x101D},  {6908, 0x1017}, {6910, 0x1017}, {6911, 0x1101}, {7002, 0x3101},
      {7003, 0x1016},  {7004, 0x1013}, {7005, 0x1017}, {7009, 2},      {7010, 0x1301},
      {7014, 0x1101},  {7015, 0x3001}, {7016, 0x1011}, {7020, 0x1011}, {6004, 0x4001},
      {7006, 0x4001},  {1, 0x4001},
  };
  // Statuses not in the table, such as 6004, 7006 and 1, give 0x4001. Several statuses share a
  // code, as 6908, 6910 and 7005 all give 0x1017.
  for (const auto& row : rows) EXPECT_EQ(MapModuleInterfaceError(row.status), row.code) << row.status;
}

}  // namespace
