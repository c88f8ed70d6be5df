// The built updater.so builds a module mirror end to end, driven through its C interface as skerry drives it, from a kit update tree on a local folder server.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/hash/sha1.h"
#include "common/platform/text/strings.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "tests/support/update_kit/update_tree.h"
#include "tests/updater/engine/mirror/mirror_fixture.h"
#include "updater/engine/lists/kup_info.h"
#include "updater/interface/updater_api.h"

namespace {

using mirror_test::Snapshot;
using mirror_test::TakeSnapshot;

// SHA-1 of the empty text: the digest a mirror run without update-server
// credentials hands back for event 4.
const char kEmptyDigest[] = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";

// The loaded library and the exports the mirror road binds.
class Library {
 public:
  Library() : library_(dlopen(SKERRY_UPDATER_SO, RTLD_NOW | RTLD_LOCAL)) {
    if (library_ == nullptr) return;
    init = reinterpret_cast<PFN_UpdInitialize2>(dlsym(library_, "UpdInitialize2"));
    perform = reinterpret_cast<PFN_UpdPerformMirror>(dlsym(library_, "UpdPerformMirror"));
    uninit = reinterpret_cast<PFN_UpdUninitialize>(dlsym(library_, "UpdUninitialize"));
  }
  ~Library() {
    if (library_ != nullptr) dlclose(library_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return init != nullptr && perform != nullptr && uninit != nullptr; }

  PFN_UpdInitialize2 init = nullptr;
  PFN_UpdPerformMirror perform = nullptr;
  PFN_UpdUninitialize uninit = nullptr;

 private:
  void* library_;
};

// The host's side, answered as the program's updater driver answers it.
struct Driver {
  std::vector<int32_t> notices;  // codes of mirror event 0
  int32_t notifiedError = 0;     // the last of them that is not a notice the program only warns about

  static int32_t ReadInt32(const void* data, size_t offset) {
    int32_t value;
    std::memcpy(&value, static_cast<const unsigned char*>(data) + offset, sizeof value);
    return value;
  }

  static int32_t Callback(uint32_t event, void* data, void* userData) {
    auto* driver = static_cast<Driver*>(userData);
    if (driver == nullptr || data == nullptr) return 0;
    switch (event) {
      case UPD_MIRROR_EVENT_NOTIFY: {
        const int32_t code = ReadInt32(data, 0);
        driver->notices.push_back(code);
        // An empty mirror and a format whose list is missing upstream are
        // warnings; the result says whether the run failed.
        const bool warning = code == UPD_NOTICE_MIRROR_EMPTY || code == UPD_ERR_MAIN_LIST_UNAVAILABLE ||
                             code == UPD_ERR_DLL_LIST_UNAVAILABLE || code == UPD_ERR_DYLIB_LIST_UNAVAILABLE;
        if (!warning) driver->notifiedError = code;
        return 0;
      }
      case 1:
      case 10:
        return ReadInt32(data, 8);
      case UPD_MIRROR_EVENT_UPDATE_HASH: {
        Sha1Context context;
        Sha1Init(&context);
        Sha1Final(&context);
        std::memcpy(data, Sha1GetDigest(&context), UPD_UPDATE_HASH_SIZE);
        return 0;
      }
      case UPD_EVENT_USER_AGENT:
        std::memset(data, 0, 512);
        std::strcpy(static_cast<char*>(data), "Skerry/1.0 (test)");
        return 0;
      case UPD_EVENT_CONFIRM_SIZE:
        return 1;
      default:
        return 0;
    }
  }
};

class MirrorLibraryTest : public ::testing::Test {
 protected:
  MirrorLibraryTest() {
    std::filesystem::create_directories(www);
    test::WriteFile(logFile, "");
    test::FolderOptions options;
    options.logFile = logFile;
    peer.SetDefault(test::ServeFolder(www, options));
  }

  std::string ProductUrl() const { return "http://127.0.0.1:" + std::to_string(peer.port()) + "/"; }

  // Signed main and "dll" lists with signed Kup chains; no "dylib" list.
  static kit::UpdateTree Tree(int engineLevels = 3) {
    kit::UpdateTree tree;
    tree.main.entries = kit::EngineChain("ENGINE", "scan64", 1000, engineLevels);
    tree.main.upHash = "0123456789ABCDEF0123456789ABCDEF01234567";
    tree.dll.entries = kit::EngineChain("DLL", "scan64", 2000, 2, "dll");
    return tree;
  }

  // Writes the tree as the served upstream; the entries learn their files.
  void Serve(kit::UpdateTree* tree) {
    std::filesystem::remove_all(www);
    std::filesystem::create_directories(www);
    kit::WriteUpdateTree(kit::KitKeys::Shared(), tree, www);
  }

