// Whole-program offline repository runs through folder links and onto full disks: two names for one folder, the run's own files behind a link, runs killed while publishing, a disk without a free byte, leftovers of sharing a file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/offline_repository_fixture.h"
#include "tests/support/fixtures/case_names.h"
#include "tests/support/fixtures/folder_opens.h"

namespace {

using namespace offline_e2e;

const std::string kFirstPackage = PackagePath(Paths::kFirstApp, "8.0.0.1/vfs-linux.rpm");
const std::string kSecondPackage = PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb");

// Every entry below `folder` as it is, links not followed: its kind, inode
// and, for a file, its bytes' digest, or a link's target. A run's lock file
// at the top is left out; empty when the folder is gone.
std::map<std::string, std::string> EntriesAsTheyAre(const std::string& folder) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(fs::symlink_status(folder))) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    struct stat info {};
    if (name == ".skerry-lock" || ::lstat(entry.path().c_str(), &info) != 0) continue;
    std::string what = std::to_string(info.st_ino) + " ";
    if (S_ISLNK(info.st_mode))
      what += "link to " + fs::read_symlink(entry.path()).string();
    else if (S_ISDIR(info.st_mode))
      what += "folder";
    else
      what += "file " + kit::Sha256Hex(test::ReadFile(entry.path()));
    entries[name] = what;
  }
  return entries;
}

// The names on which two such maps differ, one per line.
std::string ChangedEntries(const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& after) {
  std::string text;
  for (const auto& [name, what] : before) {
    const auto found = after.find(name);
    if (found == after.end())
      text += name + ": gone\n";
    else if (found->second != what)
      text += name + ": " + what + " became " + found->second + "\n";
  }
  for (const auto& [name, what] : after)
    if (before.count(name) == 0) text += name + ": new\n";
  return text;
}

// The one regular file named `name` below `folder`, or "" when there is
// none or more than one.
std::string OnlyFileNamed(const std::string& folder, const std::string& name) {
  std::string found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() != name || !entry.is_regular_file()) continue;
    if (!found.empty()) return "";
    found = entry.path();
  }
  return found;
}

ino_t InodeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// `args` with another work folder.
std::vector<std::string> WithWorkFolder(std::vector<std::string> args, const std::string& work) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--intermediateRepositoryDirectory") args[i + 1] = work;
  return args;
}

constexpr char kTwoNames[] =
    ": a publish would place the repository there under two names, each removing what the other placed";
constexpr char kOwnFiles[] = ": a publish there would remove the run's own files or change them outside it";

// Both metadata3 product folders made links to one folder outside the
// output: a publish through both would place each application's tree there
// and remove it as obsolete through the other name. The names lie below the
// output's top, so they are judged once the tree is known: each run is
// refused after its downloads, before the output changes, naming both links
// and the folder, and neither the output nor the folder behind the links
// changes.
TEST_F(OfflineRepository, TwoFolderLinksToOneFolderAreRefusedBeforeTheOutputChanges) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string business = out + "/com/vorn/business";
  fs::rename(business + "/endpoint", dir_ / "shared");
  fs::remove_all(business + "/server");
  fs::create_directory_symlink(dir_ / "shared", business + "/endpoint");
  fs::create_directory_symlink(dir_ / "shared", business + "/server");
  const std::string real = fs::canonical(out);
  const Tree served = TreeOf(dir_ / "root/v1");
  const Tree behind = TreeOf(dir_ / "shared");
  const std::map<std::string, std::string> before = EntriesAsTheyAre(out);
  const std::string refusal = "[error] Refused output directory '" + out + "': its folder links '" + real +
                              "/com/vorn/business/endpoint' and '" + real +
                              "/com/vorn/business/server' lead to one folder, '" +
                              fs::canonical(dir_ / "shared").string() + "'" + kTwoNames;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    r = Run(Args(out));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(HasLine(r.out, refusal)) << r.out;
    EXPECT_EQ(ChangedEntries(before, EntriesAsTheyAre(out)), "");
    EXPECT_EQ(DifferentFiles(behind, TreeOf(dir_ / "shared")), "");
    EXPECT_EQ(DifferentFiles(served, TreeOf(dir_ / "root/v1")), "");
  }
}

