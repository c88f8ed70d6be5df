// The User-Agent text: layout, the VA and mirror parts, the distribution and machine parts, cutting; the executable's folder.
#include "skerry/net/user_agent.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/net/tls/allocator_string.h"
#include "skerry/sysinfo/machine_uuid.h"
#include "skerry/sysinfo/system_info.h"

namespace {

std::string Build(int mirror, const char* plid = "", const char* cdi1 = "", const char* cdi2 = "",
                  const char* cud1 = "", const char* cud2 = "", const char* location = "",
                  int proxy = 0, size_t capacity = 512, const char* product = "Skerry") {
  // Sixteen spare sentinel bytes after the capacity, so that an overrun changes the '#' at index
  // capacity.
  std::string buffer(capacity + 16, '#');
  BuildUserAgent(buffer.data(), capacity, product, "1.2.202.0", "Orm", mirror, plid, cdi1, cdi2,
                 cud1, cud2, location, proxy);
  // BuildUserAgent must stop inside its capacity; the first byte past it must still be the
  // sentinel.
  EXPECT_EQ(buffer[capacity], '#') << "written past the capacity";
  // The result ends at the terminator BuildUserAgent writes. The std::string keeps its own NUL
  // after the sentinels, so strlen stays inside the buffer.
  return buffer.substr(0, std::strlen(buffer.c_str()));
}

// The parts this machine contributes: the kernel, the distribution as the
// collector describes it, and the machine identifier.
struct Machine {
  std::string kernel;
  std::string release;
  std::string distribution;
  std::string hwf;
};

// ThisMachine gathers the expected parts apart from BuildUserAgent. Kernel name and release come
// from uname. The distribution is the CollectSystemInfo document passed through
// UserAgentDistribution, or "unknown" when collection returns nonzero. The machine UUID is
// formatted as "HWF: <id>; ".
Machine ThisMachine() {
  Machine m;
  struct utsname u {};
  uname(&u);
  m.kernel = u.sysname;
  m.release = u.release;
  AllocatorString document;
  m.distribution = Skerry::CollectSystemInfo(&document) == 0
                       ? UserAgentDistribution(std::string(document.Data(), document.size))
                       : "unknown";
  // One byte more than the length passed, and zero-filled, so the id is always terminated and
  // stays empty if nothing is written.
  char id[129] = {};
  OsGetMachineUuid(id, 128, 0, nullptr, nullptr);
  m.hwf = std::string("HWF: ") + id + "; ";
  return m;
}

// Head is the prefix every expected text shares: product, kernel, the fixed "A; 64bit", the BPC
// version that Build passes, the OS release and the distribution, each part closed by "; ".
std::string Head(const Machine& m) {
  return "Skerry (" + m.kernel + "; A; 64bit; BPC 1.2.202.0; OSR " + m.release + "; UD " +
         m.distribution + "; ";
}

class UserAgent : public ::testing::Test {
 protected:
  // The VA part depends on whether BRYG_VA_ENVIRONMENT is set. Each test therefore starts and ends
  // without it, and no setting leaks into the next test.
  void SetUp() override { unsetenv("BRYG_VA_ENVIRONMENT"); }
  void TearDown() override { unsetenv("BRYG_VA_ENVIRONMENT"); }
  // Built in the constructor, before SetUp, once for each test object.
  const Machine m_ = ThisMachine();
};

TEST_F(UserAgent, UpdaterRequestTextHasTheFixedLayoutWithMirrorAndTheToken) {
  setenv("BRYG_VA_ENVIRONMENT", "1", 1);
  const std::string text = Build(1);
  EXPECT_EQ(text, Head(m_) + "Mirror; APP Orm; " + m_.hwf + "PLOC ; PCODE 901.0.0; PX 0)");
  EXPECT_EQ(text.find("VA "), std::string::npos);
  // The machine identifier has the UUID shape.
  EXPECT_EQ(m_.hwf.size(), std::string("HWF: ; ").size() + 36) << m_.hwf;
}

// Mirror 0 with the variable unset gives "VA 0". Once it is set, even to the empty string, mirror
// 0x100 gives "VA 1", so presence alone decides.
TEST_F(UserAgent, VaPartFollowsThePresenceOfTheVariableNotItsValue) {
  EXPECT_EQ(Build(0), Head(m_) + "VA 0; APP Orm; " + m_.hwf + "PLOC ; PCODE 901.0.0; PX 0)");
  setenv("BRYG_VA_ENVIRONMENT", "", 1);
  // Only the low byte of the flag counts: 0x100 is "clear".
  EXPECT_EQ(Build(0x100), Head(m_) + "VA 1; APP Orm; " + m_.hwf + "PLOC ; PCODE 901.0.0; PX 0)");
}

// PLID shows only when nonempty. CDI needs both cdi1 and cdi2, and CUD needs both cud1 and cud2,
// each pair joined by a dot. The first call lacks cud2, so it has no CUD; the second lacks cdi2,
// so it has no CDI. PLOC is always present, even when empty.
TEST_F(UserAgent, OptionalPartsAppearOnlyWhenComplete) {
  EXPECT_EQ(Build(1, "pl", "c1", "c2", "u1", "", "en", 1),
            Head(m_) + "Mirror; APP Orm; " + m_.hwf +
                "PLOC en; PCODE 901.0.0; PLID pl; PX 1; CDI c1.c2)");
  EXPECT_EQ(Build(1, "", "c1", "", "u1", "u2"),
            Head(m_) + "Mirror; APP Orm; " + m_.hwf + "PLOC ; PCODE 901.0.0; PX 0; CUD u1.u2)");
}

// Capacity counts the terminator. Capacity 512 keeps the first 511 characters of the uncut text.
// Capacity 10 keeps 9 characters: the 8 of "Skerry (" plus the kernel's first letter. Capacity 1
// leaves only the terminator.
TEST_F(UserAgent, BufferIsCutAndAlwaysTerminated) {
  // A product name long enough to push the text past 511 characters.
  const std::string longName(600, 'n');
  const std::string whole = Build(1, "", "", "", "", "", "", 0, 2048, longName.c_str());
  ASSERT_GT(whole.size(), 511u);
  EXPECT_EQ(Build(1, "", "", "", "", "", "", 0, 512, longName.c_str()), whole.substr(0, 511));
  EXPECT_EQ(Build(1, "", "", "", "", "", "", 0, 10), "Skerry (" + m_.kernel.substr(0, 1));
  EXPECT_EQ(Build(1, "", "", "", "", "", "", 0, 1), "");
}

// The result is built from Parsed.Os.Name, which must be a nonempty text, and Parsed.Os.Version,
// which must be a nonempty array of numbers. It takes the form "name n1.n2", and negative numbers
// are kept. Extra members such as "Raw" are ignored. Any other shape, a comment, cut JSON or an
// empty document gives "unknown".
TEST(UserAgentDistribution, ReadsNameAndVersionNumbersOfTheDocument) {
  const struct {
    const char* document;
    const char* expected;
  } cases[] = {
      {R"({"Parsed":{"Os":{"Name":"debian","Version":[12,5]}}})", "debian 12.5"},
      // 22.04 is stored as the numbers 22 and 4.
      {R"({"Parsed":{"Os":{"Name":"ubuntu","Version":[22,4]}},"Raw":{}})", "ubuntu 22.4"},
      {R"({"Parsed":{"Os":{"Name":"x","Version":[-1]}}})", "x -1"},
      {R"({"Parsed":{"Os":{"Name":"debian","Version":[]}}})", "unknown"},   // no numbers
      {R"({"Parsed":{"Os":{"Name":"","Version":[12]}}})", "unknown"},       // no name
      {R"({"Parsed":{"Os":{"Name":"debian"}}})", "unknown"},                // no version
      {R"({"Parsed":{"Os":{"Name":7,"Version":[12]}}})", "unknown"},        // name not a text
      {R"({"Parsed":{"Os":{"Name":"d","Version":["12"]}}})", "unknown"},    // numbers as texts
      {R"({"Parsed":{}})", "unknown"},                                      // no "Os"
      {R"({"Parsed":{"Os":{"Name":"d","Version":[1]}} /* c */})", "unknown"},  // comments refused
      {R"({"Parsed":)", "unknown"},                                         // cut
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(UserAgentDistribution(c.document), c.expected) << c.document;
}

// readlink does not terminate its output, hence the zero-filled buffer and the length of sizeof
// minus one.
TEST(ExecutableDirectory, IsTheFolderOfThisProgram) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string expected(self);
  // Erasing from the last '/' drops the slash and the file name, so "/opt/t/run" becomes "/opt/t".
  expected.erase(expected.rfind('/'));
  EXPECT_EQ(GetExecutableDirectory(), expected);
}

}  // namespace
