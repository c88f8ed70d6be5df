// The whole-program offline repository fixture: a kit repository served on 127.0.0.1, runs of the program against it, and what landed.
#pragma once

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "skerry/repository/metadata/maker_values.h"
#include "tests/support/peers/http_test_server_process.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/immutable_file.h"
#include "tests/support/fixtures/run_program.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/repository_tree.h"
#include "tests/support/update_kit/update_tree.h"

namespace offline_e2e {

namespace fs = std::filesystem;
using Fault = kit::RepositoryFault;
using Paths = kit::StandardRepositoryPaths;

using Tree = test::FileTree;
using test::NamesIn;
using test::ScopedTmpfs;
using test::TreeOf;

// A tree without the entries a live run keeps at the top of the output
// folder (its lock file and staging folder).
inline Tree WithoutRunEntries(Tree tree) {
  std::erase_if(tree, [](const auto& entry) {
    return entry.first == ".skerry-lock" || entry.first.rfind(".skerry-staging-", 0) == 0;
  });
  return tree;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool HasLine(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = Lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// True when one line of text holds every part.
inline bool HasLineWith(const std::string& text, const std::vector<std::string>& parts) {
  for (const std::string& line : Lines(text)) {
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& part) { return line.find(part) != std::string::npos; }))
      return true;
  }
  return false;
}


// The modification time (in nanoseconds) of every entry below `folder`,
// links not followed, by path relative to it; the run's lock file left out.
inline std::map<std::string, int64_t> ModificationTimesOf(const std::string& folder) {
  std::map<std::string, int64_t> times;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    struct stat info {};
    if (name == ".skerry-lock" || ::lstat(entry.path().c_str(), &info) != 0) continue;
    times[name] = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  }
  return times;
}

// The names on which two trees differ (missing, extra, other bytes), one per
// line; empty when they are equal. Shorter to read than the bytes.
inline std::string DifferentFiles(const Tree& expected, const Tree& actual) {
  std::string text;
  for (const auto& [name, bytes] : expected) {
    const auto found = actual.find(name);
    if (found == actual.end())
      text += name + ": missing\n";
    else if (found->second != bytes)
      text += name + ": other bytes\n";
  }
  for (const auto& [name, bytes] : actual)
    if (expected.count(name) == 0) text += name + ": not expected\n";
  return text;
}

// The bytes the files and folders below `folder` (itself included) take on
// their disks, as du counts them: links not followed, each file once.
inline uint64_t DiskUse(const std::string& folder) {
  std::set<std::pair<dev_t, ino_t>> seen;
  uint64_t bytes = 0;
  const auto count = [&](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && seen.emplace(info.st_dev, info.st_ino).second)
      bytes += static_cast<uint64_t>(info.st_blocks) * 512;
  };
  count(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) count(entry.path());
  return bytes;
}

// The staging folders at the top of the output, by full path.
inline std::set<std::string> StagingFoldersIn(const std::string& output) {
  std::set<std::string> found;
  for (const std::string& name : NamesIn(output))
    if (name.rfind(".skerry-staging-", 0) == 0) found.insert(output + "/" + name);
  return found;
}

// Every regular file below `folder` with its bytes, folder links followed
// and named as reached: what a client of the served output reads.
inline Tree TreeThroughLinks(const std::string& folder) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::follow_directory_symlink))
    if (entry.is_regular_file()) tree[entry.path().lexically_relative(folder).string()] = test::ReadFile(entry.path());
  return tree;
}

// Moves the output's `com` to `folder` and leaves a folder link to it in its
// place, as an administrator moves the big part of a tree to another disk.
inline void MoveComBehindALink(const std::string& out, const std::string& folder) {
  fs::copy(out + "/com", folder, fs::copy_options::recursive);
  fs::remove_all(out + "/com");
  fs::create_directory_symlink(folder, out + "/com");
}

