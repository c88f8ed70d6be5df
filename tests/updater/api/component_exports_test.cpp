// Program-component exports: the package lists of the component folder with their size rules, the EULA agreement, the components of the last update list and the micro-component placeholder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/update_list.h"
#include "tests/updater/engine/lists/kup_test_util.h"
#include "updater/engine/fetch/eula_status.h"
#include "updater/engine/support/api_strings.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

namespace {

// Releases the handle through UpdUninitialize when the pointer goes out of scope, so a test that
// stops early at a failed ASSERT still uninitializes its handle.
struct HandleCloser {
  void operator()(CUpdaterContext* handle) const { UpdUninitialize(handle); }
};
using Handle = std::unique_ptr<CUpdaterContext, HandleCloser>;

// A work folder whose component folder holds signed component packages.
class ComponentFolder : public ::testing::Test {
 protected:
  // Writes the package of component `name` (section name + "_pcu") with that display name.
  std::string Package(const std::string& name) {
    // The package lands directly in the component folder under the plain name, so a listed file
    // path is always folder + display name + ".kup". The returned path is what the EULA status
    // file path is derived from.
    const std::string path = folder + name + ".kup";
    kuptest::WriteKup(path, kit::ComponentEntry(name, "pcu", "1.0.0.1", name));
    return path;
  }