// `com` moved to a bigger disk and linked back, and there the version-1
// line's folder made a link to its sibling `business`, a folder the publish
// reaches under its own name: the inner link gives way like any entry, so
// the version-1 line is published in a folder of its own and `business`
// holds only its own files. Unchanged and changed reruns all publish the
// whole served tree through the outer link, which stays, and the big disk
// beside `com` keeps what it holds.
TEST_F(OfflineRepository, ALinkToASiblingFolderBehindAFolderLinkGivesWayAndTheTreeIsPublishedWhole) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  ScopedTmpfs big(dir_ / "big", "16m");
  if (!big.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  MoveComBehindALink(out, dir_ / "big/com");
  const std::string legacy = dir_ / "big/com/vorn/legacy";
  ASSERT_TRUE(fs::is_directory(dir_ / "big/com/vorn/business"));
  fs::remove_all(legacy);
  fs::create_directory_symlink("business", legacy);
  test::WriteFile(dir_ / "big/notes.txt", "the big disk's own");
  for (const char* run : {"unchanged", "changed", "changed under their names"}) {
    SCOPED_TRACE(run);
    if (std::string(run) == "changed") ReplaceServedTree(ChangedTree());
    if (std::string(run) == "changed under their names")
      ReplaceServedTree(PackagesChangedUnderTheirNames(StandardTree()));
    r = Run(Args(out));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(DifferentFiles(TreeOf(dir_ / "root/v1"), WithoutRunEntries(TreeThroughLinks(out))), "");
    EXPECT_TRUE(fs::is_symlink(out + "/com"));
    EXPECT_FALSE(fs::is_symlink(legacy));
    EXPECT_EQ(NamesIn(dir_ / "big"), (std::vector<std::string>{"com", "notes.txt"}));
    EXPECT_EQ(test::ReadFile(dir_ / "big/notes.txt"), "the big disk's own");
  }
}

// A folder link of the output that leads to a folder holding the work
// folder, or into the work folder: a publish through it would remove the
// run's downloads as obsolete, or change the served files behind the run's
// back. Each is refused before the first request, naming the link, with the
// work folder and the output as they were.
TEST_F(OfflineRepository, AFolderLinkToOrAroundTheWorkFolderIsRefusedBeforeAnyRequest) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const Tree com = TreeOf(out + "/com");
  fs::remove_all(out + "/com");
  const std::string real = fs::canonical(out);
  struct Case {
    const char* what;
    std::string target;  // where out/com leads, filled with what com held
    std::string work;    // the run's work folder: a copy of the first run's
    std::string relation;
  };
  const Case cases[] = {
      {"a link to a folder that holds the work folder", dir_ / "disk", dir_ / "disk/work", "holds"},
      {"a link into the work folder", dir_ / "work/com", dir_ / "work", "lies in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteTree(c.target, com);
    if (c.work != dir_ / "work") fs::copy(dir_ / "work", c.work, fs::copy_options::recursive);
    fs::remove(out + "/com");
    fs::create_directory_symlink(c.target, out + "/com");
    const std::map<std::string, std::string> output = EntriesAsTheyAre(out);
    const std::map<std::string, std::string> work = EntriesAsTheyAre(c.work);
    const std::string refusal = "[error] Refused output directory '" + out + "': its folder link '" + real +
                                "/com' leads to '" + fs::canonical(c.target).string() + "', which " + c.relation +
                                " the intermediate directory '" + fs::canonical(c.work).string() + "'" + kOwnFiles;
    ForgetRequests();
    r = Run(WithWorkFolder(Args(out), c.work));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(HasLine(r.out, refusal)) << r.out;
    EXPECT_EQ(Requests(), std::vector<std::string>{});
    EXPECT_EQ(ChangedEntries(output, EntriesAsTheyAre(out)), "");
    EXPECT_EQ(ChangedEntries(work, EntriesAsTheyAre(c.work)), "");
  }
}

