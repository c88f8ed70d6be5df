// The update run's download pass against a local update server: where packages land, cache keys of cut downloads, failures, the host's size consent and the engine notice.
#include "updater/engine/fetch/update_download.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_socket.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_keys.h"
#include "tests/support/update_kit/update_tree.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"

namespace {

// Answers HEAD in full and every GET with the head and the first `sent`
// bytes of the body, then hangs up: a download that never completes.
test::PeerScript CutEveryGet(std::string body, size_t sent) {
  // Serves requests on one connection until ReadRequest returns empty, which ends the script. HEAD
  // requests may repeat; the first GET ends the connection.
  return [body = std::move(body), sent](test::PeerConnection& connection) {
    for (;;) {
      const std::string request = connection.ReadRequest();
      if (request.empty()) return;
      const std::string answer = test::HttpAnswer(200, {}, body);
      // The answer is the head followed by the body, so the head's length is the answer's size
      // minus the body's. With a 500-byte body, `sent` = 100 sends the head and 100 body bytes.
      const size_t head = answer.size() - body.size();
      // rfind with position 0 is a prefix test. The full head, with its length header, still goes
      // out, so the size is known but the GET's body never arrives.
      if (request.rfind("HEAD ", 0) == 0) {
        if (!connection.Send(answer.substr(0, head))) return;
        continue;
      }
      // Sends the head and only `sent` body bytes, then aborts instead of closing, so the transfer
      // is cut mid-body.
      connection.Send(answer.substr(0, head + sent));
      connection.Abort();
      return;
    }
  };
}

// True when `path` is `folder` followed by a name made from "kalv%08X.kup".
bool IsFreshName(const std::string& path, const std::string& folder) {
  // 16 is the name's fixed length: 4 for "kalv", 8 hex digits and 4 for ".kup". The folder must be
  // the exact prefix.
  if (path.size() != folder.size() + 16 || path.compare(0, folder.size(), folder) != 0) {
    return false;
  }
  const std::string name = path.substr(folder.size());
  if (name.compare(0, 4, "kalv") != 0 || name.compare(12, 4, ".kup") != 0) return false;
  // Only upper-case hex digits match, as %08X writes them. A lower-case name or one with another
  // character is not fresh.
  return name.substr(4, 8).find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

class DownloadPassTest : public ::testing::Test {
 protected:
  DownloadPassTest() {
    // updFiles ends with a slash, so file names and "reverse/" are appended to it directly.
    site = dir / "site";
    updFiles = dir / "work/updfiles/";
    control = dir / "control.txt";
    requestLog = dir / "requests.log";
    // The control file starts empty, so every path is served. A test writes a "<path> 404" line
    // into it to make the folder server fail that file.
    test::WriteFile(control, "");

    tree.main.entries = {
        kit::ModuleEntry("ENGINE0", "scanner64", 1000, 0, -1),
        kit::ModuleEntry("ENGINE1", "scanner64", 1001, 1, 1000),
        kit::ChannelEntry(kit::Channel::kReverse, "SCANNER", "scanner64", 1010, -1),
        kit::ComponentEntry("TOOL", "1", "1.0.0.1", "Tool"),
    };
    // The pico entry is served as pico/7/1.pic, the URL built by hand in
    // EngineNoticeFollowsOnlyEnginePackages.
    tree.pico = {{7, 1, "pico bytes"}};
    kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree, site);

    test::FolderOptions options;
    options.controlFile = control;
    options.logFile = requestLog;
    // Requests without a script of their own go to the folder server, which logs each one to
    // requestLog. The refusal test uses that log to prove nothing was fetched.
    peer.SetDefault(test::ServeFolder(site, options));
    baseUrl = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";

    // The size field is set before Attach so the fake host sees a complete parameter block.
    params.size = sizeof params;
    host.Attach(&params);
    manager.Initialize((dir / "work/cache").c_str());
    // A no-op sleeper removes any waiting between TCP retries, so cut or failed downloads do not
    // slow the tests.
    manager.TcpProtocol()->SetSleeper([](int32_t) {});
    handle.params = &params;
    handle.lists = &lists;
    handle.downloadManager = &manager;
    StrCopy(handle.updFilesFolder(), kUpdaterPathSize, updFiles.c_str());
    StrCopy(handle.lastUpdVerPath, kUpdaterPathSize, (updFiles + "lastupd.ver").c_str());
    StrCopy(handle.verFileBaseUrl(), kUpdaterPathSize, baseUrl.c_str());
  }
  // Uninitialize runs before the members are destroyed. The global socket abort flag is cleared so
  // a flag raised in one test cannot end the next test's connections.
  ~DownloadPassTest() override {
    manager.Uninitialize();
    OsSocketAbortFlag.exchange(0);
  }

  // The wanted record of a section of the tree's list, its file made a URL.
  _COMPONENT_INFO Wanted(const std::string& section) {
    // A section missing from update.ver fails the test but still returns the zeroed record with
    // the flags set below.
    _COMPONENT_INFO record{};
    EXPECT_TRUE(ReadComponentInfo((site + "/update.ver").c_str(), section.c_str(), &record, 0))
        << section;
    record.flags |= kInfoWanted;
    // Replaces the list's file name with an absolute URL on the local peer, so the download pass
    // fetches it from there.
    std::snprintf(record.file, sizeof record.file, "%s%s", baseUrl.c_str(),
                  kit::FindKey(FullKeys(section), "file")->c_str());
    record.flags |= kInfoResolved;
    return record;
  }

  // Looks the section up in the tree's own entries, not in the written list. An unknown section is
  // reported as a failure and yields no keys.
  kit::KeyValues FullKeys(const std::string& section) {
    for (const kit::ListEntry& entry : tree.main.entries) {
      if (entry.section == section) return kit::FullSection(entry).keys;
    }
    ADD_FAILURE() << section;
    return {};
  }

  // A local record of the update-files folder with a file on disk.
  _COMPONENT_INFO Local(const std::string& name, uint32_t category, const char* type, int32_t level,
                        uint32_t channel) {
    // Only the fields the supersede step looks at are filled: category, platform 1, level, channel
    // and type. The file really exists, so its removal can be checked on disk.
    _COMPONENT_INFO record{};
    record.category = category;
    record.platform = 1;
    record.level = level;
    record.channel = channel;
    StrCopy(record.type, sizeof record.type, type);
    const std::string path = updFiles + name;
    test::WriteFileMakingFolders(path, "old package");
    StrCopy(record.file, sizeof record.file, path.c_str());
    return record;
  }

  std::string Served(const std::string& section) {
    // The bytes the server holds for a section, for comparison with what landed locally.
    return test::ReadFile(site + "/" + *kit::FindKey(FullKeys(section), "file"));
  }

  // dir is declared first, so it is built before the constructor body uses it and destroyed last,
  // after the peer and the manager have stopped using its folders.
  test::TempDir dir;
  std::string site;
  std::string updFiles;
  std::string control;
  std::string requestLog;
  kit::UpdateTree tree;
  test::HttpTestPeer peer;
  std::string baseUrl;
  test::FakeHost host;
  UPDATER_PARAMS params{};
  CUpdateListSet lists;
  CDownloadManager manager;
  CUpdaterContext handle;
};

TEST_F(DownloadPassTest, PackagesLandUnderFreshNamesAndSupersedeTheirSlot) {
  lists.updateList.Add(Wanted("ENGINE0"));
  lists.reverseList.Add(Wanted("REVERSE_SCANNER"));
  // Local copies: one of the engine's slot (level 0), one of another level.
  lists.localList.Add(Local("kalvAAAAAAAA.kup", kCategoryEngine, "scanner64", 0, kChannelNone));
  lists.localList.Add(Local("kalvBBBBBBBB.kup", kCategoryEngine, "scanner64", 1, kChannelNone));

  // Zero is the pass's full-success result. Every later check assumes both packages were fetched.
  ASSERT_EQ(DownloadUpdateFiles(&handle), 0);

  const _COMPONENT_INFO& engine = lists.updateList[0];
  const _COMPONENT_INFO& reverse = lists.reverseList[0];
  EXPECT_TRUE(IsFreshName(engine.file, updFiles)) << engine.file;
  EXPECT_TRUE(IsFreshName(reverse.file, updFiles + "reverse/")) << reverse.file;
  for (const _COMPONENT_INFO* r : {&engine, &reverse}) {
    // Each fetched record is marked local and carries no failure bit.
    EXPECT_EQ(r->flags & (kInfoLocal | kInfoDownloadFailed), kInfoLocal);
  }
  EXPECT_EQ(test::ReadFile(engine.file), Served("ENGINE0"));
  EXPECT_EQ(test::ReadFile(reverse.file), Served("REVERSE_SCANNER"));
  EXPECT_EQ(handle.resultFlags & 0x4, 0x4u);

  // Only the local copy in the engine's own slot (same type, level 0) is deleted and flagged
  // removed. The level-1 copy and its record are untouched.
  EXPECT_FALSE(test::Exists(updFiles + "kalvAAAAAAAA.kup"));
  EXPECT_NE(lists.localList[0].flags & kInfoRemoved, 0u);
  EXPECT_TRUE(test::Exists(updFiles + "kalvBBBBBBBB.kup"));
  EXPECT_EQ(lists.localList[1].flags & kInfoRemoved, 0u);
}

TEST_F(DownloadPassTest, ACutReverseDownloadStaysInTheCacheIndexUnderItsKey) {
  test::HttpTestPeer cutter;
  const std::string body = Served("REVERSE_SCANNER");
  // A second peer answers HEAD in full but cuts every GET after 100 body bytes, so the reverse
  // package can never complete.
  cutter.SetDefault(CutEveryGet(body, 100));
  _COMPONENT_INFO record = Wanted("REVERSE_SCANNER");
  // The cache key checked below is built from this record's fields, so the test first pins that
  // its base is -1.
  ASSERT_EQ(record.base, -1);
  std::snprintf(record.file, sizeof record.file, "http://127.0.0.1:%u/reverse.kup", cutter.port());
  lists.reverseList.Add(record);

  // A cut download fails the pass, flags the record as failed and leaves no file at its path.
  EXPECT_NE(DownloadUpdateFiles(&handle), 0);
  EXPECT_EQ(lists.reverseList[0].flags & kInfoDownloadFailed, kInfoDownloadFailed);
  EXPECT_FALSE(test::Exists(lists.reverseList[0].file));

  CIniFile index;
  ASSERT_TRUE(index.Load((dir / "work/cache/index.ini").c_str()));
  // The partial download is not dropped: the cache index keeps exactly one section, under the key
  // made from the reverse record.
  ASSERT_NE(index.FindSection("reverse-3-scanner64-1-0-4294967295-1010"), nullptr);
  EXPECT_EQ(index.SectionCount(), 1u);
}

TEST_F(DownloadPassTest, AFailedDownloadEndsThePassAndKeepsEarlierFiles) {
  lists.updateList.Add(Wanted("ENGINE0"));
  lists.updateList.Add(Wanted("ENGINE1"));
  lists.reverseList.Add(Wanted("REVERSE_SCANNER"));
  // The control line makes the server answer 404 for ENGINE1's file only.
  test::WriteFile(control, "/" + *kit::FindKey(FullKeys("ENGINE1"), "file") + " 404\n");

  // The pass returns this exact nonzero code when a download fails.
  EXPECT_EQ(DownloadUpdateFiles(&handle), 0x2103);

  const _COMPONENT_INFO& first = lists.updateList[0];
  const _COMPONENT_INFO& second = lists.updateList[1];
  // The first package stays downloaded and unflagged. The failed one is marked both local and
  // failed, yet no file exists for it.
  EXPECT_EQ(first.flags & (kInfoLocal | kInfoDownloadFailed), kInfoLocal);
  EXPECT_EQ(test::ReadFile(first.file), Served("ENGINE0"));
  EXPECT_EQ(second.flags & (kInfoLocal | kInfoDownloadFailed), kInfoLocal | kInfoDownloadFailed);
  EXPECT_FALSE(test::Exists(second.file));
  // The later list is not attempted.
  EXPECT_EQ(lists.reverseList[0].flags & kInfoLocal, 0u);
  // No engine notice is sent after a failed pass, even though an engine package did land.
  EXPECT_TRUE(host.modulesUpdated.empty());
}

TEST_F(DownloadPassTest, TheHostWeighsTheWholeTotalAndARefusalFetchesNothing) {
  // 4.5 GB: its low 32 bits (about 205 MB) would pass a 1 GiB threshold.
  for (const char* section : {"ENGINE0", "ENGINE1", "REVERSE_SCANNER"}) {
    _COMPONENT_INFO record = Wanted(section);
    // Three records of 1,500,000,000 bytes each total 4,500,000,000. That exceeds 32 bits, whose
    // low part would be 205,032,704.
    record.size = 1500000000;
    (record.channel == kChannelReverse ? static_cast<CListBase&>(lists.reverseList)
                                       : lists.updateList)
        .Add(record);
  }
  lists.localList.Add(Local("kalvCCCCCCCC.kup", kCategoryEngine, "scanner64", 0, kChannelNone));
  // Even when the host refuses, this record's file is gone afterwards, as checked at the end.
  lists.localList[0].flags |= kInfoRemoved;  // superseded by the preparation
  params.confirmDownloadSize = 1;
  // The threshold is in KiB: 1024 * 1024 KiB is 1 GiB. The fake host answers 0, a refusal.
  params.confirmThresholdKB = 1024 * 1024;
  host.confirmAnswer = 0;

  EXPECT_EQ(DownloadUpdateFiles(&handle), 0x2107);

  ASSERT_EQ(host.confirms.size(), 1u);
  // The host is asked once, with the total clamped to the 32-bit maximum.
  EXPECT_EQ(host.confirms[0].totalBytes, 0xFFFFFFFFu);  // saturated, never wrapped
  // Neither the peer's request list nor the folder server's log shows any request, so a refusal
  // happens before any HEAD or GET.
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_EQ(test::ReadFile(requestLog), "");
  // No wanted record of the update list is marked local.
  for (int64_t i = 0; i < lists.updateList.GetCount(); ++i) {
    EXPECT_EQ(lists.updateList[i].flags & kInfoLocal, 0u);
  }
  EXPECT_FALSE(test::Exists(updFiles + "kalvCCCCCCCC.kup"));
  EXPECT_TRUE(host.modulesUpdated.empty());
}

TEST_F(DownloadPassTest, EngineNoticeFollowsOnlyEnginePackages) {
  const struct {
    const char* what;
    std::vector<std::string> sections;  // "PICO" stands for a pico package
    bool notice;
  } cases[] = {
      {"an engine package", {"ENGINE0", "TOOL_1"}, true},
      {"a component only", {"TOOL_1"}, false},
      {"a pico package only", {"PICO"}, false},
      {"nothing wanted", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is shared by all cases, so the lists and the host's records are cleared before
    // each one.
    lists.Clear();
    host.modulesUpdated.clear();
    host.confirms.clear();
    for (const std::string& section : c.sections) {
      if (section == "PICO") {
        // The pico record is built by hand: category pico, wanted, with a direct URL and no
        // resolved flag.
        _COMPONENT_INFO pico{};
        pico.category = kCategoryPico;
        pico.flags = kInfoWanted;
        std::snprintf(pico.file, sizeof pico.file, "%spico/7/1.pic", baseUrl.c_str());
        lists.updateList.Add(pico);
      } else {
        lists.updateList.Add(Wanted(section));
      }
    }
    ASSERT_EQ(DownloadUpdateFiles(&handle), 0);
    if (c.notice) {
      // The notice is sent exactly once and carries the base URL of the version file.
      EXPECT_EQ(host.modulesUpdated, std::vector<std::string>{baseUrl});
    } else {
      EXPECT_TRUE(host.modulesUpdated.empty());
    }
    // Nothing here passes the threshold of 0 KiB with confirmation off.
    EXPECT_TRUE(host.confirms.empty());
  }
}

}  // namespace