  kuptest::KitTrust trust;
  test::TempDir work;
  // Built from `work`, so `work` must stay declared above this member: members are initialized in
  // declaration order.
  const std::string folder = work / "updfiles/tempMirrorPCU/";
};

TEST_F(ComponentFolder, DisplayNamesAreWrittenOneAfterTheOtherWithTheirTerminators) {
  std::filesystem::create_directories(folder);
  uint32_t size = 0;
  // With an empty folder and no buffer the call still succeeds and stores a size of zero.
  EXPECT_EQ(UpdGetListPCUInTempFolder(work.path().c_str(), nullptr, &size), 0);
  EXPECT_EQ(size, 0u);  // no package: nothing stored

  Package("A");
  Package("BC");
  // A null size pointer is refused even though a buffer-less call is otherwise allowed.
  EXPECT_EQ(UpdGetListPCUInTempFolder(work.path().c_str(), nullptr, nullptr), UPD_ERR_VALUE);
  size = 4;
  char text[8] = "xxxxxxx";
  // "A\0BC\0" needs 2 + 3 = 5 bytes. With room for 4, the call stores the needed 5 and leaves the
  // buffer as it was.
  EXPECT_EQ(UpdGetListPCUInTempFolder(work.path().c_str(), text, &size), UPD_ERR_TEXT_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(text, "xxxxxxx");
  size = sizeof text;
  ASSERT_EQ(UpdGetListPCUInTempFolder(work.path().c_str(), text, &size), 0);
  // Folder order is not fixed: either order of the two names is a list.
  const std::string written(text, 5);
  EXPECT_TRUE(written == std::string("A\0BC\0", 5) || written == std::string("BC\0A\0", 5));
  // The byte after the second terminator is still 'x', so no extra closing terminator is written
  // after the last name.
  EXPECT_EQ(text[5], 'x');
}

TEST_F(ComponentFolder, RecordListsReportTheSizeTheyNeedAndTheAgreedEulas) {
  std::filesystem::create_directories(folder);
  constexpr uint32_t kHeader = sizeof(PCU_LIST);
  constexpr uint32_t kEntry = sizeof(PCU_LIST_ENTRY);
  // Filled with 0xEE so any byte the export writes, or fails to clear, shows up.
  std::vector<unsigned char> buffer(kHeader + 2 * kEntry, 0xEE);
  auto* list = reinterpret_cast<PCU_LIST*>(buffer.data());

  // An empty folder: a 12-byte list of no entries.
  uint32_t size = 100;
  ASSERT_EQ(UpdGetListPCUInTempFolderEx(work.path().c_str(), list, &size), 0);
  // An empty folder still gets a full header with a zero count.
  EXPECT_EQ(list->headerSize, 12u);
  EXPECT_EQ(list->count, 0u);
  EXPECT_EQ(list->entrySize, 12u);
  // Here the size is left at the caller's 100 rather than being cut down to the header size.
  EXPECT_EQ(size, 100u);

  const std::string first = Package("FIRST");
  (void)Package("SECOND");
  EulaStatusFile status;
  char statusPath[kEulaStatusPathSize];
  // The status file path is derived from the FIRST package's path, and the status marks
  // "FIRST.kup" as agreed. SECOND gets no status file, so it must come out as not agreed.
  MakeEulaStatusFilePath(statusPath, sizeof statusPath, first.c_str());
  EulaStatusFileSetPath(&status, statusPath);
  ASSERT_EQ(EulaStatusFileWrite(&status, "FIRST.kup", true), 0);

  // Two packages make one header plus two whole entries.
  const uint32_t needed = kHeader + 2 * kEntry;
  struct Case {
    bool withBuffer;
    uint32_t size;
    int32_t result;
    uint32_t sizeAfter;
  };
  // A null buffer with size 0 succeeds and stores the needed size. A real buffer one byte short
  // fails with UPD_ERR_BUFFER_TOO_SMALL. Both cases leave `needed` in size.
  for (const Case& c : {Case{false, 0, 0, needed}, Case{true, needed - 1, UPD_ERR_BUFFER_TOO_SMALL, needed}}) {
    SCOPED_TRACE(c.size);
    size = c.size;
    EXPECT_EQ(UpdGetListPCUInTempFolderEx(work.path().c_str(), c.withBuffer ? list : nullptr, &size),
              c.result);
    EXPECT_EQ(size, c.sizeAfter);
  }
  // A missing size pointer or a missing folder is an argument error, unlike the text variant,
  // which answers UPD_ERR_VALUE.
  EXPECT_EQ(UpdGetListPCUInTempFolderEx(work.path().c_str(), list, nullptr), UPD_ERR_ARGUMENT);
  EXPECT_EQ(UpdGetListPCUInTempFolderEx(nullptr, list, &size), UPD_ERR_ARGUMENT);

  size = needed;
  ASSERT_EQ(UpdGetListPCUInTempFolderEx(work.path().c_str(), list, &size), 0);
  ASSERT_EQ(list->count, 2u);
  int agreed = 0;
  for (uint32_t i = 0; i < 2; ++i) {
    PCU_LIST_ENTRY entry;
    // Each entry is copied out from its byte offset kHeader + i * kEntry, so no pointer of the
    // entry type is formed into the byte buffer.
    std::memcpy(&entry, buffer.data() + kHeader + i * kEntry, sizeof entry);
    EXPECT_EQ(entry.size, kEntry);
    const std::string name = entry.displayName;
    EXPECT_EQ(std::string(entry.file), folder + name + ".kup");
    // The agreement comes from the status file written above: 1 for FIRST, 0 for SECOND, and
    // exactly one agreed in total.
    EXPECT_EQ(entry.eulaAgreed, name == "FIRST" ? 1 : 0) << name;
    agreed += entry.eulaAgreed;
  }
  EXPECT_EQ(agreed, 1);

  // With a filter only the named packages count, and the size is always stored.
  size = needed;
  // "second_PCU" selects the package whose section is "SECOND_pcu" despite the different case. The
  // size is cut to the one header plus one entry actually written.
  ASSERT_EQ(UpdGetListPcuInTempFolderExEx(work.path().c_str(), "second_PCU", list, &size), 0);
  EXPECT_EQ(size, kHeader + kEntry);
  EXPECT_EQ(list->count, 1u);
  size = needed;
  // A filter that matches nothing still succeeds and stores just the header size.
  ASSERT_EQ(UpdGetListPcuInTempFolderExEx(work.path().c_str(), "none", list, &size), 0);
  EXPECT_EQ(size, kHeader);
  EXPECT_EQ(list->count, 0u);
  EXPECT_EQ(UpdGetListPcuInTempFolderExEx(work.path().c_str(), nullptr, list, &size), UPD_ERR_ARGUMENT);
}

TEST(EulaAgreement, AStatusFileWithoutAComponentNameIsAWriteFailure) {
  test::TempDir dir;
  const std::string path = dir / "x.kup.inf";
  EulaStatusFile status;
  EulaStatusFileSetPath(&status, path.c_str());
  // The status file is written with an empty component name, which the agree export then cannot
  // rewrite.
  ASSERT_EQ(EulaStatusFileWrite(&status, "", false), 0);
  EXPECT_EQ(UpdChangeEULAStatusAsAgreed(path.c_str()), UPD_ERR_FILE_WRITE);
  EXPECT_EQ(UpdChangeEULAStatusAsAgreed(""), UPD_ERR_ARGUMENT);
  EXPECT_EQ(UpdChangeEULAStatusAsAgreed(nullptr), UPD_ERR_ARGUMENT);

  ASSERT_EQ(EulaStatusFileWrite(&status, "x.kup", false), 0);
  // The same status object reads the file back, so the agreement set by the export is seen on
  // disk.
  EXPECT_FALSE(EulaStatusFileIsAgreed(&status, "x.kup", nullptr, 0));
  ASSERT_EQ(UpdChangeEULAStatusAsAgreed(path.c_str()), 0);
  EXPECT_TRUE(EulaStatusFileIsAgreed(&status, "x.kup", nullptr, 0));
}

TEST(AllComponents, ABufferTooSmallGetsTheNegativeCountAndNothingElse) {
  test::TempDir dir;
  // A fresh work folder has no last update list yet, hence the UPD_ERR_FILE_MISSING below.
  Handle handle(UpdInitialize2((dir / "work").c_str(), (dir / "modules").c_str(), "1.0", nullptr, 0));
  ASSERT_NE(handle, nullptr);
  PCU_INFO entries[3];
  std::memset(entries, 0xEE, sizeof entries);
  EXPECT_EQ(UpdGetAllPCUs(handle.get(), entries, sizeof entries), UPD_ERR_FILE_MISSING);
  EXPECT_EQ(UpdGetAllPCUs(nullptr, entries, sizeof entries), UPD_ERR_NOT_INITIALIZED);

  kit::UpdateList list;
  for (const char* name : {"ONE", "TWO", "THREE"}) {
    list.entries.push_back(kit::ComponentEntry(name, "pcu", "1.0.0.7", name));
  }
  // A module entry sits among the three components and is not counted: the full call below returns
  // 3.
  list.entries.push_back(kit::ModuleEntry("ENGINE0", "scan64", 100, 0, -1));
  // Placed where the handle looks for the last update list, the slot that UpdGetAllPCUs reads.
  test::WriteFileMakingFolders(handle->Path(kSlotLastUpdVer), kit::WriteUpdateList(list));

  // Three entries do not fit in two. The answer is the negated count, and the two given entries
  // are zeroed.
  EXPECT_EQ(UpdGetAllPCUs(handle.get(), entries, 2 * sizeof(PCU_INFO)), -3);
  const std::vector<unsigned char> zeros(2 * sizeof(PCU_INFO), 0);
  EXPECT_EQ(std::memcmp(entries, zeros.data(), zeros.size()), 0);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&entries[2])[0], 0xEE);  // past the given size

