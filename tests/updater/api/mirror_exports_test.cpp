// UpdPerformMirror and UpdPerformFullMirror: their entry checks without the handle lock, the decision over the fetched lists of each format, the run's operation codes, and the temporary handle of the full mirror.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/os/os_process.h"
#include "common/platform/os/os_socket.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "tests/support/update_kit/update_tree.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"
#include "updater/net/download/download_manager.h"

namespace {

// Deleter that passes each handle to UpdUninitialize, also when an ASSERT ends the test early.
struct HandleCloser {
  void operator()(CUpdaterContext* handle) const { UpdUninitialize(handle); }
};
using Handle = std::unique_ptr<CUpdaterContext, HandleCloser>;

// Serves an update tree from a local HTTP peer and mirrors it into "<dir>/mirror", recording the
// host's operation codes and the mirror notices.
class MirrorExportTest : public ::testing::Test {
 protected:
  // handle is declared after dir, so the temporary folder exists before this initialiser uses it;
  // a modules folder of one space is accepted.
  MirrorExportTest() : handle(UpdInitialize2((dir / "work").c_str(), " ", nullptr, nullptr, 1)) {
    std::filesystem::create_directories(www);
    peer.SetDefault(test::ServeFolder(www));
    params.size = sizeof params;
    params.callback = &MirrorExportTest::HostCallback;
    params.userData = this;
    params.mirror = &mirror;
    params.languageId = 1033;
    StrCopy(params.settingsPath, sizeof params.settingsPath,
            ("file://" + (dir / "work/settings.cfg")).c_str());
    StrCopy(params.server, sizeof params.server, "AUTOSELECT");
    // The fail-safe server is the local peer, which is where the tests read every request back
    // from.
    StrCopy(params.failSafeServer, sizeof params.failSafeServer, Url().c_str());
    mirror.enabled = 1;
    mirror.callback = &MirrorExportTest::MirrorCallback;
    mirror.userData = this;
    mirror.options = 1;
    StrCopy(mirror.mirrorFolder, sizeof mirror.mirrorFolder, mirrorFolder.c_str());
  }
  // Clears the process-wide socket abort flag, so an abort made in one test does not cancel the
  // sockets of the next.
  ~MirrorExportTest() override { OsSocketAbortFlag.exchange(0); }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(peer.port()) + "/"; }

  // Replaces the whole served folder, so no file of an earlier tree can still be served.
  void Serve(kit::UpdateTree tree) {
    std::filesystem::remove_all(www);
    std::filesystem::create_directories(www);
    kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree, www);
  }

  // Records every operation code in the order it arrives; it answers 1 only to the size
  // confirmation and 0 to every other event.
  static int32_t HostCallback(uint32_t event, void* data, void* userData) {
    auto* self = static_cast<MirrorExportTest*>(userData);
    if (event == UPD_EVENT_OPERATION) self->operations.push_back(*static_cast<int32_t*>(data));
    return event == UPD_EVENT_CONFIRM_SIZE ? 1 : 0;
  }
  static int32_t MirrorCallback(uint32_t event, void* data, void* userData) {
    // Hands the run a fixed hash of 0xAB bytes whenever it asks for one.
    if (event == UPD_MIRROR_EVENT_UPDATE_HASH) std::memset(data, 0xAB, UPD_UPDATE_HASH_SIZE);
    if (event == UPD_MIRROR_EVENT_NOTIFY) {
      const int32_t code = *static_cast<int32_t*>(data);
      // The empty-mirror notice is left out, so a run that reports nothing else leaves the list
      // empty.
      if (code != UPD_NOTICE_MIRROR_EMPTY) static_cast<MirrorExportTest*>(userData)->notices.push_back(code);
    }
    return 0;
  }

  kit::ScopedCertifier trusted;
  test::TempDir dir;
  std::string www = dir / "www";
  std::string mirrorFolder = dir / "mirror";
  test::HttpTestPeer peer;
  Handle handle;
  UPDATER_PARAMS params = {};
  UPDATER_MIRROR_PARAMS mirror = {};
  std::vector<int32_t> operations;
  std::vector<int32_t> notices;  // codes of mirror event 0 but the empty-mirror notice
};