// A log file in a folder that a folder link of the output leads to, named
// through that folder or through the link, and a log named through a bind
// mount of a folder of the output: each is a file a publish would remove as
// obsolete. The run is refused on standard error before it asks anything,
// and the log and the output stay as they were.
TEST_F(OfflineRepository, ALogBehindAFolderLinkOrInABindMountOfAnOutputFolderIsRefused) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;

  MoveComBehindALink(out, dir_ / "disk");
  test::WriteFile(dir_ / "disk/skerry.log", "an earlier run's log\n");
  const std::map<std::string, std::string> output = EntriesAsTheyAre(out);
  const std::map<std::string, std::string> disk = EntriesAsTheyAre(dir_ / "disk");
  const std::string where = "', where the output directory '" + out +
                            "' of the offline repository leads through its folder link '" +
                            fs::canonical(out).string() +
                            "/com', and a publish keeps nothing there but the repository: name a log file outside it\n";
  for (const std::string& log : {dir_ / "disk/skerry.log", out + "/com/skerry.log"}) {
    SCOPED_TRACE(log);
    ForgetRequests();
    r = Run(Args(out, {"--logFilename", log}));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Invalid option: --logFilename '" + log + "' lies in '" + fs::canonical(dir_ / "disk").string() +
                         where);
    EXPECT_EQ(Requests(), std::vector<std::string>{});
    EXPECT_EQ(ChangedEntries(output, EntriesAsTheyAre(out)), "");
    EXPECT_EQ(ChangedEntries(disk, EntriesAsTheyAre(dir_ / "disk")), "");
  }

  // com a folder of the output again, shown at a second place.
  fs::remove(out + "/com");
  fs::remove(dir_ / "disk/skerry.log");
  fs::rename(dir_ / "disk", out + "/com");
  const Tree published = TreeOf(out);
  test::ScopedBindMount view(out + "/com", dir_ / "vhost/com");
  if (!view.mounted()) GTEST_SKIP() << "this test may not mount";
  ExpectLogInOutputRefused(dir_ / "vhost/com/skerry.log", out, published);
}

// A folder of many folders, which a walk through a link to it would list.
void WriteLargeTree(const std::string& folder) {
  Tree tree;
  for (int i = 0; i < 60; ++i) {
    std::string name = "d";
    name += std::to_string(i);
    tree[name + "/e/notes.txt"] = "the administrator's own";
  }
  test::WriteTree(folder, tree);
}

// The path of the last request a run made, from the server's log.
std::string LastRequestPath(const std::vector<std::string>& requests) {
  if (requests.empty()) return "";
  const std::string& line = requests.back();
  const size_t from = line.find(' ') + 1;
  return line.substr(from, line.find(' ', from) - from);
}

// The log is judged again when the tree is known. The log lies in a folder
// the output does not reach at the start; while the run waits on its last
// request `out/com` is relinked to that folder, so the publish would go
// through the link and remove the log as obsolete. The publish is refused
// before the output changes, and the log keeps its lines, the refusal last.
TEST_F(OfflineRepository, ALogThatALinkOfTheTreeLeadsToByThePublishRefusesIt) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  MoveComBehindALink(out, dir_ / "disk");
  ForgetRequests();
  r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string last = LastRequestPath(Requests());
  ASSERT_FALSE(last.empty());

  const std::string log = dir_ / "logs/skerry.log";
  fs::create_directories(dir_ / "logs");
  const std::map<std::string, std::string> disk = EntriesAsTheyAre(dir_ / "disk");
  test::WriteFile(dir_ / "control", last + " hold\n");
  r = Run(Args(out, {"--logFilename", log}), [&](pid_t) {
    ASSERT_TRUE(WaitForRequest(last + " 0 hold"));
    fs::remove(out + "/com");
    fs::create_directory_symlink(dir_ / "logs", out + "/com");
    test::WriteFile(dir_ / "control", "");
  });
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Refused output directory '" + out + "': the log file '" + log + "' lies in '" +
                                 fs::canonical(dir_ / "logs").string() + "', where its folder link '" +
                                 fs::canonical(out).string() +
                                 "/com' leads, and a publish keeps nothing there but the repository"))
      << r.out;
  EXPECT_EQ(NamesIn(dir_ / "logs"), std::vector<std::string>{"skerry.log"});
  EXPECT_TRUE(HasLineWith(test::ReadFile(log), {"[error] Refused output directory"}));
  EXPECT_EQ(ChangedEntries(disk, EntriesAsTheyAre(dir_ / "disk")), "");
}

