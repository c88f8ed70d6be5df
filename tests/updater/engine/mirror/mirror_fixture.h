// Shared set-up of the mirror tests: the served handle, a mirror folder and a host that records the mirror events.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/platform/os/os_process.h"
#include "common/platform/os/os_socket.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/fixtures/served_handle_fixture.h"
#include "tests/support/update_kit/update_tree.h"
#include "updater/engine/mirror/mirror.h"
#include "updater/engine/mirror/mirror_run.h"
#include "updater/engine/prepare/installed_state.h"

namespace mirror_test {

// One file of a folder snapshot: its bytes and access bits.
struct FileState {
  std::string bytes;
  uint32_t mode = 0;
  bool operator==(const FileState&) const = default;
};
// Relative path -> state of every regular file below a folder.
using Snapshot = std::map<std::string, FileState>;

inline Snapshot TakeSnapshot(const std::string& folder) {
  Snapshot files;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = std::filesystem::relative(entry.path(), folder).string();
    const auto perms = static_cast<uint32_t>(entry.status().permissions()) & 07777u;
    files[relative] = {test::ReadFile(entry.path().string()), perms};
  }
  return files;
}

// The names of a snapshot's files, for messages.
inline std::string Names(const Snapshot& files) {
  std::string text;
  for (const auto& [name, state] : files) text += name + " ";
  return text;
}

