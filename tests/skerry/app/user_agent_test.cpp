// The User-Agent text and the executable's folder.
#include "skerry/app/user_agent.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

std::string Build(int mirror, const char* plid = "", const char* cdi1 = "", const char* cdi2 = "",
                  const char* cud1 = "", const char* cud2 = "", const char* location = "",
                  int proxy = 0, size_t capacity = 512) {
  std::string buffer(capacity + 16, '#');
  BuildUserAgent(buffer.data(), capacity, "Skerry", "1.2.202.0", "Orm", mirror, plid, cdi1, cdi2,
                 cud1, cud2, location, proxy);
  EXPECT_EQ(buffer[capacity], '#') << "written past the capacity";
  return buffer.substr(0, std::strlen(buffer.c_str()));
}

std::string Kernel() {
  struct utsname u {};
  uname(&u);
  return std::string(u.sysname) + "; A; 64bit; BPC 1.2.202.0; OSR " + u.release + "; UD unknown; ";
}

TEST(UserAgent, MirrorTextCarriesMirrorInPlaceOfTheVaPart) {
  setenv("BRYG_VA_ENVIRONMENT", "1", 1);
  EXPECT_EQ(Build(1), "Skerry (" + Kernel() + "Mirror; APP Orm; PLOC ; PCODE 901.0.0; PX 0)");
  unsetenv("BRYG_VA_ENVIRONMENT");
}

TEST(UserAgent, VaPartFollowsThePresenceOfTheVariable) {
  unsetenv("BRYG_VA_ENVIRONMENT");
  EXPECT_EQ(Build(0), "Skerry (" + Kernel() + "VA 0; APP Orm; PLOC ; PCODE 901.0.0; PX 0)");
  setenv("BRYG_VA_ENVIRONMENT", "", 1);
  EXPECT_EQ(Build(0x100), "Skerry (" + Kernel() + "VA 1; APP Orm; PLOC ; PCODE 901.0.0; PX 0)");
  unsetenv("BRYG_VA_ENVIRONMENT");
}

TEST(UserAgent, OptionalPartsAppearOnlyWhenComplete) {
  EXPECT_EQ(Build(1, "pl", "c1", "c2", "u1", "", "en", 1),
            "Skerry (" + Kernel() + "Mirror; APP Orm; PLOC en; PCODE 901.0.0; PLID pl; PX 1; CDI c1.c2)");
  EXPECT_EQ(Build(1, "", "c1", "", "u1", "u2"),
            "Skerry (" + Kernel() + "Mirror; APP Orm; PLOC ; PCODE 901.0.0; PX 0; CUD u1.u2)");
}

TEST(UserAgent, SmallBufferIsCutAndTerminated) {
  EXPECT_EQ(Build(1, "", "", "", "", "", "", 0, 10), "Skerry (L");
  EXPECT_EQ(Build(1, "", "", "", "", "", "", 0, 1), "");
}

TEST(ExecutableDirectory, IsTheFolderOfThisProgram) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string expected(self);
  expected.erase(expected.rfind('/'));
  EXPECT_EQ(GetExecutableDirectory(), expected);
}

}  // namespace