// Names the tree lacks never count. A folder link at such a name is not gone
// through, walked or judged, and the publish removes the link (never what it
// leads to); a mount there stays. So a log in a folder that `out/logs` leads
// to, a second link beside `out/com` to the folder `com` leads to, and one
// folder bind-mounted at `out/com` and at `out/com-view` are each published,
// exit 0, the served tree whole and the log kept to its last line; a large
// tree behind a link at such a name is never opened.
TEST_F(OfflineRepository, LinksAndMountsAtNamesTheTreeLacksAreNeitherWalkedNorJudged) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const Tree served = TreeOf(dir_ / "root/v1");

  {
    SCOPED_TRACE("out/logs a link to the log's folder");
    test::WriteFileMakingFolders(dir_ / "logs/skerry.log", "an earlier run's line\n");
    fs::create_directory_symlink(dir_ / "logs", out + "/logs");
    r = Run(Args(out, {"--logFilename", out + "/logs/skerry.log"}));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(DifferentFiles(served, WithoutRunEntries(TreeThroughLinks(out))), "");
    // The run's log stays, to its last line.
    EXPECT_TRUE(HasLineWith(test::ReadFile(dir_ / "logs/skerry.log"), {"[info] Mirror created successfully"}));
  }
  {
    SCOPED_TRACE("out/com-alias beside out/com, both links to one folder");
    MoveComBehindALink(out, dir_ / "shared");
    fs::create_directory_symlink(dir_ / "shared", out + "/com-alias");
    const Tree behind = TreeOf(dir_ / "shared");
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      r = Run(Args(out));
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(DifferentFiles(served, WithoutRunEntries(TreeThroughLinks(out))), "");
      EXPECT_TRUE(fs::is_symlink(out + "/com"));
      EXPECT_EQ(DifferentFiles(behind, TreeOf(dir_ / "shared")), "");
    }
    fs::remove(out + "/com");
    fs::rename(dir_ / "shared", out + "/com");
  }
  {
    SCOPED_TRACE("a large tree behind a link at a name the tree lacks");
    WriteLargeTree(dir_ / "big");
    fs::create_directory_symlink(dir_ / "big", out + "/usr");
    test::FolderOpens opens(dir_ / "big");
    ASSERT_TRUE(opens.watching());
    r = Run(Args(out));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(opens.Count(), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/usr")));
    EXPECT_EQ(TreeOf(dir_ / "big").size(), 60u);
    EXPECT_EQ(DifferentFiles(served, WithoutRunEntries(TreeThroughLinks(out))), "");
  }
  {
    SCOPED_TRACE("one folder bind-mounted at out/com and out/com-view");
    fs::rename(out + "/com", dir_ / "data");
    const test::ScopedBindMount com(dir_ / "data", out + "/com");
    if (!com.mounted()) GTEST_SKIP() << "this test may not mount";
    const test::ScopedBindMount view(dir_ / "data", out + "/com-view");
    ASSERT_TRUE(view.mounted());
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      r = Run(Args(out));
      EXPECT_EQ(r.exitCode, 0) << r.out;
      Tree published = WithoutRunEntries(TreeOf(out));
      std::erase_if(published, [](const auto& entry) { return entry.first.rfind("com-view/", 0) == 0; });
      EXPECT_EQ(DifferentFiles(served, published), "");
      EXPECT_EQ(TreeOf(out + "/com-view"), TreeOf(out + "/com"));
    }
  }
}

// The strace program, or "" where the system has none or it may not trace
// here (a container without ptrace).
std::string StraceProgram() {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string strace = std::string(folder) + "/strace";
    if (!fs::exists(strace)) continue;
    const test::ProgramResult probe = test::RunProgram(strace, {"-qq", "-o", "/dev/null", strace, "-V"});
    return probe.exitCode == 0 ? strace : "";
  }
  return "";
}

// Every path that the calls of a run traced with `strace -y` name: the paths
// it passes (a relative one joined to the folder of the descriptor before it
// on the line) and those of the descriptors it uses or gets back. Data that
// the run reads or writes is not shown (-s 0).
std::set<std::string> TracedPaths(const std::string& trace) {
  std::set<std::string> paths;
  for (const std::string& line : Lines(trace)) {
    fs::path folder;
    for (size_t at = 0; at < line.size(); ++at) {
      if (line[at] == '<') {
        const size_t end = line.find('>', at);
        if (end == std::string::npos) break;
        const std::string path = line.substr(at + 1, end - at - 1);
        if (!path.empty() && path[0] == '/') {
          folder = path;
          paths.insert(fs::path(path).lexically_normal().string());
        }
        at = end;
      } else if (line[at] == '"') {
        std::string text;
        size_t end = at + 1;
        for (; end < line.size() && line[end] != '"'; ++end) {
          if (line[end] == '\\' && end + 1 < line.size()) ++end;
          text += line[end];
        }
        if (!text.empty()) paths.insert((text[0] == '/' ? fs::path(text) : folder / text).lexically_normal().string());
        at = end;
      }
    }
  }
  return paths;
}