  // One product path as the driver runs it: records filled alike, one
  // UpdInitialize2 / UpdPerformMirror / UpdUninitialize, the settings file
  // removed afterwards.
  int32_t RunMirror() {
    test::WriteFile(logFile, "");
    driver = Driver();
    auto params = std::make_unique<UPDATER_PARAMS>();
    auto mirror = std::make_unique<UPDATER_MIRROR_PARAMS>();
    std::memset(params.get(), 0, sizeof(UPDATER_PARAMS));
    std::memset(mirror.get(), 0, sizeof(UPDATER_MIRROR_PARAMS));
    params->size = sizeof(UPDATER_PARAMS);
    params->mirror = mirror.get();
    StrCopy(mirror->mirrorFolder, sizeof mirror->mirrorFolder, mirrorFolder.c_str());

    CUpdaterContext* handle = library.init(work.c_str(), " ", nullptr, nullptr, 1);
    if (handle == nullptr) return -1;
    const std::string settingsFile = work + "/settings.cfg";
    StrCopy(params->settingsPath, sizeof params->settingsPath, ("file://" + settingsFile).c_str());
    params->callback = &Driver::Callback;
    params->userData = &driver;
    params->languageId = 1033;
    StrCopy(mirror->mirrorServer, sizeof mirror->mirrorServer, ProductUrl().c_str());
    mirror->callback = &Driver::Callback;
    mirror->userData = &driver;
    mirror->levelUpdatesOnly = 0;
    mirror->enabled = 1;
    mirror->fileFormat = UPD_FORMAT_ALL;
    mirror->options = 1;
    mirror->reservedValue = 8;
    StrCopy(params->server, sizeof params->server, "AUTOSELECT");
    StrCopy(params->failSafeServer, sizeof params->failSafeServer, ProductUrl().c_str());

    const int32_t result = library.perform(handle, params.get());
    library.uninit(handle);
    std::filesystem::remove(settingsFile);
    return result;
  }

  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream file(logFile);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  // Paths of the Kups asked for.
  std::vector<std::string> KupRequests() const {
    std::vector<std::string> paths;
    for (const std::string& line : Requests()) {
      const size_t end = line.find(' ', 4);
      const std::string path = line.substr(4, end - 4);
      if (path.size() > 4 && path.compare(path.size() - 4, 4, ".kup") == 0) paths.push_back(path);
    }
    return paths;
  }

  kit::ScopedCertifier trusted;
  test::TempDir dir;
  std::string www = dir / "www";
  std::string work = dir / "work";
  std::string mirrorFolder = dir / "mirror";
  std::string logFile = dir / "requests.log";
  test::HttpTestPeer peer;
  Library library;
  Driver driver;
};

TEST_F(MirrorLibraryTest, BuildsASignedMirrorAndARerunFetchesOnlyWhatIsNew) {
  ASSERT_TRUE(library.loaded()) << dlerror();
  kit::UpdateTree tree = Tree();
  Serve(&tree);

  ASSERT_EQ(RunMirror(), 0);
  EXPECT_EQ(driver.notifiedError, 0);
  // The tree has no "dylib" list, which the mirror never held: a warning.
  EXPECT_NE(std::find(driver.notices.begin(), driver.notices.end(), UPD_ERR_DYLIB_LIST_UNAVAILABLE),
            driver.notices.end());
  const Snapshot first = TakeSnapshot(mirrorFolder);
  ASSERT_TRUE(first.count("update.ver")) << mirror_test::Names(first);
  ASSERT_TRUE(first.count("dll/update.ver")) << mirror_test::Names(first);
  EXPECT_FALSE(first.count("dylib/update.ver"));
  int kups = 0;
  for (const auto& [name, file] : first) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".kup") != 0) continue;
    ++kups;
    EXPECT_EQ(ReadKupUpdateInfo((mirrorFolder + "/" + name).c_str(), kKupCheckOnly, nullptr, 0, false),
              0)
        << name;
  }
  EXPECT_EQ(kups, 5);  // three engine levels and two "dll" levels
  EXPECT_EQ(mirror_test::SectionText(first.at("update.ver").bytes, "UP_HASH"),
            std::string("[UP_HASH]\r\nhash=") + kEmptyDigest + "\r\n");
  EXPECT_EQ(KupRequests().size(), 5u);

  // Nothing changed upstream: only the lists are asked for, nothing moves.
  ASSERT_EQ(RunMirror(), 0);
  EXPECT_TRUE(KupRequests().empty()) << KupRequests().front();
  EXPECT_FALSE(Requests().empty());
  EXPECT_EQ(TakeSnapshot(mirrorFolder), first);

  // One level more upstream: only its Kup is asked for.
  kit::UpdateTree grown = Tree(4);
  Serve(&grown);
  ASSERT_EQ(RunMirror(), 0);
  const std::string added = "/" + *kit::FindKey(kit::FullSection(grown.main.entries[3]).keys, "file");
  EXPECT_EQ(KupRequests(), std::vector<std::string>{added});
  const Snapshot third = TakeSnapshot(mirrorFolder);
  EXPECT_NE(mirror_test::SectionText(third.at("update.ver").bytes, "ENGINE3"), "");
  EXPECT_EQ(third.size(), first.size() + 1);
}

TEST_F(MirrorLibraryTest, AForgedSignedListFailsTheRunAndLeavesTheMirrorAsItWas) {
  ASSERT_TRUE(library.loaded()) << dlerror();
  kit::UpdateTree tree = Tree();
  Serve(&tree);
  ASSERT_EQ(RunMirror(), 0);
  const Snapshot before = TakeSnapshot(mirrorFolder);

  // The signed list has a flipped byte; the unsigned one beside it is fine.
  kit::UpdateTree forged = Tree(4);
  forged.listSigning.flipContentByte = true;
  Serve(&forged);
  ASSERT_TRUE(test::Exists(www + "/update.ver"));
  EXPECT_EQ(RunMirror(), UPD_ERR_SIGNATURE);
  for (const std::string& line : Requests()) {
    EXPECT_NE(line.rfind("GET /update.ver ", 0), 0u) << line;
  }
  EXPECT_TRUE(KupRequests().empty());
  EXPECT_EQ(TakeSnapshot(mirrorFolder), before);
}

}  // namespace