  std::memset(entries, 0xEE, sizeof entries);
  // A negative size or a null buffer also gets -3, and the entries are left untouched.
  EXPECT_EQ(UpdGetAllPCUs(handle.get(), entries, -1), -3);
  EXPECT_EQ(UpdGetAllPCUs(handle.get(), nullptr, 1000), -3);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(entries)[0], 0xEE);

  ASSERT_EQ(UpdGetAllPCUs(handle.get(), entries, sizeof entries), 3);
  // The section keeps the "_pcu" suffix, while the prefix is the name alone.
  EXPECT_STREQ(entries[0].section, "ONE_pcu");
  EXPECT_STREQ(entries[0].sectionPrefix, "ONE");
  EXPECT_STREQ(entries[2].displayName, "THREE");
  // Clears the INI cache so a later test does not start with data cached from this test's list.
  IniCacheClear();
}

TEST(MicroComponents, ThePlaceholderEmptiesTheNameAndKeepsItsStorage) {
  test::TempDir dir;
  Handle handle(UpdInitialize2((dir / "work").c_str(), (dir / "modules").c_str(), "1.0", nullptr, 0));
  ASSERT_NE(handle, nullptr);
  test::FakeHost host;
  UPDATER_PARAMS params{};
  params.size = sizeof params;
  host.Attach(&params);
  MICRO_PCU_REQUEST request{};
  request.handle = handle.get();
  request.params = &params;

  MICRO_PCU_RESULT result{};
  result.size = sizeof result;
  ApiString name;
  ApiStringInitEmpty(&name, ApiDefaultAllocator());
  // Assigning 20 characters and then 3 leaves capacity for the longer text, 31 bytes. That shows
  // whether the export keeps storage when it empties the name.
  ApiStringAssign(&name, 20, "abcdefghijklmnopqrst");
  ApiStringAssign(&name, 3, "abc");
  ASSERT_EQ(name.capacity, 31u);
  // The string's struct, not its text, is copied into the result, so both share one storage block.
  std::memcpy(&result.name, &name, sizeof name);

  result.size = 71;
  // 71 is refused, and the successful call below rewrites the size to 72.
  EXPECT_EQ(UpdCheckLastMicroPCU2(&request, &result), UPD_ERR_BUFFER_TOO_SMALL);
  result.size = 100;
  // Even with the stop flag set, the answer is UPD_ERR_NOT_IMPLEMENTED rather than
  // UPD_ERR_INTERRUPTED_BY_USER.
  handle->stopFlag.store(1);  // not tested by this export
  EXPECT_EQ(UpdCheckLastMicroPCU2(&request, &result), UPD_ERR_NOT_IMPLEMENTED);
  handle->stopFlag.store(0);
  EXPECT_EQ(result.size, 72u);
  // The emptied string is copied back so its kept storage is released exactly once.
  std::memcpy(&name, &result.name, sizeof name);
  EXPECT_EQ(name.length, 0u);
  EXPECT_EQ(name.capacity, 31u);
  EXPECT_STREQ(ApiStringText(&name), "");
  ApiStringRelease(&name);

  // These placeholders take no arguments and answer the same code.
  EXPECT_EQ(UpdCopyPCUs2Mirror(), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UpdRunSetup(), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UpdExtractEULAFromKUP(), UPD_ERR_NOT_IMPLEMENTED);
}

}  // namespace
