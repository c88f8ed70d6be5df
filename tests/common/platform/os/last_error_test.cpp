// The per-thread last error and its translation to portable codes.
#include "common/platform/os/last_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

struct Case {
  int32_t kind;
  int32_t code;
  uint32_t expected;
};

TEST(LastError, TranslatesRecordedValues) {
  // Each case records a kind and a raw code and reads back the portable code: several errno values
  // fold into one code, unknown errno values read as 1, and kind 2 passes its code through
  // unchanged.
  const Case cases[] = {
      {0, 0, 0},           {0, EPERM, 29},       {0, ENOSPC, 47},
      {0, EAFNOSUPPORT, 71}, {0, ECANCELED, 85}, {0, ENOMEM, 2},
      {0, ENOENT, 11},     {0, ENOTDIR, 11},     {0, EWOULDBLOCK, 16},
      {0, EINPROGRESS, 16}, {0, 104, 27},        {0, EDOM, 1},
      {0, 58, 1},          {0, 126, 1},          {0, -1, 1},
      {1, -10, 2},         {1, -2, 1},           {2, 24, 24},
      {2, 999, 999},       {7, 1, 5},
  };
  for (const Case& c : cases) {
    OsSetLastError(c.kind, c.code);
    EXPECT_EQ(OsGetLastError(), c.expected) << "kind " << c.kind << " code " << c.code;
  }
  // A portable code is stored directly, with no translation.
  OsSetPortableError(15);
  EXPECT_EQ(OsGetLastError(), 15u);
}

TEST(LastError, EachThreadKeepsItsOwn) {
  // The last error is per thread: a new thread starts at 0, each thread reads only its own writes,
  // and the main thread still reads its EPERM code after both have run.
  OsSetLastError(0, EPERM);
  uint32_t fresh = 99, first = 0, second = 0;
  std::thread a([&] {
    fresh = OsGetLastError();
    OsSetLastError(0, ENOSPC);
    first = OsGetLastError();
  });
  std::thread b([&] {
    OsSetLastError(0, ECANCELED);
    second = OsGetLastError();
  });
  a.join();
  b.join();
  EXPECT_EQ(fresh, 0u);
  EXPECT_EQ(first, 47u);
  EXPECT_EQ(second, 85u);
  EXPECT_EQ(OsGetLastError(), 29u);
}

}  // namespace