// Sets the output's `com` up so that one step can turn it to `older` (a
// copy of it as it was): moved to `current` behind a folder link
// (`relink`), or copied onto a disk mounted over a copy of `older`, which
// `disk` then holds (not mounted where the test may not mount).
inline void ComThatCanTurnToAnOlderCopy(const std::string& out, bool relink, const std::string& older,
                                        const std::string& current, std::optional<test::ScopedTmpfs>& disk) {
  if (relink) {
    MoveComBehindALink(out, current);
    return;
  }
  fs::rename(out + "/com", current);
  fs::copy(older, out + "/com", fs::copy_options::recursive);
  disk.emplace(out + "/com", "16m");
  if (disk->mounted()) fs::copy(current, out + "/com", fs::copy_options::recursive);
}

// The one step: the link turned to `older`, or the disk unmounted to show it.
inline void TurnComToTheOlderCopy(const std::string& out, bool relink, const std::string& older) {
  if (relink) {
    fs::remove(out + "/com");
    fs::create_directory_symlink(older, out + "/com");
  } else {
    ASSERT_EQ(::umount2((out + "/com").c_str(), MNT_DETACH), 0);
  }
}

inline size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}


inline std::string PackagePath(const char* app, const std::string& file) { return kit::AppFolder(app) + file; }

