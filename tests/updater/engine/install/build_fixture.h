// Shared set-up of the module-building and installation tests: a handle over a test folder with the fake host, toy-module Kups signed by the kit, update-list records, folder snapshots and the leftover checks.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/updater/engine/lists/kup_test_util.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/updater_context.h"

namespace buildtest {

namespace fs = std::filesystem;

// Every file below `folder` (recursively): relative name -> bytes. Folders
// count only through their files, so an empty staging folder left behind
// does not tell two snapshots apart.
inline std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), folder).string();
    if (!it->is_directory()) entries[name] = test::ReadFile(it->path().string());
  }
  return entries;
}

// Names directly in `folder` that begin with `prefix`.
inline std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Records the names of the files created in one folder, so that the info
// files of the Kup reader can be found again after they were deleted.
class CreatedFiles {
 public:
  explicit CreatedFiles(const std::string& folder) : folder_(folder) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) (void)inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
  }
  ~CreatedFiles() {
    if (fd_ >= 0) close(fd_);
  }
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Full paths of the files created so far whose names begin with `prefix`.
  std::vector<std::string> Take(const std::string& prefix) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) seen_.insert(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    std::vector<std::string> paths;
    for (const std::string& name : seen_) {
      if (name.rfind(prefix, 0) == 0) paths.push_back(folder_ + "/" + name);
    }
    return paths;
  }

 private:
  std::string folder_;
  int fd_ = -1;
  std::set<std::string> seen_;
};

// A handle over a test folder: "modules/", "updfiles/", "kups/" (the
// downloaded packages) and "work/" (a work folder for the building calls),
// the fake host with the handle's abort flag, the list set and installed
// state, and the kit's trust with TMPDIR in a folder of its own.
struct BuildFixture {
  kuptest::KitTrust trust;
  test::TempDir root;
  test::FakeHost host;
  UPDATER_PARAMS params{};
  CUpdateListSet lists;
  CInstalledState state;
  CUpdaterContext handle;
  std::string modules = root / "modules/";
  std::string updfiles = root / "updfiles/";
  std::string kups = root / "kups/";
  std::string work = root / "work";
  CreatedFiles created{trust.temp().path()};

  BuildFixture() {
    host.Attach(&params);
    host.abortFlag = &handle.abortFlag;
    handle.params = &params;
    handle.lists = &lists;
    handle.installedState = &state;
    StrCopy(handle.modulesFolder(), kUpdaterPathSize, modules.c_str());
    StrCopy(handle.updFilesFolder(), kUpdaterPathSize, updfiles.c_str());
    fs::create_directories(modules);
    fs::create_directories(updfiles);
    fs::create_directories(work);
  }
  ~BuildFixture() {
    lists.Clear();
    state.Clear();
  }

  // Writes the signed Kup of a module entry into "kups/" and returns its
  // update-list record (wanted for installation, platform x64). Level 0
  // carries a toy module of `build`, the other levels a toy increment from
  // `base`. An empty `fileName` leaves "filename" out of the Kup.
  _COMPONENT_INFO Kup(const std::string& section, const std::string& type, uint32_t build, int level,
                      int64_t base, const std::string& fileName, const kit::SignOptions& signing = {}) {
    kit::ListEntry entry = kit::ModuleEntry(section, type, build, level, base);
    if (!fileName.empty()) kit::SetKey(&entry.keys, "filename", fileName);
    entry.payload = level == 0 || base < 0 ? ToyBase(type, build) : test::ToyIncrement(static_cast<uint32_t>(base), build, Body(section));
    entry.signing = signing;
    const std::string path = kups + section + ".kup";
    (void)kuptest::WriteKup(path, entry);
    return Record(section, type, build, level, base, path);
  }

  // A record without a Kup behind it (its file does not exist).
  _COMPONENT_INFO Record(const std::string& section, const std::string& type, int64_t build, int level,
                         int64_t base, const std::string& file) const {
    _COMPONENT_INFO record{};
    record.flags = kInfoWanted | kInfoInstall;
    StrCopy(record.name, sizeof record.name, section.c_str());
    StrCopy(record.type, sizeof record.type, type.c_str());
    record.category = kCategoryEngine;
    record.platform = 1;
    record.build = build;
    record.level = level;
    record.base = static_cast<int32_t>(base);
    StrCopy(record.file, sizeof record.file, file.c_str());
    return record;
  }

  // A chain of levels 0..levels-1 of `type` from `firstBuild`, added to the
  // update list; the file name only in level 0's Kup.
  void Chain(const std::string& prefix, const std::string& type, uint32_t firstBuild, int levels,
             const std::string& fileName) {
    for (int level = 0; level < levels; ++level) {
      const uint32_t build = firstBuild + static_cast<uint32_t>(level);
      lists.updateList.Add(Kup(prefix + std::to_string(level), type, build, level,
                               level == 0 ? -1 : build - 1, level == 0 ? fileName : ""));
    }
  }

  // A pending installed record of `type` (platform x64).
  void Pending(const std::string& type, uint32_t flags = 0, uint32_t continuousIndex = 0) {
    _INSTALLED_COMPONENT_INFO record{};
    StrCopy(record.type, sizeof record.type, type.c_str());
    record.flags = flags;
    record.category = kCategoryEngine;
    record.platform = 1;
    record.continuousIndex = continuousIndex;
    state.installed.Add(record);
  }

  // An installed toy module in the modules folder, with its record in baseKups.
  void Installed(const std::string& file, const std::string& type, uint32_t build) {
    test::WriteFile(modules + file, ToyBase(type, build));
    _COMPONENT_INFO record = Record(type, type, build, 0, -1, modules + file);
    record.flags = kInfoInstalledModule;
    state.baseKups.Add(record);
  }

  static std::string Body(const std::string& tag) { return "<" + tag + ">"; }
  static std::string ToyBase(const std::string& type, uint32_t build) {
    return test::ToyModule(7, 1, type, std::to_string(build), build, Body(type + std::to_string(build)));
  }
  // The toy module that building `type` from `from` up to `to` gives, the
  // increments named by their sections prefix + level.
  static std::string ToyBuilt(const std::string& type, uint32_t baseBuild, const std::string& prefix,
                              int fromLevel, int toLevel) {
    std::string body = Body(type + std::to_string(baseBuild));
    for (int level = fromLevel; level <= toLevel; ++level) body += Body(prefix + std::to_string(level));
    const uint32_t to = baseBuild + static_cast<uint32_t>(toLevel - fromLevel + 1);
    return test::ToyModule(7, 1, type, std::to_string(to), to, body);
  }

  // Nothing temporary is left: no "temp*" folder in the modules folder, no
  // "KUP.*" file in the work folder or TMPDIR, no "QSFX.*" info file in
  // TMPDIR, and no INI-cache entry for any info file that was made (a file
  // written anew under an old info file's name reads with its own values).
  void ExpectNoLeftovers() {
    EXPECT_TRUE(NamesStartingWith(modules, "temp").empty());
    EXPECT_TRUE(NamesStartingWith(work, "KUP").empty());
    EXPECT_TRUE(NamesStartingWith(trust.temp().path(), "KUP").empty());
    EXPECT_TRUE(NamesStartingWith(trust.temp().path(), "QSFX").empty());
    ASSERT_TRUE(created.ok());
    for (const std::string& info : created.Take("QSFX")) {
      test::WriteFile(info, "[update_info]\r\nbuild=424242\r\n");
      EXPECT_EQ(IniProfileGetInt("update_info", "build", -1, info.c_str()), 424242) << info;
      IniCacheDrop(info.c_str());
      fs::remove(info);
    }
  }
};

}  // namespace buildtest