// The paths of `paths` that lie behind a link or mount: below one of
// `below` (the link's own name is no path behind it), or at or below one of
// `within` (where it leads), except those of `allowed`; one per line.
std::string PathsBehind(const std::set<std::string>& paths, const std::vector<std::string>& below,
                        const std::vector<std::string>& within, const std::set<std::string>& allowed) {
  const auto inside = [](const std::string& path, const std::string& folder, bool itself) {
    return (itself && path == folder) || path.rfind(folder + "/", 0) == 0;
  };
  std::string text;
  for (const std::string& path : paths) {
    if (allowed.count(path) != 0) continue;
    const bool behind =
        std::any_of(below.begin(), below.end(), [&](const std::string& f) { return inside(path, f, false); }) ||
        std::any_of(within.begin(), within.end(), [&](const std::string& f) { return inside(path, f, true); });
    if (behind) text += path + "\n";
  }
  return text;
}

// Names the tree lacks never count, at any depth. Below `out/com`: a second
// folder link to the folder `out/com/vorn` leads to, a bind mount of
// `out/com/vorn` at `out/com/vorn-view`, a link `out/com/logs` to the log's
// folder with the log named through it, and a link deeper down at
// `out/com/vorn/business/extra` to a folder outside. Each run exits 0 with
// the served tree whole, the log keeps its lines, the publish removes such
// a link (never what it leads to) and keeps the mount, and no call of the
// run names a path behind the link or mount, through its name or where it
// leads (traced with strace where the system has it; the log file itself is
// the run's own).
const char* const kBelowTheTopCases[] = {
    "out/com/vorn-view a second link to the folder out/com/vorn leads to",
    "out/com/vorn-view a bind mount of out/com/vorn",
    "out/com/logs a link to the log's folder",
    "out/com/vorn/business/extra a link to a folder outside",
};

class LinksAndMountsBelowTheTop : public OfflineRepository, public ::testing::WithParamInterface<const char*> {};

TEST_P(LinksAndMountsBelowTheTop, AtNamesTheTreeLacksAreNeitherWalkedNorJudged) {
  Serve();
  const Tree served = TreeOf(dir_ / "root/v1");
  const std::string strace = StraceProgram();
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string name = GetParam();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string real = fs::canonical(out);
  std::string second = "com/vorn-view";
  std::string target;  // where the link leads, when the tree reaches it under no other name
  std::optional<test::ScopedBindMount> bound;
  std::vector<std::string> extra;
  const std::string log = out + "/com/logs/skerry.log";
  if (name.find("second link") != std::string::npos) {
    fs::rename(out + "/com/vorn", dir_ / "disk");
    fs::create_directory_symlink(dir_ / "disk", out + "/com/vorn");
    fs::create_directory_symlink(dir_ / "disk", out + "/" + second);
  } else if (name.find("bind mount") != std::string::npos) {
    bound.emplace(out + "/com/vorn", out + "/" + second);
    if (!bound->mounted()) GTEST_SKIP() << "this test may not mount";
  } else if (name.find("log") != std::string::npos) {
    second = "com/logs";
    target = dir_ / "logs";
    test::WriteFileMakingFolders(target + "/skerry.log", "an earlier run's line\n");
    test::WriteFile(target + "/other.log", "another program's log\n");
    fs::create_directory_symlink(target, out + "/" + second);
    extra = {"--logFilename", log};
  } else {
    second = "com/vorn/business/extra";
    target = dir_ / "elsewhere";
    WriteLargeTree(target);
    fs::create_directory_symlink(target, out + "/" + second);
  }
  const Tree behind = target.empty() ? Tree() : TreeOf(target);
  std::optional<test::FolderOpens> opens;
  if (extra.empty() && !target.empty()) {
    opens.emplace(target);
    ASSERT_TRUE(opens->watching());
  }

  const std::string trace = dir_ / "trace";
  if (!strace.empty())
    env_ = {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}};
  r = strace.empty() ? Run(Args(out, extra))
                     : RunUnder({strace, "-f", "-qq", "-y", "-s", "0", "-e", "trace=%file,%desc", "-o", trace},
                                Args(out, extra));
  env_.clear();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  if (opens) {
    EXPECT_EQ(opens->Count(), 0u);
  }
  Tree published = WithoutRunEntries(TreeThroughLinks(out));
  std::erase_if(published, [](const auto& entry) { return entry.first.rfind("com/vorn-view/", 0) == 0; });
  EXPECT_EQ(DifferentFiles(served, published), "");
  if (bound) {
    EXPECT_EQ(TreeOf(out + "/com/vorn-view"), TreeOf(out + "/com/vorn"));
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/" + second)));
  }
  if (!target.empty()) {
    Tree now = TreeOf(target);
    if (!extra.empty()) {
      // The run's log, to its last line.
      EXPECT_TRUE(HasLineWith(now["skerry.log"], {"[info] Mirror created successfully"}));
      now["skerry.log"] = behind.at("skerry.log");
    }
    EXPECT_EQ(DifferentFiles(behind, now), "");
  }
  // Without an observer of the run's calls, what it touched behind the
  // link or mount is not seen: the checks above passed, this one did not run.
  if (strace.empty())
    GTEST_SKIP() << "no strace here, or it may not trace: the run's calls behind the link are not checked";
  const std::set<std::string> paths = TracedPaths(test::ReadFile(trace));
  ASSERT_NE(paths.count(real + "/info.meta"), 0u) << "the trace shows no call of the run";
  std::vector<std::string> within;
  std::set<std::string> allowed;
  if (!target.empty()) within.push_back(fs::canonical(target));
  if (!extra.empty()) {
    // The log's own path, as named and where it lies, is the run's.
    allowed = {log, real + "/com/logs/skerry.log", within.front(), within.front() + "/skerry.log"};
  }
  EXPECT_EQ(PathsBehind(paths, {out + "/" + second, real + "/" + second}, within, allowed), "");
}