class OfflineRepository : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "tmp"); }

  // Writes the kit's repository (with one fault) and serves it, with the
  // server faults of `control` (see test::FolderOptions; tests may rewrite
  // the control file later) and extra server options.
  void Serve(Fault fault = Fault::kNone, const std::string& control = "", std::vector<std::string> extra = {}) {
    kit::WriteRepositoryTree(kit::KitKeys::Shared(), StandardTree(fault), dir_ / "root");
    test::WriteFile(dir_ / "control", control);
    std::vector<std::string> args = {"--root", dir_ / "root", "--log", dir_ / "requests", "--control",
                                     dir_ / "control"};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<test::HttpTestServerProcess>(HTTP_TEST_SERVER_PATH, args);
    ASSERT_NE(server_->port(), 0);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/v1/";
  }

  // The kit's repository for every registered application, with one fault.
  kit::RepositoryTree StandardTree(Fault fault = Fault::kNone) const {
    std::vector<std::string> registered;
    for (const Skerry::ApplicationRow& row : Skerry::Applications()) registered.emplace_back(row.identifier);
    return kit::StandardRepository(registered, fault, packageSize_);
  }

  // The kit's repository after a change on the server: one package dropped,
  // another added, and the metadata that names it changed.
  kit::RepositoryTree ChangedTree() const {
    kit::RepositoryTree tree = StandardTree();
    kit::MoveFileNamedByMetadata(tree, PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb"),
                                 PackagePath(Paths::kSecondApp, "7.1.0.6/ves-linux.deb"));
    return tree;
  }

  // Serves `tree` in place of what the server served until now.
  void ReplaceServedTree(const kit::RepositoryTree& tree) {
    fs::remove_all(dir_ / "root");
    kit::WriteRepositoryTree(kit::KitKeys::Shared(), tree, dir_ / "root");
  }

  // `started` (optional) acts on the running program.
  test::ProgramResult Run(const std::vector<std::string>& args, const std::function<void(pid_t)>& started = {}) {
    return RunUnder({}, args, started);
  }
  // The same, started by the command line `wrapper` (such as flock(1)).
  test::ProgramResult RunUnder(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                               const std::function<void(pid_t)>& started = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"SKERRY_PGP_CERTIFIER_KEY", kit::KitKeys::Shared().rootKeyFile()},
        {"SKERRY_REPOSITORY_URL", std::nullopt},
        {"ORM_DISABLE_CRASHDUMP", "1"},
        {"TMPDIR", dir_ / "tmp"}};
    for (const auto& [name, value] : env_) env[name] = value;
    std::string program = SKERRY_WITHOUT_UPDATER;
    std::vector<std::string> line = args;
    if (!wrapper.empty()) {
      line.insert(line.begin(), program);
      line.insert(line.begin(), wrapper.begin() + 1, wrapper.end());
      program = wrapper.front();
    }
    if (started) return test::RunProgram(program, line, env, dir_.path(), started);
    return test::RunProgram(program, line, env, dir_.path());
  }

  // Whether a run can be made as the user nobody (a service account): as
  // root, with such a user and setpriv.
  static bool CanRunAsNobody() { return geteuid() == 0 && getpwnam("nobody") != nullptr && fs::exists(kSetpriv); }
  // The same as Run, as the user nobody.
  test::ProgramResult RunAsNobody(const std::vector<std::string>& args) {
    const passwd* nobody = getpwnam("nobody");
    const std::map<std::string, std::optional<std::string>> env = {
        {"SKERRY_PGP_CERTIFIER_KEY", kit::KitKeys::Shared().rootKeyFile()},
        {"SKERRY_REPOSITORY_URL", std::nullopt},
        {"ORM_DISABLE_CRASHDUMP", "1"},
        {"TMPDIR", dir_ / "tmp"}};
    std::vector<std::string> line = {"--reuid=" + std::to_string(nobody->pw_uid),
                                     "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                                     SKERRY_WITHOUT_UPDATER};
    line.insert(line.end(), args.begin(), args.end());
    return test::RunProgram(kSetpriv, line, env, dir_.path());
  }
  static constexpr char kSetpriv[] = "/usr/bin/setpriv";

  // The environment of the next runs with the fault shim
  // (tests/support/rename_fault) preloaded: `faults` are its cues. A test
  // clears env_ when it is done with them.
  void WithFaults(std::map<std::string, std::optional<std::string>> faults) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_ = {{"LD_PRELOAD", RENAME_FAULT_PATH},
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
    env_.insert(faults.begin(), faults.end());
  }

  // Waits (30 s at most) until the server logged a request containing part.
  bool WaitForRequest(const std::string& part) {
    for (int i = 0; i < 3000; ++i) {
      if (CountContaining(Requests(), part) != 0) return true;
      usleep(10 * 1000);
    }
    return false;
  }

  // A run into output that gets `signal` while the server stalls a package.
  test::ProgramResult RunStoppedWhileAPackageIsSlow(const std::string& output, int signal) {
    const std::string slow = PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb");
    test::WriteFile(dir_ / "control", "/v1/" + slow + " stall\n");
    ForgetRequests();
    return Run(Args(output), [&](pid_t pid) {
      ASSERT_TRUE(WaitForRequest("/" + slow + " "));
      kill(pid, signal);
    });
  }

  // Runs into `output` with the log file `log`, which lies in it: refused
  // at the start, on standard error, the output still `published` and
  // nothing asked of the server.
  void ExpectLogInOutputRefused(const std::string& log, const std::string& output, const Tree& published) {
    SCOPED_TRACE(log);
    ForgetRequests();
    const auto r = Run(Args(output, {"--logFilename", log}));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Invalid option: --logFilename '" + log + "' lies in the output directory '" + output +
                         "' of the offline repository, which keeps nothing but the repository: name a log "
                         "file outside it\n");
    EXPECT_EQ(TreeOf(output), published);
    EXPECT_TRUE(Requests().empty());
  }

  // Runs into "out", started by `wrapper` (none: directly), with `written`
  // as the log file and then as a dry run's list: each refused at the start
  // as the file the program reads that `named` names, and nothing asked of
  // the server.
  void ExpectLogAndListRefusedAsReadFile(const std::vector<std::string>& wrapper, const std::string& written,
                                         const std::string& named) {
    SCOPED_TRACE(written);
    ForgetRequests();
    auto r = RunUnder(wrapper, Args(dir_ / "out", {"--logFilename", written}));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Invalid option: --logFilename '" + written + "' is " + named +
                         ": the log would take the place of a file the program reads; name another file for the "
                         "log\n");
    r = RunUnder(wrapper, Args(dir_ / "out", {"--dryRun", written}));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "[error] Invalid option: --dryRun '" + written + "' is " + named +
                                   ": the list would take the place of a file the program reads; name another "
                                   "file for the list"))
        << r.out;
    EXPECT_TRUE(Requests().empty());
  }

  // The names in the test folder (beside the output and work folders).
  std::vector<std::string> TopNames() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A repository command line into `output` with the work folder "work".
  std::vector<std::string> Args(const std::string& output, std::vector<std::string> extra = {},
                                const std::string& server = "") {
    std::vector<std::string> args = {"--repositoryServer", server.empty() ? base_ : server,
                                     "--intermediateRepositoryDirectory", dir_ / "work",
                                     "--outputRepositoryDirectory", output};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::vector<std::string> Requests() { return Lines(test::ReadFile(dir_ / "requests")); }

  // The body bytes the server sent for each endless answer (of that status)
  // to a path ending in `path`, once at least `count` of them are logged (the
  // server logs one when the client has stopped reading; 30 s backstop).
  std::vector<uint64_t> EndlessBytesSent(const std::string& path, size_t count, int status = 200) {
    const std::string mark = path + " " + std::to_string(status) + " endless ";
    std::vector<uint64_t> sent;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      sent.clear();
      for (const std::string& line : Requests()) {
        const size_t at = line.find(mark);
        if (at != std::string::npos) sent.push_back(std::stoull(line.substr(at + mark.size())));
      }
      if (sent.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return sent;
  }
  void ForgetRequests() { test::WriteFile(dir_ / "requests", ""); }

  // An output folder that an earlier run left.
  std::string EarlierOutput() {
    test::WriteFileMakingFolders(dir_ / "out/keep.txt", "what clients use now");
    test::WriteFileMakingFolders(dir_ / "out/info.meta", "the index clients use now");
    return dir_ / "out";
  }
  static Tree EarlierTree() {
    return Tree{{"keep.txt", "what clients use now"}, {"info.meta", "the index clients use now"}};
  }

  // Makes a copy of the served repository with a filter file that keeps the
  // second application only (metadata3, its package and PackageList.data,
  // no info.meta), at site/v1, and serves it with a server of its own (its
  // requests in "copy-requests", its faults in "copy-control", further
  // options `extra`). Returns the copy's base URL, ending in '/'.
  std::string ServeFilteredCopy(std::vector<std::string> extra = {}) {
    test::WriteFile(dir_ / "filter.json", R"({"products": [{"app_id": ")" + std::string(Paths::kSecondApp) + R"("}]})");
    const auto r = Run(Args(dir_ / "site/v1", {"--filterFilePath", dir_ / "filter.json"}));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(test::Exists(dir_ / "site/v1/info.meta"));
    test::WriteFile(dir_ / "copy-control", "");
    std::vector<std::string> args = {"--root", dir_ / "site", "--log", dir_ / "copy-requests", "--control",
                                     dir_ / "copy-control"};
    args.insert(args.end(), extra.begin(), extra.end());
    copyServer_ = std::make_unique<test::HttpTestServerProcess>(HTTP_TEST_SERVER_PATH, args);
    EXPECT_NE(copyServer_->port(), 0);
    return "http://127.0.0.1:" + std::to_string(copyServer_->port()) + "/v1/";
  }

  // A command line that mirrors from `server` into `output` with a work folder of its own.
  std::vector<std::string> FromCopyArgs(const std::string& server, const std::string& output,
                                        std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--repositoryServer", server, "--intermediateRepositoryDirectory",
                                     dir_ / "copy-work", "--outputRepositoryDirectory", output};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  test::TempDir dir_;
  std::map<std::string, std::optional<std::string>> env_;  // replaces the runs' environment entries
  std::unique_ptr<test::HttpTestServerProcess> server_;
  std::unique_ptr<test::HttpTestServerProcess> copyServer_;
  std::string base_;
  size_t packageSize_ = 0;  // of each package Serve writes; 0: a few hundred bytes
};

// Fills the file system of folder up to `room` bytes left.
inline void FillLeaving(const std::string& folder, uint64_t room) {
  const fs::space_info space = fs::space(folder);
  const uint64_t fill = space.available > room ? space.available - room : 0;
  test::WriteFile(folder + "/filler", std::string(static_cast<size_t>(fill), 'f'));
}

// The kit's repository after the server changed both metadata3 packages
// under their names (see kit::ChangeFileUnderItsName for `mask`): the
// documents naming them change with them.
inline kit::RepositoryTree PackagesChangedUnderTheirNames(kit::RepositoryTree tree, char mask = 0x5A) {
  kit::ChangeFileUnderItsName(tree, PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb"), mask);
  kit::ChangeFileUnderItsName(tree, PackagePath(Paths::kFirstApp, "8.0.0.1/vfs-linux.rpm"), mask);
  return tree;
}

// The document of `now` that differs from `before` and is none of
// `packages` (the last such by name): what the server rewrote when it
// changed those packages under their names.
inline std::string ChangedDocument(const Tree& before, const Tree& now, const std::vector<std::string>& packages) {
  std::string document;
  for (const auto& [path, bytes] : now) {
    const auto earlier = before.find(path);
    if (std::find(packages.begin(), packages.end(), path) == packages.end() && earlier != before.end() &&
        earlier->second != bytes)
      document = path;
  }
  return document;
}

// Where a line of the log `text` says a failed undo kept what `path` held
// ("Unable to put back '<path>' Error:<cause>: what it held before is kept
// at '<place>'"), or "" when no line says so.
inline std::string KeptAt(const std::string& text, const std::string& path,
                          const std::string& cause = "Operation not permitted") {
  const std::string start = "[error] Unable to put back '" + path + "' Error:" + cause +
                            ": what it held before is kept at '";
  std::string kept;
  for (const std::string& line : Lines(text))
    if (line.rfind(start, 0) == 0) kept = line.substr(start.size(), line.size() - start.size() - 1);
  return kept;
}

inline const std::string kFirstPackage = PackagePath(Paths::kFirstApp, "8.0.0.1/vfs-linux.rpm");
inline const std::string kSecondPackage = PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb");

// The documents of `now` that differ from `before`, but for `packages`.
inline std::vector<std::string> ChangedDocuments(const Tree& before, const Tree& now,
                                                 const std::vector<std::string>& packages) {
  std::vector<std::string> documents;
  for (const auto& [path, bytes] : now) {
    const auto earlier = before.find(path);
    if (std::find(packages.begin(), packages.end(), path) == packages.end() && earlier != before.end() &&
        earlier->second != bytes)
      documents.push_back(path);
  }
  return documents;
}

// Runs after a publish was interrupted: the output holds the served tree
// after a first run, and each test changes what is served, kills or fails
// runs, and looks at what the next ones leave.
class PutBack : public OfflineRepository {
 protected:
  void SetUp() override {
    OfflineRepository::SetUp();
    Serve();
    tree_ = StandardTree();
    out_ = dir_ / "out";
    PrepareOutput();
    if (IsSkipped()) return;
    const auto r = Run(Args(out_));
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }

  // What a test class sets up where the output goes before the first run.
  virtual void PrepareOutput() {}

  // The server changes both packages under their names (with `mask`).
  // Returns the documents that change with them.
  std::vector<std::string> ChangePackages(char mask) {
    const Tree served = TreeOf(dir_ / "root/v1");
    tree_ = PackagesChangedUnderTheirNames(tree_, mask);
    ReplaceServedTree(tree_);
    const std::vector<std::string> documents =
        ChangedDocuments(served, TreeOf(dir_ / "root/v1"), {kFirstPackage, kSecondPackage});
    EXPECT_EQ(documents.size(), 2u);
    return documents;
  }

  // A run killed at the rename of `document` into the output.
  void KilledAt(const std::string& document) {
    WithFaults({{"SKERRY_TEST_RENAME_FAULT", out_ + "/" + document}, {"SKERRY_TEST_RENAME_FAULT_KILL", "1"}});
    const auto r = Run(Args(out_));
    env_.clear();
    EXPECT_EQ(r.signal, SIGKILL) << r.out;
  }

  // A run that cannot publish (the server answers 500 for a package): it
  // fails, and the output it leaves is returned.
  Tree RunThatCannotPublish() {
    test::WriteFile(dir_ / "control", "/v1/" + kSecondPackage + " 500\n");
    const auto r = Run(Args(out_));
    test::WriteFile(dir_ / "control", "");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(HasLineWith(r.out, {"/" + kSecondPackage, "failed with"})) << r.out;
    return WithoutRunEntries(TreeOf(out_));
  }

  // A normal run: it publishes the served tree whole and leaves no staging folder.
  void NormalRun() {
    const auto r = Run(Args(out_));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(DifferentFiles(TreeOf(dir_ / "root/v1"), WithoutRunEntries(TreeOf(out_))), "");
    EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{});
  }

  kit::RepositoryTree tree_;
  std::string out_;
};

}  // namespace offline_e2e
