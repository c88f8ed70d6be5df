// The whole collection: once per process, output handling, and a smoke run on this machine.
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "skerry/sysinfo/machine_uuid.h"
#include "skerry/sysinfo/sysinfo_json.h"
#include "skerry/sysinfo/system_info.h"
#include "tests/skerry/sysinfo/fake_interfaces.h"
#include "tests/skerry/sysinfo/fixture_root.h"
#include "tests/skerry/sysinfo/isolated_host.h"

namespace Skerry {
namespace {

using sysinfo_test::FakeInterfaces;
using sysinfo_test::FixtureRoot;
using sysinfo_test::RunIsolated;

// Copies exactly size bytes starting at Data(), so the text needs no terminator and is not cut
// short at an embedded NUL.
std::string Text(const AllocatorString& s) { return std::string(s.Data(), s.size); }

// Both ends of the range being replaced are End(), so this inserts text after the current contents
// and returns the append's success flag.
bool Append(AllocatorString& s, const std::string& text) {
  return StringBufferAppend(&s, s.End(), s.End(), text.data(), text.data() + text.size());
}

TEST(CollectSystemInfo, RunsOncePerProcessAndHandsOutTheSameDocument) {
  // RunIsolated runs the body in its own UTS and network namespaces and hands back its string. An
  // empty result means those namespaces were not available, and the test is skipped.
  auto result = RunIsolated([] {
    FakeInterfaces interfaces;
    std::string first, second, fresh;
    int32_t codes[3];
    {
      // Each FixtureRoot scope gives a different os-release ID, so the second call's output shows
      // whether it looked at the files again.
      FixtureRoot root;
      root.Write("/etc/os-release", "ID=firstdistro\n");
      AllocatorString out(&HeapAllocatorTable);
      codes[0] = CollectSystemInfo(&out);
      first = Text(out);
    }
    // interfaces.reads() counts how often the fake interfaces are read. The count must not grow
    // between the first and second collection.
    int readsAfterFirst = interfaces.reads();
    {
      FixtureRoot root;
      root.Write("/etc/os-release", "ID=seconddistro\n");
      AllocatorString out(&HeapAllocatorTable);
      // Pre-filling the output tests that the collector replaces its contents: second must equal
      // first exactly, with no leftover text.
      if (!Append(out, "left over")) return std::string("append failed");
      codes[1] = CollectSystemInfo(&out);
      second = Text(out);
      int readsAfterSecond = interfaces.reads();
      // An unchanged read count proves the second call reused the first document instead of
      // collecting again.
      if (readsAfterSecond != readsAfterFirst) return std::string("looked again");
      AllocatorString now(&HeapAllocatorTable);
      // CollectSystemInfoNow collects afresh, so its output names the second distribution.
      codes[2] = CollectSystemInfoNow(&now);
      fresh = Text(now);
    }
    // The isolated body can return only one string, so the three codes, the read count and the
    // three texts are joined with bars. An early failure returns a short reason instead, which the
    // prefix check then prints.
    return std::to_string(codes[0]) + std::to_string(codes[1]) + std::to_string(codes[2]) + "|" +
           std::to_string(readsAfterFirst) + "|" + first + "|" + second + "|" + fresh;
  });
  if (!result) GTEST_SKIP() << "no UTS and network namespaces here";
  // "000|1|" means all three codes were 0 and the first collection read the interfaces exactly
  // once.
  ASSERT_EQ(result->substr(0, 6), "000|1|") << *result;
  std::string rest = result->substr(6);
  // The output is split at the first two bars after the prefix. fresh takes everything after the
  // second bar.
  size_t bar1 = rest.find('|');
  size_t bar2 = rest.find('|', bar1 + 1);
  ASSERT_NE(bar2, std::string::npos) << *result;
  std::string first = rest.substr(0, bar1);
  std::string second = rest.substr(bar1 + 1, bar2 - bar1 - 1);
  std::string fresh = rest.substr(bar2 + 1);
  EXPECT_NE(first.find("\"Name\":\"firstdistro\""), std::string::npos) << first;
  EXPECT_EQ(second, first);  // the old output text is gone, the first document is reused
  EXPECT_NE(fresh.find("\"Name\":\"seconddistro\""), std::string::npos) << fresh;
}

// This allocation function always returns null, so the collector gets no storage. Release hands
// blocks to AllocatorTableFree.
void* NoStorage(size_t) { return nullptr; }
void Release(void* block) { AllocatorTableFree(block); }
const AllocatorTable kNoStorageTable = {nullptr, NoStorage, Release};

TEST(CollectSystemInfo, OutputHandling) {
  // A null output pointer gives 5000 from both entry points. This is checked outside any
  // isolation.
  EXPECT_EQ(CollectSystemInfoNow(nullptr), 5000);
  EXPECT_EQ(CollectSystemInfo(nullptr), 5000);
  auto result = RunIsolated([] {
    FakeInterfaces interfaces;
    FixtureRoot root;
    AllocatorString out(&kNoStorageTable);
    // The output already holds "short" before the call, so the result shows the call empties it
    // when it gets no storage.
    if (!Append(out, "short")) return std::string("append failed");
    int32_t code = CollectSystemInfoNow(&out);
    // No storage for the document: still 0, and the output is left empty.
    return std::to_string(code) + "/" + std::to_string(out.size) + "/" + out.Data();
  });
  if (!result) GTEST_SKIP() << "no UTS and network namespaces here";
  EXPECT_EQ(*result, "0/0/");
}

// This machine's own files, kernel and host names, without network look-ups.
TEST(CollectSystemInfo, SmokeOnThisMachine) {
  auto result = RunIsolated([] {
    AllocatorString out(&HeapAllocatorTable);
    int32_t code = CollectSystemInfoNow(&out);
    std::string text = Text(out);
    CJsonValue doc = CJsonValue::Parse(text.c_str());
    // On text that does not parse, the return value carries the code and the raw text, so the
    // failure message shows both.
    if (doc.IsUndefined()) return "code " + std::to_string(code) + ", unparsable:\n" + text;
    CJsonValue parsed = doc.GetMember("Parsed");
    CJsonValue raw = doc.GetMember("Raw");
    // Each field sits on its own line with a line feed after it, so the checks can search for
    // whole "\nname=value\n" entries. Kernel is the length of the text. The number fields fall
    // back to 0 when missing, so a missing value reads as 0.
    return "code=" + std::to_string(code) +
           "\nsysname=" + JsonText(raw.GetMember("Uname").GetMember("SysName")) +
           "\nos=" + JsonText(parsed.GetMember("Os").GetMember("Name")) +
           "\nkernel=" + std::to_string(parsed.GetMember("Os").GetMember("KernelVersion").Size()) +
           "\nlogical=" + std::to_string(raw.GetMember("Hw").GetMember("LogicalCores").AsInt64(0)) +
           "\nmemory=" + std::to_string(raw.GetMember("Hw").GetMember("Memory").AsInt64(0)) +
           "\ndevice=" + std::to_string(parsed.GetMember("Hw").GetMember("DeviceType").AsInt64(0)) +
           "\ntext=" + text;
  });
  if (!result) GTEST_SKIP() << "no UTS and network namespaces here";
  const std::string& r = *result;
  EXPECT_NE(r.find("code=0\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\nsysname=Linux\n"), std::string::npos) << r;
  // These checks require a non-zero value: the text "=0" followed by a line feed must not appear.
  EXPECT_EQ(r.find("\nkernel=0\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("\nlogical=0\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("\nmemory=0\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("\ndevice=0\n"), std::string::npos) << r;
  // An empty OS name is an error only when this machine has a readable /etc/os-release.
  if (access("/etc/os-release", R_OK) == 0) {
    EXPECT_EQ(r.find("\nos=\n"), std::string::npos) << r;
  }
  EXPECT_NE(r.find("\ntext={\n \"Parsed\":{\n"), std::string::npos) << r;
  std::printf("%s\n", r.c_str());
}

TEST(MachineUuid, SmokeOnThisMachine) {
  char buffer[128];
  // The call fills buffer and must return 0. The text must be 36 characters, either
  // kNilMachineUuid or starting with "0100". A second call must return the same text.
  EXPECT_EQ(OsGetMachineUuid(buffer, sizeof buffer, 0, nullptr, nullptr), 0);
  std::string uuid = buffer;
  ASSERT_EQ(uuid.size(), 36u) << uuid;
  EXPECT_TRUE(uuid == kNilMachineUuid || uuid.substr(0, 4) == "0100") << uuid;
  char again[128];
  EXPECT_EQ(OsGetMachineUuid(again, sizeof again, 0, nullptr, nullptr), 0);
  EXPECT_EQ(uuid, again);
}

}  // namespace
}  // namespace Skerry