// Another thread holds the handle mutex for the whole test; every check must answer without taking
// it, or its call hangs.
TEST_F(MirrorExportTest, EntryChecksAnswerInTheirOrderWhileAnotherThreadHoldsTheLock) {
  UPDATER_MIRROR_PARAMS noCallback = mirror;
  noCallback.callback = nullptr;
  UPDATER_MIRROR_PARAMS disabled = mirror;
  disabled.enabled = 0;
  // This record also has the bad format 4, yet it must answer "nothing to do", so the enabled flag
  // is checked before the format.
  disabled.fileFormat = 4;  // the disabled mirror is told first
  UPDATER_MIRROR_PARAMS badFormat = mirror;
  badFormat.fileFormat = 4;
  UPDATER_PARAMS noHostCallback = params;
  noHostCallback.callback = nullptr;
  // This record also lacks the mirror record, yet it must answer "no callback", so the host
  // callback is checked first.
  noHostCallback.mirror = nullptr;  // the host callback is checked first

  struct Case {
    const char* what;
    CUpdaterContext* handle;
    UPDATER_PARAMS* params;
    UPDATER_MIRROR_PARAMS* mirror;
    int32_t expected;
  };
  // Each later case gets its own fresh copy of params, so no case can see a change left by
  // another.
  UPDATER_PARAMS copies[4];
  const Case cases[] = {
      {"no handle", nullptr, &params, &mirror, UPD_ERR_NOT_INITIALIZED},
      {"no record", handle.get(), nullptr, nullptr, UPD_ERR_NO_PARAMS},
      {"no host callback", handle.get(), &noHostCallback, nullptr, UPD_ERR_NO_CALLBACK},
      {"no mirror record", handle.get(), &copies[0], nullptr, UPD_ERR_NO_MIRROR_RECORD},
      {"no mirror callback", handle.get(), &copies[1], &noCallback, UPD_ERR_NO_MIRROR_CALLBACK},
      {"mirror disabled", handle.get(), &copies[2], &disabled, UPD_NOTHING_TO_DO},
      {"file format 4", handle.get(), &copies[3], &badFormat, UPD_ERR_VALUE},
  };

  std::latch locked(1);
  std::promise<void> done;
  std::thread holder([&] {
    OsMutexLock(handle->mutex);
    locked.count_down();
    done.get_future().wait();
    OsMutexUnlock(handle->mutex);
  });
  locked.wait();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies params and attaches the case's mirror record; noHostCallback is used as it was built.
    if (c.params != nullptr && c.params != &noHostCallback) {
      *c.params = params;
      c.params->mirror = c.mirror;
    }
    // Run on its own thread, so a call stuck on the lock turns into a timeout failure instead of a
    // hung test.
    auto answer = std::async(std::launch::async, [&] { return UpdPerformMirror(c.handle, c.params); });
    // A check that waited for the lock would hang here: 30 s is only a backstop.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.expected);
  }
  // Releases the holder thread before joining it; without this the join would never return.
  done.set_value();
  holder.join();
  // No operation event at all means no check got as far as starting a run.
  EXPECT_TRUE(operations.empty());
}

TEST_F(MirrorExportTest, BusyAndStoppedHandlesRefuse) {
  // A nonzero operation counts as busy; after the reset, a pending stop refuses the run next.
  handle->operation.store(UPD_OPERATION_DOWNLOADING);
  EXPECT_EQ(UpdPerformMirror(handle.get(), &params), UPD_ERR_IN_PROGRESS);
  handle->operation.store(0);
  UpdStopUpdates(handle.get());
  EXPECT_EQ(UpdPerformMirror(handle.get(), &params), UPD_ERR_INTERRUPTED_BY_USER);
  UpdResetUpdate(handle.get());
  // Clears the stop again, on the handle and on its download manager, so the fixture's handle
  // stays usable.
  handle->downloadManager->Reset(false);
  // Neither refusal created the mirror folder.
  EXPECT_FALSE(std::filesystem::exists(mirrorFolder));
}