INSTANTIATE_TEST_SUITE_P(OfflineRepository, LinksAndMountsBelowTheTop, ::testing::ValuesIn(kBelowTheTopCases),
                         test::ByCaseName());

// An output folder that holds no repository (a mistyped path: a home folder
// with a link to a large tree) is refused before anything in it is walked:
// nothing behind the link is opened, and nothing is asked of the server.
TEST_F(OfflineRepository, AnOutputThatHoldsNoRepositoryIsRefusedWithoutWalkingItsLinks) {
  Serve();
  WriteLargeTree(dir_ / "big");
  const std::string home = dir_ / "home";
  test::WriteFileMakingFolders(home + "/notes.txt", "a user's own");
  fs::create_directory_symlink(dir_ / "big", home + "/usr");
  test::FolderOpens opens(dir_ / "big");
  ASSERT_TRUE(opens.watching());
  for (const bool withLog : {false, true}) {
    SCOPED_TRACE(withLog ? "with a log file beside it" : "without a log file");
    ForgetRequests();
    const auto r = Run(Args(home, withLog ? std::vector<std::string>{"--logFilename", dir_ / "skerry.log"}
                                          : std::vector<std::string>{}));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(HasLine(r.out, "[error] Refused output directory '" + home +
                                   "': it is not empty and holds no repository written by this program"))
        << r.out;
    EXPECT_EQ(Requests(), std::vector<std::string>{});
    EXPECT_EQ(opens.Count(), 0u);
  }
}

// `out/com` on another disk (a bind mount, or a folder link), and in it
// `vorn/business/server` a folder link to its sibling `server-real`, a name
// the tree lacks: the link gives way (its folder lies in one the publish
// reaches), so an unchanged rerun places the tree under `server` itself and
// then removes `server-real` as obsolete, and nothing of the served tree is
// lost: exit 0, the whole tree served, twice.
class SiblingBehindAMountOrALink : public OfflineRepository, public ::testing::WithParamInterface<bool> {};

TEST_P(SiblingBehindAMountOrALink, ALinkToASiblingTheTreeLacksGivesWayAndTheTreeStaysWhole) {
  Serve();
  const Tree served = TreeOf(dir_ / "root/v1");
  const bool mount = GetParam();
  const std::string out = dir_ / (mount ? "out-mount" : "out-link");
  const std::string big = dir_ / (mount ? "big-mount/com" : "big-link/com");
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::optional<test::ScopedBindMount> bound;
  if (mount) {
    fs::create_directories(fs::path(big).parent_path());
    fs::rename(out + "/com", big);
    bound.emplace(big, out + "/com");
    if (!bound->mounted()) GTEST_SKIP() << "this test may not mount";
  } else {
    fs::create_directories(fs::path(big).parent_path());
    MoveComBehindALink(out, big);
  }
  const std::string business = big + "/vorn/business";
  ASSERT_TRUE(fs::is_directory(business + "/server"));
  fs::rename(business + "/server", business + "/server-real");
  fs::create_directory_symlink(business + "/server-real", business + "/server");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    r = Run(Args(out));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(DifferentFiles(served, WithoutRunEntries(TreeThroughLinks(out))), "");
  }
  EXPECT_FALSE(fs::is_symlink(business + "/server"));
  EXPECT_EQ(mount, !fs::is_symlink(out + "/com"));
}