// True for a fresh mirror name "kalv" + 8 upper-case hexadecimal digits + suffix.
inline bool IsFreshName(const std::string& name, const std::string& suffix) {
  if (name.size() != 12 + suffix.size() || name.compare(0, 4, "kalv") != 0) return false;
  if (name.compare(12, std::string::npos, suffix) != 0) return false;
  return name.substr(4, 8).find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The text of section `name` of an INI text: its header line up to the next
// header (or the end); empty when there is none.
inline std::string SectionText(const std::string& text, const std::string& name) {
  const std::string header = "[" + name + "]\r\n";
  size_t start = text.find(header);
  if (start == std::string::npos) return "";
  size_t end = text.find("\r\n[", start + header.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end + 2 - start);
}

// A tree with what a mirror holds: an engine chain of levels 0..2, a
// continuous and a reverse section, a component whose display name needs
// percent-encoding, and a "dll" chain; the "dylib" list only when asked.
inline kit::UpdateTree MirrorTree(bool dylib = false) {
  kit::UpdateTree tree;
  tree.main.entries = kit::EngineChain("ENGINE", "scan64", 1000, 3);
  tree.main.entries.push_back(kit::ChannelEntry(kit::Channel::kContinuous, "HEUR", "heur64", 501, 500));
  tree.main.entries.push_back(kit::ChannelEntry(kit::Channel::kReverse, "ENGINE", "scan64", 999, 1002));
  tree.main.entries.push_back(kit::ComponentEntry("PROGRAM", "x64", "1.2.3.4", "50%"));
  tree.main.upHash = "0123456789ABCDEF0123456789ABCDEF01234567";
  tree.dll.entries = kit::EngineChain("DLL", "scan64", 2000, 2, "dll");
  if (dylib) tree.dylib.entries = kit::EngineChain("DYLIB", "scan64", 3000, 2, "dylib");
  return tree;
}

class MirrorTest : public test::ServedHandleTest {
 protected:
  MirrorTest() {
    mirrorFolder = dir / "mirror";
    test::WriteFile(logFile, "");
    params.callback = &MirrorTest::HostCallback;
    params.userData = this;
    params.mirror = &mirror;
    mirror.enabled = 1;
    mirror.callback = &MirrorTest::MirrorCallback;
    mirror.userData = this;
    Set(mirror.mirrorFolder, mirrorFolder);
    Set(mirror.components, "PROGRAM_x64");
    handle.installedState = &installed;
    handle.mirror = &builder;
  }

  ~MirrorTest() override { OsSocketAbortFlag.exchange(0); }

  // Writes the tree as the served upstream, replacing what was served.
  void Serve(kit::UpdateTree tree) {
    std::error_code ec;
    std::filesystem::remove_all(www, ec);
    std::filesystem::create_directories(www);
    kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree, www);
    served = tree;
  }

  // The served file of a section of the main list (relative to www).
  std::string ServedFile(const std::string& section) const {
    for (const kit::UpdateList* list : {&served.main, &served.dll, &served.dylib}) {
      for (const kit::ListEntry& entry : list->entries) {
        if (entry.section != section) continue;
        if (list == &served.main) return "/" + entry.file;
        return std::string(list == &served.dll ? "/dll/" : "/dylib/") + entry.file;
      }
    }
    ADD_FAILURE() << section;
    return "";
  }

  // Fetches and prepares the upstream lists the file format asks for, as a
  // mirror run does before it builds. 0 when there is something to mirror.
  int32_t Prepare() {
    IniCacheClear();
    handle.resultFlags = 0;
    handle.abortFlag = 0;
    const uint32_t format = mirror.fileFormat;
    int32_t result = UPD_OK;
    int64_t count = 0;
    struct Kind {
      uint32_t format;
      UpdaterPathSlot slot;
      uint32_t kind;
      int32_t (CVerFileState::*fetch)(CUpdaterContext*, bool, int);
    };
    const Kind kinds[] = {{UPD_FORMAT_DAT, kSlotUpdVer, 3, &CVerFileState::DownloadMirrorUpdateVer},
                          {UPD_FORMAT_DLL, kSlotUpdDllVer, 4, &CVerFileState::DownloadMirrorUpdateVerDll},
                          {UPD_FORMAT_DYLIB, kSlotUpdDylibVer, 5, &CVerFileState::DownloadMirrorUpdateVerDylib}};
    for (const Kind& kind : kinds) {
      if (format != UPD_FORMAT_ALL && format != kind.format) continue;
      const int32_t fetched = (state.*kind.fetch)(&handle, false, 3);
      if (fetched == UPD_OK) {
        const int64_t read = installed.PrepareMirrorLists(&handle, handle.Path(kind.slot), kind.kind);
        if (read != 0) count = read;
      } else if (fetched != 0x1011 && fetched != 0x2103 && result == UPD_OK) {
        result = fetched;
      }
    }
    if (result == UPD_OK && count == 0) result = UPD_ERR_UPDATE_INFO_EMPTY;
    return result;
  }

  // The build after Prepare, then the clean-up of a run.
  int32_t Build() {
    const int32_t result = BuildMirror(&handle);
    EndRun();
    return result;
  }

  void EndRun() {
    lists.Clear();
    state.Reset();
    installed.Clear();
    builder.ClearList();
    IniCacheClear();
  }

  // A whole mirror run: events and the request log start empty.
  int32_t Run() {
    ClearRecords();
    const int32_t prepared = Prepare();
    if (prepared != UPD_OK) {
      EndRun();
      return prepared;
    }
    return Build();
  }

  void ClearRecords() {
    notices.clear();
    mirrorEvents.clear();
    componentNames.clear();
    host.events.clear();
    test::WriteFile(logFile, "");
  }

  // Paths of the Kups requested with GET, in order.
  std::vector<std::string> KupRequests() const {
    std::vector<std::string> paths;
    for (const std::string& line : Log()) {
      if (line.rfind("GET ", 0) != 0) continue;
      const size_t end = line.find(' ', 4);
      const std::string path = line.substr(4, end - 4);
      if (path.size() > 4 && path.compare(path.size() - 4, 4, ".kup") == 0) paths.push_back(path);
    }
    return paths;
  }

  Snapshot MirrorFiles() const { return TakeSnapshot(mirrorFolder); }
  std::string MirrorList(const std::string& sub = "") const {
    return test::ReadFile(mirrorFolder + "/" + sub + "update.ver");
  }
  // Names of the files below "tempMirror" and "tempMirrorPCU".
  Snapshot Waiting(const std::string& folder = "tempMirror") const { return TakeSnapshot(updFiles + folder); }

  static int32_t HostCallback(uint32_t event, void* data, void* userData) {
    auto* self = static_cast<MirrorTest*>(userData);
    // Files are placed while the operation is "updating" (3); the downloads
    // before report progress with the same event.
    if (event == UPD_EVENT_PROGRESS_TEXT && self->abortOnPlace && !self->host.operations.empty() &&
        self->host.operations.back() == UPD_OPERATION_UPDATING) {
      self->handle.abortFlag = 1;
    }
    return test::FakeHost::Callback(event, data, &self->host);
  }

  static int32_t MirrorCallback(uint32_t event, void* data, void* userData) {
    auto* self = static_cast<MirrorTest*>(userData);
    self->mirrorEvents.push_back(event);
    switch (event) {
      case UPD_MIRROR_EVENT_NOTIFY:
        self->notices.push_back(*static_cast<int32_t*>(data));
        return 0;
      case UPD_MIRROR_EVENT_COMPONENT:
        self->componentNames.emplace_back(static_cast<MirrorComponentRecord*>(data)->displayName);
        return 0;
      case UPD_MIRROR_EVENT_UPDATE_HASH:
        if (!self->answerHash) return 1;
        for (int i = 0; i < UPD_UPDATE_HASH_SIZE; ++i) static_cast<unsigned char*>(data)[i] = 0xA0 + i;
        return 0;
      default:
        return 0;
    }
  }

  // The digest MirrorCallback hands out, as the list carries it.
  static std::string HashText() {
    std::string text;
    char hex[3];
    for (int i = 0; i < UPD_UPDATE_HASH_SIZE; ++i) {
      std::snprintf(hex, sizeof hex, "%02X", 0xA0 + i);
      text += hex;
    }
    return text;
  }

  std::string mirrorFolder;
  kit::UpdateTree served;
  UPDATER_MIRROR_PARAMS mirror{};
  CInstalledState installed;
  CMirror builder;
  test::FakeHost host;

  bool answerHash = true;
  bool abortOnPlace = false;
  std::vector<uint32_t> mirrorEvents;
  std::vector<int32_t> notices;  // codes of mirror event 0
  std::vector<std::string> componentNames;
};

}  // namespace mirror_test