TEST_F(MirrorExportTest, TheFetchedListsDecideBetweenBuildingAndWhyNot) {
  // A list with only lb set has no entries to mirror.
  const kit::UpdateList onlyLb = [] {
    kit::UpdateList list;
    list.lb = true;
    return list;
  }();
  const kit::UpdateList engines = [] {
    kit::UpdateList list;
    list.entries = kit::EngineChain("ENGINE", "scan64", 1000, 2);
    return list;
  }();
  const kit::UpdateList dlls = [] {
    kit::UpdateList list;
    list.entries = kit::EngineChain("DLL", "scan64", 2000, 2, "dll");
    return list;
  }();
  struct Case {
    const char* what;
    kit::UpdateList main;
    kit::UpdateList dll;
    uint32_t format;
    int32_t expected;
    const char* listWritten;  // a mirror list the run writes, or null
  };
  // Trace of the third case: the main list is empty, the dll list holds two engine levels and the
  // format asks for both, so the run succeeds and writes only "dll/update.ver".
  const Case cases[] = {
      {"dll format without a dll list", engines, {}, UPD_FORMAT_DLL, UPD_ERR_NOT_FOUND_ON_SERVER, nullptr},
      {"a list with nothing to mirror", onlyLb, dlls, UPD_FORMAT_DAT, UPD_ERR_UPDATE_INFO_EMPTY, nullptr},
      {"an empty main list beside dll entries", onlyLb, dlls, UPD_FORMAT_ALL, UPD_OK, "dll/update.ver"},
      // The later format's empty list must not hide the earlier one's entries.
      {"main entries beside an empty dll list", engines, onlyLb, UPD_FORMAT_ALL, UPD_OK, "update.ver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(mirrorFolder);
    kit::UpdateTree tree;
    tree.main = c.main;
    tree.dll = c.dll;
    Serve(tree);
    mirror.fileFormat = c.format;
    operations.clear();
    EXPECT_EQ(UpdPerformMirror(handle.get(), &params), c.expected);
    if (c.listWritten != nullptr) {
      EXPECT_TRUE(std::filesystem::exists(mirrorFolder + "/" + c.listWritten));
      // A run that builds reports preparing, downloading, updating and finished, then 0 for idle;
      // a run refused after reading the lists reports only preparing and then 0.
      EXPECT_EQ(operations, (std::vector<int32_t>{UPD_OPERATION_PREPARING, UPD_OPERATION_DOWNLOADING,
                                                  UPD_OPERATION_UPDATING,
                                                  UPD_OPERATION_UPDATING_FINISHED, 0}));
    } else {
      EXPECT_FALSE(std::filesystem::exists(mirrorFolder + "/update.ver"));
      EXPECT_EQ(operations, (std::vector<int32_t>{UPD_OPERATION_PREPARING, 0}));
    }
    EXPECT_EQ(handle->operation.load(), 0u);
  }

  // A server without any list: every requested format is missing.
  std::filesystem::remove_all(www);
  std::filesystem::create_directories(www);
  mirror.fileFormat = UPD_FORMAT_ALL;
  EXPECT_EQ(UpdPerformMirror(handle.get(), &params), UPD_ERR_NOT_FOUND_ON_SERVER);
}

// Every regular file below a folder with its bytes, by relative path.
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), folder).string()] = test::ReadFile(entry.path().string());
    }
  }
  return files;
}

// The relative paths of a folder listing, for messages.
std::string NamesOf(const std::map<std::string, std::string>& files) {
  std::string names;
  // Each name is followed by one space, the last one included.
  for (const auto& [name, bytes] : files) names += name + " ";
  return names;
}

// The upstream of all three formats, its chains starting at `first` + 0, 1000, 2000.
kit::UpdateTree ThreeFormats(int64_t first) {
  kit::UpdateTree tree;
  tree.main.entries = kit::EngineChain("ENGINE", "scan64", first, 2);
  tree.dll.entries = kit::EngineChain("DLL", "scan64", first + 1000, 2, "dll");
  tree.dylib.entries = kit::EngineChain("DYLIB", "scan64", first + 2000, 2, "dylib");
  return tree;
}