INSTANTIATE_TEST_SUITE_P(OfflineRepository, SiblingBehindAMountOrALink, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return test::CaseName(info.param ? "out/com a bind mount" : "out/com a folder link");
                         });

// What was compared is what is published. `out/com` leads to another disk
// (a folder link, or a file system mounted there), and while a rerun waits
// on its last request, after it found every file in place, the link is
// turned to an older copy of `com`, or the disk is unmounted and shows the
// older copy below it: the files it compared are not the ones the output now
// holds, so the publish places the run's own copies after all. The run ends
// with the served tree whole, and never with other bytes served.
TEST_F(OfflineRepository, FilesComparedInPlaceAreCheckedAgainBeforeThePublish) {
  Serve();
  const kit::RepositoryTree changed = PackagesChangedUnderTheirNames(StandardTree());
  for (const bool relink : {true, false}) {
    SCOPED_TRACE(relink ? "out/com relinked to an older copy" : "the disk at out/com unmounted");
    ReplaceServedTree(StandardTree());
    const std::string out = dir_ / (relink ? "out-relinked" : "out-unmounted");
    auto r = Run(Args(out));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string older = dir_ / (relink ? "older-relinked" : "older-unmounted");
    const std::string current = dir_ / (relink ? "current-relinked" : "current-unmounted");
    fs::copy(out + "/com", older, fs::copy_options::recursive);
    ReplaceServedTree(changed);
    ForgetRequests();
    r = Run(Args(out));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string last = LastRequestPath(Requests());
    ASSERT_FALSE(last.empty());
    const Tree served = TreeOf(dir_ / "root/v1");

    // The older copy lies where the output shows it once changed: behind the
    // other link, or below the disk mounted over it.
    std::optional<ScopedTmpfs> disk;
    ComThatCanTurnToAnOlderCopy(out, relink, older, current, disk);
    if (disk && !disk->mounted()) GTEST_SKIP() << "this test may not mount a file system";
    ASSERT_EQ(DifferentFiles(served, WithoutRunEntries(TreeThroughLinks(out))), "");
    test::WriteFile(dir_ / "control", last + " hold\n");
    ForgetRequests();
    r = Run(Args(out), [&](pid_t) {
      ASSERT_TRUE(WaitForRequest(last + " 0 hold"));
      TurnComToTheOlderCopy(out, relink, older);
      test::WriteFile(dir_ / "control", "");
    });
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(DifferentFiles(served, WithoutRunEntries(TreeThroughLinks(out))), "");
    if (relink) {
      EXPECT_EQ(fs::read_symlink(out + "/com"), older);
    }
  }
}