// The peer reads fault lines "<path> <status>" from the control file; writing it empty turns every
// fault off.
TEST_F(MirrorExportTest, AFormatWhoseListCannotBeFetchedKeepsWhatItPublished) {
  const std::string control = dir / "faults.txt";
  test::FolderOptions options;
  options.controlFile = control;
  peer.SetDefault(test::ServeFolder(www, options));
  struct Case {
    const char* what;
    const char* status;
    bool published;  // the mirror held the "dll" format before
    int32_t expected;
  };
  const Case cases[] = {
      {"404 for a published format", "404", true, UPD_ERR_DLL_LIST_UNAVAILABLE},
      {"500 for a published format", "500", true, UPD_ERR_DLL_LIST_UNAVAILABLE},
      {"404 for a format never published", "404", false, UPD_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(mirrorFolder);
    test::WriteFile(control, "");
    kit::UpdateTree first = ThreeFormats(1000);
    // Clearing the dll entries gives a first run that publishes no "dll" format at all.
    if (!c.published) first.dll.entries.clear();
    Serve(first);
    ASSERT_EQ(UpdPerformMirror(handle.get(), &params), UPD_OK);
    const auto before = FilesBelow(mirrorFolder);
    ASSERT_EQ(before.count("dll/update.ver"), c.published ? 1u : 0u);

    Serve(ThreeFormats(1100));
    // Both the signed and the plain dll list fail with the case's status.
    test::WriteFile(control, std::string("/dll/update.ver.signed ") + c.status + "\n/dll/update.ver " + c.status +
                                 "\n");
    notices.clear();
    EXPECT_EQ(UpdPerformMirror(handle.get(), &params), c.expected);
    // The notice comes in every case; only a format published before turns it into the run's
    // result.
    EXPECT_EQ(notices, std::vector<int32_t>{UPD_ERR_DLL_LIST_UNAVAILABLE});
    const auto after = FilesBelow(mirrorFolder);
    // "dll" exactly as it was, main and "dylib" built from the new lists.
    for (const auto& [name, bytes] : before) {
      if (name.rfind("dll/", 0) == 0) {
        // "<gone>" marks a file the run deleted, so a missing file shows up as a mismatch.
        EXPECT_EQ(after.count(name) ? after.at(name) : "<gone>", bytes) << name;
      }
    }
    for (const auto& [name, bytes] : after) {
      if (name.rfind("dll/", 0) == 0) {
        EXPECT_TRUE(before.count(name)) << name;
      }
    }
    EXPECT_NE(after.at("update.ver").find("build=1101"), std::string::npos);
    EXPECT_NE(after.at("dylib/update.ver").find("build=3101"), std::string::npos);
    // Both chains have two levels, so the file count stays the same when each format's new chain
    // replaces its old one.
    EXPECT_EQ(after.size(), before.size());  // each new chain replaced its old one
  }
}

// The upstream of all three formats; the main list also offers the component
// "PROGRAM_x64" when asked.
kit::UpdateTree ThreeFormatsWithComponent(bool component) {
  kit::UpdateTree tree = ThreeFormats(1000);
  if (component) tree.main.entries.push_back(kit::ComponentEntry("PROGRAM", "x64", "1.2.3.4", "Program"));
  return tree;
}

TEST_F(MirrorExportTest, AWaitingComponentStaysUntilAFetchedMainListNoLongerNamesIt) {
  const std::string control = dir / "faults.txt";
  test::FolderOptions options;
  options.controlFile = control;
  peer.SetDefault(test::ServeFolder(www, options));
  test::WriteFile(control, "");
  // Asks the mirror to carry the component offered under this name.
  StrCopy(mirror.components, sizeof mirror.components, "PROGRAM_x64");
  Serve(ThreeFormatsWithComponent(true));
  ASSERT_EQ(UpdPerformMirror(handle.get(), &params), UPD_OK);

  // The component waits for its licence; the user agrees to it.
  const std::string waitingFolder = dir / "work/updfiles/tempMirrorPCU";
  std::string status;
  for (const auto& [name, bytes] : FilesBelow(waitingFolder)) {
    // Keeps the path of the ".inf" file: the component's status file.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".inf") == 0) status = waitingFolder + "/" + name;
  }
  ASSERT_FALSE(status.empty()) << "nothing waits in " << waitingFolder;
  ASSERT_EQ(UpdChangeEULAStatusAsAgreed(status.c_str()), 0);
  const auto agreed = FilesBelow(waitingFolder);
  // After the agreement two files wait; every later run must leave them unchanged.
  ASSERT_EQ(agreed.size(), 2u);

  // Runs that did not read the main list know nothing of the components.
  struct Case {
    const char* what;
    const char* faults;
    uint32_t format;
    int32_t expected;
  };
  // In both cases the run reads no main list: once because it is refused, once because only dll is
  // asked for.
  const Case cases[] = {
      {"the main list answers 404", "/update.ver.signed 404\n/update.ver 404\n", UPD_FORMAT_ALL,
       UPD_ERR_MAIN_LIST_UNAVAILABLE},
      {"a dll-only run", "", UPD_FORMAT_DLL, UPD_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(control, c.faults);
    mirror.fileFormat = c.format;
    EXPECT_EQ(UpdPerformMirror(handle.get(), &params), c.expected);
    const auto waiting = FilesBelow(waitingFolder);
    EXPECT_TRUE(waiting == agreed) << "waiting: " << NamesOf(waiting);
  }

  // A fetched main list that no longer offers it ends its wait.
  test::WriteFile(control, "");
  mirror.fileFormat = UPD_FORMAT_ALL;
  // The same three formats without the component.
  Serve(ThreeFormatsWithComponent(false));
  EXPECT_EQ(UpdPerformMirror(handle.get(), &params), UPD_OK);
  EXPECT_TRUE(FilesBelow(waitingFolder).empty()) << NamesOf(FilesBelow(waitingFolder));
}

// The section names of a list text, in order.
std::vector<std::string> Sections(const std::string& text) {
  std::vector<std::string> names;
  // The first '[' may be anywhere; each later one must follow a newline, and ++start steps past
  // that newline. For "[A]\r\nx\r\n[B]" this gives "A", then "B".
  for (size_t start = text.find('['); start != std::string::npos; start = text.find("\n[", start)) {
    if (start > 0) ++start;
    const size_t end = text.find(']', start);
    names.push_back(text.substr(start + 1, end - start - 1));
    start = end;
  }
  return names;
}

TEST_F(MirrorExportTest, AChainTakesTheRecordOfEachLevelThatLinks) {
  mirror.fileFormat = UPD_FORMAT_DAT;
  // Level 1 holds two records of one type; the first is built on another
  // base, as for installations still on an older level 0.
  kit::UpdateTree tree;
  tree.main.entries = kit::EngineChain("ENGINE", "scan64", 1000, 3);
  // This record's base 990 is no level-0 build, so it cannot link to ENGINE0 at 1000.
  tree.main.entries.insert(tree.main.entries.begin() + 1, kit::ModuleEntry("ENGINE1OLD", "scan64", 1001, 1, 990));
  Serve(tree);
  ASSERT_EQ(UpdPerformMirror(handle.get(), &params), UPD_OK);
  EXPECT_TRUE(notices.empty()) << notices.front();
  const auto files = FilesBelow(mirrorFolder);
  ASSERT_TRUE(files.count("update.ver"));
  const std::string list = files.at("update.ver");
  EXPECT_EQ(Sections(list), (std::vector<std::string>{"ENGINE0", "ENGINE1", "ENGINE2", "UP_HASH"})) << list;
  // The published record is the linking one, written with CRLF line ends and base=1000.
  EXPECT_NE(list.find("[ENGINE1]\r\nplatform=x64\r\nbuild=1001\r\nversionid=0\r\ncategory=engine\r\n"
                      "type=scan64\r\nlevel=1\r\nbase=1000\r\n"),
            std::string::npos)
      << list;
  // Beside the list lie exactly the packages it names: the record that does
  // not link was not fetched.
  EXPECT_EQ(files.size(), 4u);
  for (const std::string& request : peer.Requests()) {
    EXPECT_EQ(request.find("engine1old"), std::string::npos) << request;
  }
  const std::pair<const char*, const char*> served[] = {
      {"ENGINE0", "kups/engine0.kup"}, {"ENGINE1", "kups/engine1.kup"}, {"ENGINE2", "kups/engine2.kup"}};
  for (const auto& [section, kup] : served) {
    const std::string head = std::string("[") + section + "]";
    const size_t at = list.find(head);
    ASSERT_NE(at, std::string::npos) << section;
    const size_t key = list.find("\r\nfile=", at);
    // key + 7 skips the seven characters of "\r\nfile=", so file is the rest of that line.
    const std::string file = list.substr(key + 7, list.find('\r', key + 7) - key - 7);
    ASSERT_TRUE(files.count(file)) << section << " names " << file;
    EXPECT_EQ(files.at(file), test::ReadFile(www + "/" + kup)) << section;
  }

  // A level none of whose records links ends the chain below it, as a gap
  // does: the mirror publishes level 0 alone and drops the levels it held
  // above.
  kit::UpdateTree broken;
  // The only level-1 record is built on 1090, while level 0 is now 1100.
  broken.main.entries = {kit::ModuleEntry("ENGINE0", "scan64", 1100, 0, -1),
                         kit::ModuleEntry("ENGINE1OLD", "scan64", 1101, 1, 1090)};
  Serve(broken);
  notices.clear();
  const size_t earlier = peer.Requests().size();
  EXPECT_EQ(UpdPerformMirror(handle.get(), &params), UPD_OK);
  EXPECT_TRUE(notices.empty()) << notices.front();
  const auto after = FilesBelow(mirrorFolder);
  ASSERT_TRUE(after.count("update.ver")) << NamesOf(after);
  const std::string shorter = after.at("update.ver");
  EXPECT_EQ(Sections(shorter), (std::vector<std::string>{"ENGINE0", "UP_HASH"})) << shorter;
  EXPECT_NE(shorter.find("[ENGINE0]\r\nplatform=x64\r\nbuild=1100\r\n"), std::string::npos) << shorter;
  // The list and one package: the packages of the levels held before were deleted.
  EXPECT_EQ(after.size(), 2u) << NamesOf(after);
  const std::vector<std::string> requests = peer.Requests();
  for (size_t r = earlier; r < requests.size(); ++r) {
    EXPECT_EQ(requests[r].find("engine1old"), std::string::npos) << requests[r];
  }
}

// Each case runs with the list as given and again reversed, each in a fresh mirror folder, so the
// chain cannot depend on the order of the records.
TEST_F(MirrorExportTest, TheMirrorPublishesTheChainThePlannerPicksWhateverTheOrderOfTheList) {
  mirror.fileFormat = UPD_FORMAT_DAT;
  using Entries = std::vector<kit::ListEntry>;
  // Each package served as "kups/<section>.kup".
  auto module = [](const char* section, uint32_t build, int level, int64_t base) {
    kit::ListEntry entry = kit::ModuleEntry(section, "scan64", build, level, base);
    entry.file = std::string("kups/") + section + ".kup";
    return entry;
  };
  struct Case {
    const char* what;
    Entries before;  // published by a run before, when not empty
    Entries offered;
    std::vector<std::string> chain;  // the sections the mirror's list names
  };
  // In the first case ENGINE1A and ENGINE1B both build on 1000, but ENGINE2 builds on 1005, so
  // only the chain through ENGINE1B reaches level 2.
  const Case cases[] = {
      {"two records at level 1, the second one leads further", {},
       {module("ENGINE0", 1000, 0, -1), module("ENGINE1A", 1001, 1, 1000), module("ENGINE1B", 1005, 1, 1000),
        module("ENGINE2", 1006, 2, 1005)},
       {"ENGINE0", "ENGINE1B", "ENGINE2"}},
      {"two records at level 0, the chain built on the second", {},
       {module("ENGINE0OLD", 900, 0, -1), module("ENGINE0", 1000, 0, -1), module("ENGINE1", 1001, 1, 1000)},
       {"ENGINE0", "ENGINE1"}},
      {"a level whose only record does not link", {},
       {module("ENGINE0", 1000, 0, -1), module("ENGINE1", 1001, 1, 1000), module("ENGINE2X", 1012, 2, 1010)},
       {"ENGINE0", "ENGINE1"}},
      {"level 1 holds no record built on level 0", {},
       {module("ENGINE0", 1000, 0, -1), module("ENGINE1X", 1011, 1, 1010), module("ENGINE2X", 1012, 2, 1011)},
       {"ENGINE0"}},
      // The mirror's chain reaches the build the first level-1 record does:
      // the planner's chain goes further, and the mirror follows it.
      {"a mirrored chain the planner's passes",
       {module("ENGINE0", 1000, 0, -1), module("ENGINE1A", 1001, 1, 1000)},
       {module("ENGINE0", 1000, 0, -1), module("ENGINE1A", 1001, 1, 1000), module("ENGINE1B", 1005, 1, 1000),
        module("ENGINE2", 1006, 2, 1005)},
       {"ENGINE0", "ENGINE1B", "ENGINE2"}},
      {"a mirrored chain longer than the one offered",
       {module("ENGINE0", 1000, 0, -1), module("ENGINE1", 1001, 1, 1000), module("ENGINE2", 1002, 2, 1001),
        module("ENGINE3", 1003, 3, 1002)},
       {module("ENGINE0", 1000, 0, -1), module("ENGINE1X", 1011, 1, 990), module("ENGINE1", 1001, 1, 1000),
        module("ENGINE2", 1002, 2, 1001)},
       {"ENGINE0", "ENGINE1", "ENGINE2"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reversed ? ", list reversed" : ""));
      // Gives folders "mirror1", "mirror2" and on, so no run finds what an earlier case published.
      const std::string folder = dir / ("mirror" + std::to_string(++run));
      StrCopy(mirror.mirrorFolder, sizeof mirror.mirrorFolder, folder.c_str());
      if (!c.before.empty()) {
        kit::UpdateTree tree;
        tree.main.entries = c.before;
        Serve(tree);
        // Publishes the earlier chain first, so the second run starts from it.
        ASSERT_EQ(UpdPerformMirror(handle.get(), &params), UPD_OK);
      }
      kit::UpdateTree tree;
      tree.main.entries = c.offered;
      if (reversed) std::reverse(tree.main.entries.begin(), tree.main.entries.end());
      Serve(tree);
      notices.clear();
      const size_t earlier = peer.Requests().size();
      EXPECT_EQ(UpdPerformMirror(handle.get(), &params), UPD_OK);
      EXPECT_TRUE(notices.empty()) << notices.front();

      const auto files = FilesBelow(folder);
      if (!files.count("update.ver")) {
        ADD_FAILURE() << "no list: " << NamesOf(files);
        continue;
      }
      const std::string list = files.at("update.ver");
      std::vector<std::string> expected = c.chain;
      expected.emplace_back("UP_HASH");
      EXPECT_EQ(Sections(list), expected) << list;
      // Beside the list lie exactly the packages of the chain, as served.
      EXPECT_EQ(files.size(), c.chain.size() + 1) << NamesOf(files);
      for (const std::string& section : c.chain) {
        const size_t at = list.find("[" + section + "]");
        ASSERT_NE(at, std::string::npos) << section;
        const size_t key = list.find("\r\nfile=", at);
        const std::string file = list.substr(key + 7, list.find('\r', key + 7) - key - 7);
        ASSERT_TRUE(files.count(file)) << section << " names " << file;
        EXPECT_EQ(files.at(file), test::ReadFile(www + "/kups/" + section + ".kup")) << section;
      }
      // No package off the chain was fetched.
      const std::vector<std::string> requests = peer.Requests();
      // Counts only requests made since this run began, so an earlier run's fetches are not held
      // against it.
      for (const kit::ListEntry& entry : c.offered) {
        if (std::find(c.chain.begin(), c.chain.end(), entry.section) != c.chain.end()) continue;
        for (size_t r = earlier; r < requests.size(); ++r) {
          EXPECT_EQ(requests[r].find("/kups/" + entry.section + ".kup"), std::string::npos)
              << requests[r];
        }
      }
    }
  }
}

TEST_F(MirrorExportTest, AnAbortWhileTheDllListIsFetchedIsToldAsTheAbortOnly) {
  const std::string control = dir / "faults.txt";
  test::FolderOptions options;
  options.controlFile = control;
  peer.SetDefault(test::ServeFolder(www, options));
  test::WriteFile(control, "");
  Serve(ThreeFormats(1000));
  ASSERT_EQ(UpdPerformMirror(handle.get(), &params), UPD_OK);
  const auto before = FilesBelow(mirrorFolder);

  Serve(ThreeFormats(1100));
  // "stall" holds both dll list requests open, so the abort lands while they are being fetched.
  test::WriteFile(control, "/dll/update.ver.signed stall\n/dll/update.ver stall\n");
  const size_t earlier = peer.Requests().size();
  // The host's stop button, pressed once the "dll" list is asked for.
  std::thread host([&] {
    for (int i = 0; i < 30000; ++i) {
      const std::vector<std::string> requests = peer.Requests();
      for (size_t r = earlier; r < requests.size(); ++r) {
        if (requests[r].rfind("GET /dll/update.ver", 0) == 0) {
          UpdAbortUpdate(handle.get());
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  notices.clear();
  EXPECT_EQ(UpdPerformMirror(handle.get(), &params), UPD_ERR_INTERRUPTED_BY_USER);
  host.join();
  // The abort is the only thing reported: no "dll list unavailable" notice is added to it.
  EXPECT_TRUE(notices.empty()) << notices.front();
  const std::vector<std::string> requests = peer.Requests();
  // The run stopped before reaching the dylib format.
  for (size_t r = earlier; r < requests.size(); ++r) {
    EXPECT_EQ(requests[r].find("/dylib/"), std::string::npos) << requests[r];
  }
  const auto after = FilesBelow(mirrorFolder);
  // An aborted run leaves what the mirror published before exactly as it was.
  EXPECT_TRUE(after == before) << NamesOf(after);
}

TEST_F(MirrorExportTest, FullMirrorBuildsOnATemporaryHandleAndRemovesItsWorkFolder) {
  kit::UpdateTree tree;
  tree.main.entries = kit::EngineChain("ENGINE", "scan64", 1000, 2);
  Serve(tree);
  EXPECT_EQ(UpdPerformFullMirror(&params), 0);
  EXPECT_TRUE(std::filesystem::exists(mirrorFolder + "/update.ver"));
  // The temporary handle works in "<mirror>/download", and that folder is gone after the run.
  EXPECT_FALSE(std::filesystem::exists(mirrorFolder + "/download"));
  // The caller's own handle was not used.
  EXPECT_FALSE(std::filesystem::exists(dir / "work/updfiles/lastupd.ver"));
}

TEST_F(MirrorExportTest, FullMirrorRefusals) {
  EXPECT_EQ(UpdPerformFullMirror(nullptr), UPD_ERR_NO_PARAMS);
  UPDATER_PARAMS noMirror = params;
  noMirror.mirror = nullptr;
  EXPECT_EQ(UpdPerformFullMirror(&noMirror), UPD_ERR_NO_MIRROR_RECORD);
  // Without a mirror folder the work folder would be "/download".
  mirror.mirrorFolder[0] = '\0';
  EXPECT_EQ(UpdPerformFullMirror(&params), UPD_ERR_VALUE);
  // A mirror folder whose work paths would not fit: no temporary handle.
  std::memset(mirror.mirrorFolder, 'm', sizeof mirror.mirrorFolder - 1);
  mirror.mirrorFolder[0] = '/';
  mirror.mirrorFolder[sizeof mirror.mirrorFolder - 1] = '\0';
  // Answers "not initialized" because the temporary handle could not be made.
  EXPECT_EQ(UpdPerformFullMirror(&params), UPD_ERR_NOT_INITIALIZED);
  // The mirror record's own checks come from the mirror run.
  StrCopy(mirror.mirrorFolder, sizeof mirror.mirrorFolder, mirrorFolder.c_str());
  // 4 is the format the entry checks refuse; the run answers with that refusal, and no work folder
  // is left behind.
  mirror.fileFormat = 4;
  EXPECT_EQ(UpdPerformFullMirror(&params), UPD_ERR_VALUE);
  EXPECT_FALSE(std::filesystem::exists(mirrorFolder + "/download"));
}

}  // namespace