// An output alone on a disk that has no free byte left: an unchanged rerun
// stages nothing, needs no room and succeeds, and no entry of the output
// changes (names, bytes, inodes, modification times).
TEST_F(OfflineRepository, AnUnchangedRerunOnAnOutputDiskWithoutAFreeByteSucceeds) {
  Serve();
  ScopedTmpfs disk(dir_ / "disk", "16m");
  if (!disk.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  const std::string out = dir_ / "disk/out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::map<std::string, test::Entry> published = test::EntriesOf(out);
  const std::map<std::string, int64_t> times = ModificationTimesOf(out);
  FillLeaving(dir_ / "disk", 0);
  ASSERT_EQ(fs::space(dir_ / "disk").available, 0u);
  r = Run(Args(out));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(test::DifferentEntries(published, test::EntriesOf(out)), "");
  EXPECT_EQ(ModificationTimesOf(out), times);
  EXPECT_EQ(StagingFoldersIn(out), std::set<std::string>{});
}

// A run killed between the two steps of making a work folder file a second
// name of the published one leaves "<file>.link-<12 hex digits>" in the work
// folder: the next run removes it, saying so. A file of that shape that is
// no second name of the output's file at the same place (an administrator's
// notes, a copy of the published package) is not the run's and stays; a
// package the server itself names like that is the server's (the download
// cache names it) and stays, the very file, as its published copy does.
TEST_F(OfflineRepository, ALinkLeftoverInTheWorkFolderGoesAndAServerFileNamedLikeOneStays) {
  Serve();
  kit::RepositoryTree tree = StandardTree();
  const std::string lookalike = kSecondPackage + ".link-0123456789ab";
  kit::MoveFileNamedByMetadata(tree, kSecondPackage, lookalike);
  ReplaceServedTree(tree);
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  ASSERT_EQ(DifferentFiles(TreeOf(dir_ / "root/v1"), TreeOf(out)), "");
  const std::string work = dir_ / "work";
  const std::string served = OnlyFileNamed(work, fs::path(lookalike).filename());
  const std::string package = OnlyFileNamed(work, fs::path(kFirstPackage).filename());
  ASSERT_FALSE(served.empty());
  ASSERT_FALSE(package.empty());
  const ino_t servedInode = InodeOf(served);
  const std::string leftover = package + ".link-a1b2c3d4e5f6";
  ASSERT_EQ(::link((out + "/" + kFirstPackage).c_str(), leftover.c_str()), 0);
  const std::string notes = work + "/notes.link-0123456789ab";
  test::WriteFile(notes, "the administrator's");
  const std::string copy = package + ".link-00000000beef";
  fs::copy_file(out + "/" + kFirstPackage, copy);
  const std::map<std::string, test::Entry> published = test::EntriesOf(out);

  ForgetRequests();
  r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(test::Exists(leftover));
  EXPECT_TRUE(HasLine(r.out, "[info] CRepositoryMirrorCreator: Removing " + leftover +
                                 ", a second name of the published file " + out + "/" + kFirstPackage +
                                 " that a run left when it stopped"))
      << r.out;
  EXPECT_EQ(CountContaining(Lines(r.out), "CRepositoryMirrorCreator: Removing "), 1u) << r.out;
  EXPECT_EQ(test::ReadFile(notes), "the administrator's");
  EXPECT_TRUE(test::Exists(copy));
  EXPECT_EQ(InodeOf(served), servedInode);
  EXPECT_EQ(CountContaining(Requests(), "/" + lookalike + " 200"), 0u);
  EXPECT_EQ(test::DifferentEntries(published, test::EntriesOf(out)), "");
  EXPECT_EQ(DifferentFiles(TreeOf(dir_ / "root/v1"), TreeOf(out)), "");
}

// The packages a publish replaced on another disk (behind a folder link)
// are kept beside their places until the new tree stands, then go with what
// it no longer holds. One whose removal fails once (an injected fault) is
// tried once and named because it is still there; no line ever names an
// entry that is gone by the end, and the exit status says whether one
// stayed. The next run removes it.
TEST_F(OfflineRepository, AnObsoleteEntryIsNamedOnlyWhileItIsStillThere) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  ScopedTmpfs big(dir_ / "big", "16m");
  if (!big.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  MoveComBehindALink(out, dir_ / "big");
  ReplaceServedTree(PackagesChangedUnderTheirNames(StandardTree()));
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_ = {{"LD_PRELOAD", RENAME_FAULT_PATH},
          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
          {"SKERRY_TEST_REMOVE_FAULT", ".skerry-kept-"}};
  r = Run(Args(out));
  env_.clear();
  const std::string start = "[error] Unable to remove the obsolete entry '";
  std::vector<std::string> named;
  for (const std::string& line : Lines(r.out))
    if (line.rfind(start, 0) == 0) named.push_back(line.substr(start.size(), line.find('\'', start.size()) - start.size()));
  EXPECT_EQ(named.size(), 1u) << r.out;
  for (const std::string& path : named) {
    EXPECT_NE(path.find(".skerry-kept-"), std::string::npos) << path;
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path << " is named but gone";
  }
  EXPECT_EQ(r.exitCode, named.empty() ? 0 : 1) << r.out;
  // The new tree stands, beside what stayed.
  Tree served = WithoutRunEntries(TreeThroughLinks(out));
  std::erase_if(served, [](const auto& entry) { return entry.first.find(".skerry-kept-") != std::string::npos; });
  EXPECT_EQ(DifferentFiles(TreeOf(dir_ / "root/v1"), served), "");

  r = Run(Args(out));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  for (const std::string& path : named) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_EQ(DifferentFiles(TreeOf(dir_ / "root/v1"), WithoutRunEntries(TreeThroughLinks(out))), "");
}

}  // namespace
