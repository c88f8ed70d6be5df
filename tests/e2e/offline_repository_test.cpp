// Whole-program offline repository runs against a kit repository served on 127.0.0.1: full and unchanged runs, dry runs, hostile names, processor choice.
#include "tests/e2e/offline_repository_fixture.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "skerry/repository/metadata/maker_values.h"
#include "tests/support/peers/http_test_server_process.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/immutable_file.h"
#include "tests/support/fixtures/loop_disk.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/repository_tree.h"
#include "tests/support/update_kit/update_tree.h"

namespace {

using namespace offline_e2e;

// The lines with what differs from run to run (download operation numbers,
// the random names of download folders) replaced by '#'.
std::vector<std::string> WithoutRunNames(std::vector<std::string> lines) {
  const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // "xxxx-xxxx-xxxx-xxxx" of lower-case hexadecimal digits at `at`.
  const auto isFolderName = [&](const std::string& text, size_t at) {
    if (at + 19 > text.size()) return false;
    for (size_t i = 0; i < 19; ++i)
      if (i % 5 == 4 ? text[at + i] != '-' : !isHex(text[at + i])) return false;
    return true;
  };
  static const std::string kOperation = "operation_id=";
  for (std::string& line : lines) {
    std::string kept;
    for (size_t at = 0; at < line.size();) {
      if (line.compare(at, kOperation.size(), kOperation) == 0) {
        at += kOperation.size();
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
        kept += '#';
      } else if (isFolderName(line, at)) {
        at += 19;
        kept += '#';
      } else {
        kept += line[at++];
      }
    }
    line = kept;
  }
  return lines;
}

TEST_F(OfflineRepository, FullRunCopiesTheRepositoryAndAnUnchangedOneTransfersNothing) {
  Serve();
  auto r = Run(Args(dir_ / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[info] Mirror created successfully")) << r.out;
  // Every file the server holds, at its server path, byte for byte: the
  // signed metadata as served, packages, changelogs, manifests, EULA documents.
  const Tree served = TreeOf(dir_ / "root/v1");
  const Tree first = TreeOf(dir_ / "out");
  EXPECT_EQ(first, served);
  EXPECT_EQ(test::ReadFile(dir_ / "work/CachingMetada.data"), test::ReadFile(dir_ / "work/CachingMetadaBackup.data"));
  EXPECT_FALSE(fs::exists(dir_ / "out/PackageList.data"));

  // The metadata3 documents come first, then the version-1 index.
  const std::vector<std::string> requests = Requests();
  const auto lastMetadata3 = std::find_if(requests.rbegin(), requests.rend(), [](const std::string& line) {
    return line.find("/metadata3 ") != std::string::npos;
  });
  const auto index = std::find_if(requests.begin(), requests.end(), [](const std::string& line) {
    return line.find("/info.meta ") != std::string::npos;
  });
  ASSERT_NE(lastMetadata3, requests.rend());
  ASSERT_NE(index, requests.end());
  EXPECT_LT(lastMetadata3.base() - requests.begin(), index - requests.begin());

  // Again: every file is asked for with its ETag and is not modified; only
  // the package list (which this repository has not) is asked for plainly.
  ForgetRequests();
  r = Run(Args(dir_ / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(TreeOf(dir_ / "out"), first);
  const std::vector<std::string> again = Requests();
  EXPECT_GT(again.size(), Skerry::Applications().size());
  for (const std::string& line : again) {
    if (line.find("/PackageList.data ") != std::string::npos)
      EXPECT_EQ(line.substr(line.size() - 4), " 404") << line;
    else
      EXPECT_EQ(line.substr(line.size() - 4), " 304") << line;
  }

  // Trusting the kept packages skips their digests.
  r = Run(Args(dir_ / "out", {"--trustDownloadedFilesInRepositoryTemp"}));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out,
                      "[info] CRepositoryMirrorCreator: Skipping verifying integrity of package, it was not changed "
                      "and trust allready downloaded data was set "))
      << r.out;
  EXPECT_EQ(TreeOf(dir_ / "out"), first);

  // The base without its final '/' names the same repository.
  std::string bare = base_;
  bare.pop_back();
  r = Run(Args(dir_ / "out2", {}, bare));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(TreeOf(dir_ / "out2"), first);
}

TEST_F(OfflineRepository, DryRunListsTheFilteredProductsAndTouchesNoOutput) {
  Serve();
  test::WriteFile(dir_ / "filter.json", R"({"products": [{"app_id": ")" + std::string(Paths::kSecondApp) + R"("}]})");
  const std::string output = EarlierOutput();
  const Tree before = TreeOf(output);

  auto r = Run(Args(output, {"--dryRun", dir_ / "list.csv", "--filterFilePath", dir_ / "filter.json"}));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::vector<std::string> csv = Lines(test::ReadFile(dir_ / "list.csv"));
  ASSERT_EQ(csv.size(), 2u) << test::ReadFile(dir_ / "list.csv");
  EXPECT_EQ(csv[0], "app_id, name, version, language, os_type, platform, legacy, path, ");
  // Both languages of the one package kept are one multi-language line.
  EXPECT_EQ(csv[1].rfind(std::string(Paths::kSecondApp) + ", Vorn Endpoint Security, 7.1.0.5, multilang, ", 0), 0u)
      << csv[1];
  const std::vector<std::string> requests = Requests();
  EXPECT_EQ(CountContaining(requests, ".deb "), 0u);
  EXPECT_EQ(CountContaining(requests, ".rpm "), 0u);
  EXPECT_EQ(TreeOf(output), before);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the dry run's folders stayed";
  // The log ends naming the list it wrote, after the line every successful run ends with.
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"[info] Mirror created successfully", "[info] Cleaning up.",
                                      "[info] Dry run finished: the products an offline repository run would "
                                      "download are listed in '" + (dir_ / "list.csv") + "'"}));

  // A list that cannot be written is a failed run, and the log ends saying so.
  test::WriteFile(dir_ / "file", "");
  r = Run(Args(output, {"--dryRun", dir_ / "file/list.csv", "--filterFilePath", dir_ / "filter.json"}));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos);
  EXPECT_EQ(Lines(r.out).back(), "[error] The dry run failed: '" + (dir_ / "file/list.csv") + "' was not written")
      << r.out;

  // Without the dry run the same filter mirrors that package and names it in the package list.
  r = Run(Args(output, {"--filterFilePath", dir_ / "filter.json"}));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(test::ReadFile(output + "/PackageList.data"),
            PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb") + "\n");
  EXPECT_TRUE(fs::exists(output + "/" + PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb")));
  EXPECT_FALSE(fs::exists(output + "/" + PackagePath(Paths::kFirstApp, "8.0.0.1/vfs-linux.rpm")));
  EXPECT_FALSE(fs::exists(output + "/keep.txt"));
}

// Editors on some systems save JSON with a UTF-8 byte-order mark first: such
// a filter file is the same filter as the file without it.
TEST_F(OfflineRepository, AFilterFileWithAByteOrderMarkListsAndMirrorsWhatTheFileWithoutItDoes) {
  Serve();
  const std::string filter = R"({"products": [{"app_id": ")" + std::string(Paths::kSecondApp) + R"("}]})";
  test::WriteFile(dir_ / "plain.json", filter);
  test::WriteFile(dir_ / "marked.json", "\xEF\xBB\xBF" + filter);
  for (const char* name : {"plain", "marked"}) {
    SCOPED_TRACE(name);
    const std::string file = dir_ / (std::string(name) + ".json");
    auto r = Run(Args(dir_ / "unused", {"--dryRun", dir_ / (std::string(name) + ".csv"), "--filterFilePath", file}));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    r = Run(Args(dir_ / (std::string(name) + "-out"), {"--filterFilePath", file}));
    EXPECT_EQ(r.exitCode, 0) << r.out;
  }
  const std::string list = test::ReadFile(dir_ / "plain.csv");
  EXPECT_EQ(Lines(list).size(), 2u) << list;
  EXPECT_EQ(test::ReadFile(dir_ / "marked.csv"), list);
  const Tree tree = TreeOf(dir_ / "plain-out");
  EXPECT_EQ(tree.count(PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb")), 1u);
  EXPECT_EQ(tree.count(PackagePath(Paths::kFirstApp, "8.0.0.1/vfs-linux.rpm")), 0u);
  EXPECT_EQ(TreeOf(dir_ / "marked-out"), tree);
}

// A filter file whose members have the wrong JSON type would read as lists
// without entries and widen the copy: it is refused before anything is made
// or asked for.
struct FilterTypeCase {
  const char* name;
  const char* file;
  const char* said;  // the reason, after the parse prefix
};

class FilterFileOfTheWrongType : public OfflineRepository, public ::testing::WithParamInterface<FilterTypeCase> {};

TEST_P(FilterFileOfTheWrongType, IsRefusedBeforeAnyFolderIsMadeOrAnythingIsAsked) {
  const FilterTypeCase& c = GetParam();
  Serve();
  test::WriteFile(dir_ / "filter.json", c.file);
  const auto r = Run(Args(dir_ / "out", {"--filterFilePath", dir_ / "filter.json"}));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] MirrorRepositoryFilter: Failed to parse file with filter rules, check if all "
                             "fields are filled correctly, error: MirrorRepositoryFilter: " +
                                 std::string(c.said)))
      << r.out;
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(TopNames(), (std::vector<std::string>{"control", "filter.json", "root", "tmp"}));
}

INSTANTIATE_TEST_SUITE_P(
    Members, FilterFileOfTheWrongType,
    ::testing::Values(
        FilterTypeCase{"DefaultLanguagesAsAString", R"({"defaults": {"languages": "de_DE"}})",
                       R"("languages" in "defaults" must be an array of strings, but it is a string)"},
        FilterTypeCase{"DefaultPlatformsAsAnObject", R"({"defaults": {"platforms": {"x64": true}}})",
                       R"("platforms" in "defaults" must be an array of strings, but it is an object)"},
        FilterTypeCase{"RuleOsTypesAsAString", R"({"products": [{"name": "N", "os_types": "linux"}]})",
                       R"("os_types" in product 1 of "products" must be an array of strings, but it is a string)"},
        FilterTypeCase{"ProductsAsAnObject", R"({"products": {"app_id": "com.vorn.business.endpoint.ves.linux"}})",
                       R"("products" must be an array of objects, but it is an object)"},
        FilterTypeCase{"TopLevelArray", R"([{"app_id": "com.vorn.business.endpoint.ves.linux"}])",
                       "the top level of the file must be an object, but it is an array"},
        FilterTypeCase{"UseLegacyAsAnArray", R"({"use_legacy": []})",
                       R"("use_legacy" must be true or 1 (or false or 0), but it is an array)"},
        FilterTypeCase{"ListAsAStringAfterAByteOrderMark", "\xEF\xBB\xBF{\"defaults\": {\"languages\": \"de_DE\"}}",
                       R"("languages" in "defaults" must be an array of strings, but it is a string)"}),
    [](const ::testing::TestParamInfo<FilterTypeCase>& info) { return std::string(info.param.name); });

TEST_F(OfflineRepository, AListThatCannotBeWrittenIsSaidOnceBeforeAnythingIsAskedAndAFailedRunKeepsTheEarlierOne) {
  Serve();
  test::WriteFile(dir_ / "file", "");
  const std::string nowhere = dir_ / "file/list.csv";
  auto r = Run(Args(dir_ / "out", {"--dryRun", nowhere}));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(CountContaining(Lines(r.out), "Failed to open file: "), 1u) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Failed to open file: " + nowhere + " for writing Error:Not a directory"))
      << r.out;
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(TopNames(), (std::vector<std::string>{"control", "file", "root", "tmp"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  // One that fails only when written (a full device) is said once too, with its reason.
  if (test::Exists("/dev/full")) {
    r = Run(Args(dir_ / "out", {"--dryRun", "/dev/full"}));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(CountContaining(Lines(r.out), "Failed to open file: "), 1u) << r.out;
    EXPECT_TRUE(HasLine(r.out, "[error] Failed to open file: /dev/full for writing Error:No space left on device"))
        << r.out;
  }

  // A run that fails after the walk writes no list: the earlier one stays,
  // and nothing is left beside it.
  test::WriteFileMakingFolders(dir_ / "lists/list.csv", "an earlier list\n");
  test::WriteFile(dir_ / "control", "/v1/" + PackagePath(Paths::kSecondApp, "eula/1/manifest.qmf") + " 500\n");
  ForgetRequests();
  r = Run(Args(dir_ / "out", {"--dryRun", dir_ / "lists/list.csv", "--compatibilityVersion", "7.1"}));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(CountContaining(Requests(), "/metadata3 "), 0u);
  EXPECT_EQ(test::ReadFile(dir_ / "lists/list.csv"), "an earlier list\n");
  EXPECT_EQ(TreeOf(dir_ / "lists"), (Tree{{"list.csv", "an earlier list\n"}}));

  // The same list once the server answers.
  test::WriteFile(dir_ / "control", "");
  r = Run(Args(dir_ / "out", {"--dryRun", dir_ / "lists/list.csv", "--compatibilityVersion", "7.1"}));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Lines(test::ReadFile(dir_ / "lists/list.csv")).at(0),
            "app_id, name, version, language, os_type, platform, legacy, path, ");
  EXPECT_EQ(TreeOf(dir_ / "lists").size(), 1u);
}

// A list sent to the console is written where the console goes: a console
// redirected to a file (appended to or emptied first by the shell) keeps what
// it held and the run's log, and gets the list where the stream stands, as a
// pipe would.
TEST_F(OfflineRepository, ADryRunListToTheConsoleLandsInTheFileTheConsoleGoesToAfterWhatItHeld) {
  Serve();
  auto r = Run(Args(dir_ / "out", {"--dryRun", dir_ / "list.csv"}));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string list = test::ReadFile(dir_ / "list.csv");
  ASSERT_GT(Lines(list).size(), 1u) << list;
  // The log up to the list: all but the three lines that end a dry run.
  std::vector<std::string> logUpToTheList = Lines(r.out);
  ASSERT_GT(logUpToTheList.size(), 3u);
  logUpToTheList.resize(logUpToTheList.size() - 3);
  const std::string history = dir_ / "history.txt";
  for (const std::string target : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
    for (const std::string redirect : {">>", ">"}) {
      SCOPED_TRACE(target + " " + redirect);
      test::WriteFile(history, "an earlier line\nand another\n");
      // As a shell runs it for the user: the console and its errors go to the file.
      r = RunUnder({"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect + " '" + history + "' 2>&1"},
                   Args(dir_ / "out", {"--dryRun", target}));
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err << test::ReadFile(history);
      const std::string held = test::ReadFile(history);
      const std::string before = redirect == ">>" ? "an earlier line\nand another\n" : "";
      ASSERT_EQ(held.compare(0, before.size(), before), 0) << held;
      // The log, with the list whole in it after the lines logged before it was written.
      const size_t at = held.find(list);
      ASSERT_NE(at, std::string::npos) << held;
      EXPECT_EQ(Lines(held.substr(before.size(), at - before.size())), logUpToTheList) << held;
      EXPECT_EQ(Lines(held.substr(at + list.size())),
                (std::vector<std::string>{"[info] Mirror created successfully", "[info] Cleaning up.",
                                          "[info] Dry run finished: the products an offline repository run would "
                                          "download are listed in '" + target + "'"}))
          << held;
    }
  }
  // A console that is a pipe gets the list in the same place.
  r = Run(Args(dir_ / "out", {"--dryRun", "/dev/stdout"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const size_t at = r.out.find(list);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(Lines(r.out.substr(0, at)), logUpToTheList) << r.out;
  EXPECT_EQ(Lines(r.out.substr(at + list.size())).size(), 3u) << r.out;
}

// Object stores and CDNs do not merge slashes: every document and the
// package list are asked for with one slash after a base given with its final
// '/', and the layout of the copy stays that of the server.
TEST_F(OfflineRepository, ABaseEndingInSlashIsJoinedWithOneSlashForAServerThatDoesNotMergeThem) {
  Serve(Fault::kNone, "", {"--strict-slashes"});
  ASSERT_EQ(base_.back(), '/');
  auto r = Run(Args(dir_ / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(TreeOf(dir_ / "out"), TreeOf(dir_ / "root/v1"));
  EXPECT_EQ(CountContaining(Requests(), "//"), 0u);
  EXPECT_EQ(CountContaining(Requests(), "GET /v1/info.meta 200"), 1u);
  EXPECT_NE(CountContaining(Requests(), "GET /v1/PackageList.data 404"), 0u);
  EXPECT_EQ(CountContaining(Requests(), "/metadata 200"), 1u);  // the version-1 metadata file

  // A copy made with a filter file serves its package list to a run from it:
  // only the package the list names is asked for, and the run succeeds.
  const std::string copy = ServeFilteredCopy({"--strict-slashes"});
  r = Run(FromCopyArgs(copy, dir_ / "second", {"--compatibilityVersion", "7.1"}));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::vector<std::string> requests = Lines(test::ReadFile(dir_ / "copy-requests"));
  EXPECT_EQ(CountContaining(requests, "//"), 0u);
  EXPECT_EQ(CountContaining(requests, "GET /v1/PackageList.data 200"), 1u);
  EXPECT_EQ(CountContaining(requests, " 404"), 0u);
  EXPECT_TRUE(test::Exists(dir_ / ("second/" + PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb"))));
  EXPECT_FALSE(test::Exists(dir_ / ("second/" + PackagePath(Paths::kFirstApp, "8.0.0.1/vfs-linux.rpm"))));
}

// A copy made with a filter file holds metadata3 only. A default run from it
// still fails (a missing index never publishes a tree without it), saying why
// and what mirrors it; other failures of the index keep their own words.
TEST_F(OfflineRepository, ADefaultRunFromAFilteredCopySaysItHoldsNoVersionOneMetadata) {
  Serve();
  const std::string copy = ServeFilteredCopy();
  auto r = Run(FromCopyArgs(copy, dir_ / "second"));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  const std::string hint = "[error] The repository " + copy + " holds no version-1 metadata (" + copy +
                           "info.meta was not found), only metadata3, as a copy made with --filterFilePath "
                           "does: --compatibilityVersion 7.1 or higher mirrors it";
  EXPECT_TRUE(HasLine(r.out, hint)) << r.out;
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos);
  EXPECT_FALSE(test::Exists(dir_ / "second"));

  // An index that is there but cannot be had, or a run that reads version-1
  // metadata only, is no copy of that kind.
  test::WriteFile(dir_ / "copy-control", "/v1/info.meta 500\n");
  r = Run(FromCopyArgs(copy, dir_ / "second"));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.out.find("holds no version-1 metadata"), std::string::npos) << r.out;
  test::WriteFile(dir_ / "copy-control", "");
  r = Run(FromCopyArgs(copy, dir_ / "second", {"--compatibilityVersion", "7.0"}));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLineWith(r.out, {"[error] GetFile: Object '" + copy + "info.meta' not found"})) << r.out;
  EXPECT_EQ(r.out.find("holds no version-1 metadata"), std::string::npos) << r.out;

  r = Run(FromCopyArgs(copy, dir_ / "second", {"--compatibilityVersion", "7.1"}));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(test::Exists(dir_ / ("second/" + PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb"))));
}

struct HostileCase {
  const char* name;
  Fault fault;
  std::vector<std::string> extra;
  const char* neverAsked;  // no request names this
};

class HostileRepository : public OfflineRepository, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileRepository, NamesOutsideTheRepositoryAreRefusedBeforeTheyAreAskedFor) {
  const HostileCase& c = GetParam();
  Serve(c.fault);
  const std::string output = EarlierOutput();
  const auto r = Run(Args(output, c.extra));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("Refused path for '"), std::string::npos) << r.out;
  // The collected failures end the log one per line.
  EXPECT_NE(r.out.find("': outside the repository\n"), std::string::npos) << r.out;
  EXPECT_EQ(CountContaining(Requests(), c.neverAsked), 0u);
  EXPECT_EQ(TreeOf(output), EarlierTree());
  // Nothing landed beside the folders the run was given.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "root" || name == "requests" || name == "work" || name == "out" || name == "tmp" ||
                name == "control")
        << name;
  }
  for (const auto& [path, bytes] : TreeOf(dir_ / "work")) {
    const std::string name = fs::path(path).filename();
    EXPECT_TRUE(name != "x.deb" && name != "escape.txt") << path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostileRepository,
    ::testing::Values(HostileCase{"Metadata3Path", Fault::kMetadata3PathEscapes, {}, "/x.deb "},
                      HostileCase{"EulaDocument", Fault::kEulaDocumentEscapes, {}, "/escape.txt "},
                      HostileCase{"V1Path", Fault::kV1PathEscapes, {"--compatibilityVersion", "7.0"}, "/x.deb "},
                      HostileCase{"V1OtherHost", Fault::kV1PathOtherHost, {"--compatibilityVersion", "7.0"}, "/x.deb "},
                      HostileCase{"V1Index", Fault::kV1IndexEscapes, {"--compatibilityVersion", "7.0"}, "/m/"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// The work and output folders take the repository's layout, and the run
// keeps its own files at their top: its lock, the download cache, a fresh
// file system's lost+found. A server file of such a name is refused like one
// that climbs out, before it is asked for, and both folders stay as they
// were; a name that only looks like one, or lies deeper, is the server's.
struct TopNameCase {
  const char* name;
  const char* packagePath;  // of the version-1 package, its product line at the top
  bool refused;
};

class RunOwnTopName : public OfflineRepository, public ::testing::WithParamInterface<TopNameCase> {};

TEST_P(RunOwnTopName, AServerFileNamedLikeTheRunsOwnIsRefusedAndTheFoldersStayAsTheyWere) {
  const TopNameCase& c = GetParam();
  Serve();
  // A clean run first: the work folder holds its cache, and the output its
  // tree beside a real lost+found that fsck has put a file in.
  auto r = Run(Args(dir_ / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  test::WriteFileMakingFolders(dir_ / "out/lost+found/#131073", "what fsck found");
  const Tree earlier = TreeOf(dir_ / "out");
  const auto served = [&] {
    Tree tree = TreeOf(dir_ / "root/v1");
    tree["lost+found/#131073"] = "what fsck found";
    return tree;
  };

  kit::RepositoryTree hostile = StandardTree();
  kit::PlaceLegacyLineAtTop(hostile, c.packagePath);
  ReplaceServedTree(hostile);
  ForgetRequests();
  r = Run(Args(dir_ / "out"));
  if (!c.refused) {
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(TreeOf(dir_ / "out"), served());
    EXPECT_EQ(TreeOf(dir_ / "out").count(c.packagePath), 1u);
    return;
  }
  EXPECT_EQ(r.exitCode, 1) << r.out;
  const std::string url = base_ + c.packagePath;
  EXPECT_TRUE(HasLineWith(r.out, {"Refused path for '" + url + "': outside the repository"})) << r.out;
  EXPECT_EQ(CountContaining(Requests(), "/v1/" + std::string(c.packagePath) + " "), 0u);
  EXPECT_EQ(TreeOf(dir_ / "out"), earlier);
  // The lock went with the run, and the cache is the run's own: both cache
  // files alike, each file they name in place.
  EXPECT_FALSE(test::Exists(dir_ / "work/.skerry-lock"));
  const std::string cache = test::ReadFile(dir_ / "work/CachingMetada.data");
  EXPECT_NE(cache.find("\"cachedItems\""), std::string::npos) << cache;
  EXPECT_EQ(cache, test::ReadFile(dir_ / "work/CachingMetadaBackup.data"));
  const std::string key = "\"localFile\" : \"";
  for (size_t at = cache.find(key); at != std::string::npos; at = cache.find(key, at + 1)) {
    const size_t start = at + key.size();
    const std::string local = cache.substr(start, cache.find('"', start) - start);
    EXPECT_TRUE(fs::is_regular_file(local)) << local;
  }

  // The clean tree again on the same folders: nothing refuses the run.
  ReplaceServedTree(StandardTree());
  r = Run(Args(dir_ / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(TreeOf(dir_ / "out"), served());
}

INSTANTIATE_TEST_SUITE_P(
    Names, RunOwnTopName,
    ::testing::Values(TopNameCase{"LockFile", ".skerry-lock", true},
                      TopNameCase{"DownloadCache", "CachingMetada.data", true},
                      TopNameCase{"LostAndFoundFile", "lost+found", true},
                      TopNameCase{"LostAndFoundFolder", "lost+found/x.deb", true},
                      TopNameCase{"LookAlike", "lost+found2", false},
                      TopNameCase{"LockNameDeeper", "a/.skerry-lock", false},
                      // The name a file of the tree once took while it was linked
                      // into the new tree: that file lost its neighbour.
                      TopNameCase{"LinkNameOfChanges", "changes-6.5.txt.link", false},
                      TopNameCase{"LinkNameOfEula", "eula-6.5.txt.link", false}),
    [](const ::testing::TestParamInfo<TopNameCase>& info) { return std::string(info.param.name); });

TEST_F(OfflineRepository, OutputFoldersThatHoldTheSystemOrTheWorkFolderAreRefused) {
  base_ = "http://127.0.0.1:9/v1/";
  test::WriteFileMakingFolders(dir_ / "work/keep.txt", "kept");
  test::WriteFileMakingFolders(dir_ / "parent/work/keep.txt", "kept");
  struct Case {
    std::string output;
    std::string work;
  };
  const Case cases[] = {{"/", dir_ / "work"},
                        {dir_ / "work", dir_ / "work"},
                        {dir_ / "work/../work/", dir_ / "work"},
                        {dir_ / "parent", dir_ / "parent/work"}};
  for (const Case& c : cases) {
    const auto r = Run({"--repositoryServer", base_, "--intermediateRepositoryDirectory", c.work,
                        "--outputRepositoryDirectory", c.output});
    EXPECT_EQ(r.exitCode, 1) << c.output << "\n" << r.out;
    EXPECT_NE(r.out.find("[error] Refused output directory '"), std::string::npos) << r.out;
  }
  EXPECT_EQ(test::ReadFile(dir_ / "work/keep.txt"), "kept");
  EXPECT_EQ(test::ReadFile(dir_ / "parent/work/keep.txt"), "kept");
}

TEST_F(OfflineRepository, CompatibilityVersionChoosesTheMetadataFormats) {
  Serve();
  test::WriteFile(dir_ / "filter.json", R"({"products": []})");
  auto r = Run(Args(dir_ / "out", {"--compatibilityVersion", "7.0", "--filterFilePath", dir_ / "filter.json"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(HasLine(r.out, "[error] Invalid option: Cannot run filter with compatibility version older than 7.1.0.0"))
      << r.out;
  EXPECT_TRUE(Requests().empty());

  r = Run(Args(dir_ / "out", {"--compatibilityVersion", "7.0"}));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(CountContaining(Requests(), "/metadata3 "), 0u);
  EXPECT_EQ(CountContaining(Requests(), "/info.meta "), 1u);
  EXPECT_TRUE(fs::exists(dir_ / ("out/" + PackagePath(Paths::kLegacyKey, "legacy-server-6.5.0.1.deb"))));

  ForgetRequests();
  r = Run(Args(dir_ / "out", {"--compatibilityVersion", "7.1"}));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(CountContaining(Requests(), "/info.meta "), 0u);
  EXPECT_EQ(CountContaining(Requests(), "/metadata3 "), Skerry::Applications().size());
  EXPECT_FALSE(fs::exists(dir_ / ("out/" + PackagePath(Paths::kLegacyKey, "legacy-server-6.5.0.1.deb"))));
}

TEST_F(OfflineRepository, ForgedMetadataFailsTheRunAfterTheRestIsFetched) {
  Serve(Fault::kMetadata3BadSignature);
  const std::string output = EarlierOutput();
  const auto r = Run(Args(output));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  const std::string forged = base_ + kit::Metadata3Path(Paths::kFirstApp);
  EXPECT_NE(r.out.find("[error] CMetadataProcessorV3: " + forged + " is not synchronized: "), std::string::npos)
      << r.out;
  EXPECT_EQ(CountContaining(Requests(), "/7.1.0.5/ves-linux.deb 200"), 1u);
  EXPECT_EQ(TreeOf(output), EarlierTree());
  // Nothing of the forged document was kept.
  EXPECT_FALSE(fs::exists(dir_ / ("work/" + kit::Metadata3Path(Paths::kFirstApp))));
}

struct UnreadableCase {
  const char* name;
  Fault fault;
  std::vector<std::string> extra;
  std::string said;  // the error: names the file ("<base>" the repository base) and what is wrong
};

class UnreadableInput : public OfflineRepository, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableInput, EndsTheRunWithAClearErrorAndLeavesTheOutput) {
  const UnreadableCase& c = GetParam();
  Serve(c.fault);
  const std::string output = EarlierOutput();
  const auto r = Run(Args(output, c.extra));
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  std::string said = c.said;
  said.replace(said.find("<base>"), 6, base_);
  EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos);
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(TreeOf(output), EarlierTree());
}

INSTANTIATE_TEST_SUITE_P(
    Documents, UnreadableInput,
    ::testing::Values(
        UnreadableCase{"Metadata3NestedPastTheParser", Fault::kMetadata3Nested, {},
                       "[error] CMetadataProcessorV3: <base>" + kit::Metadata3Path(Paths::kFirstApp) +
                           " is not synchronized: the document is not JSON or nests deeper than 500 levels"},
        UnreadableCase{"VersionOneMetadataNested", Fault::kV1MetadataNested, {"--compatibilityVersion", "7.0"},
                       "[error] Parsing file '<base>" + kit::AppFolder(Paths::kLegacyKey) +
                           "metadata': JSON nested deeper than 500 levels"},
        UnreadableCase{"InfoMetaNested", Fault::kInfoMetaNested, {"--compatibilityVersion", "7.0"},
                       "[error] Parsing file '<base>info.meta': JSON nested deeper than 500 levels"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

TEST_F(OfflineRepository, FilterFileNestedPastTheLimitIsAClearError) {
  base_ = "http://127.0.0.1:9/v1/";
  test::WriteFile(dir_ / "filter.json", std::string(100000, '['));
  const std::string output = EarlierOutput();
  const auto r = Run(Args(output, {"--filterFilePath", dir_ / "filter.json"}));
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(TreeOf(output), EarlierTree());
  EXPECT_TRUE(HasLine(r.out, "[error] MirrorRepositoryFilter: Failed to read json file, check if it has correct "
                             "format, error: " + (dir_ / "filter.json") + ": JSON nested deeper than 500 levels"))
      << r.out;
}

TEST_F(OfflineRepository, PackageNameThatIsNotUtf8IsRefusedNotShortenedOntoTheMetadata3) {
  Serve(Fault::kPackagePathNotUtf8);
  const std::string output = EarlierOutput();
  const auto r = Run(Args(output));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  const std::string url = base_ + kit::AppFolder(Paths::kFirstApp) + "metadata3\xFF";
  EXPECT_NE(r.out.find("[error] Downloading product: " + url + " (file: " + url + " ) failed with : Refused path for '" +
                       url + "': not valid UTF-8"),
            std::string::npos)
      << r.out;
  // Refused before it was asked for; the signed document was fetched as usual.
  EXPECT_EQ(CountContaining(Requests(), "metadata3\xFF"), 0u);
  EXPECT_EQ(CountContaining(Requests(), "metadata3%FF"), 0u);
  EXPECT_EQ(CountContaining(Requests(), "/" + kit::Metadata3Path(Paths::kFirstApp) + " 200"), 1u);
  EXPECT_EQ(TreeOf(output), EarlierTree());
}

struct OversizedCase {
  const char* name;
  std::string path;     // below the base
  std::string control;  // the server's fault for it
  bool refusalLogged;   // the processor names the refusal (a manifest's failure is only counted)
};

class OversizedDocument : public OfflineRepository, public ::testing::WithParamInterface<OversizedCase> {};

TEST_P(OversizedDocument, IsRefusedAtTheLimitAndNothingOfItIsKept) {
  const OversizedCase& c = GetParam();
  Serve(Fault::kNone, "/v1/" + c.path + " " + c.control + "\n");
  const std::string output = EarlierOutput();
  const auto r = Run(Args(output, {"--compatibilityVersion", "7.1"}));
  const std::string url = base_ + c.path;
  if (c.refusalLogged) {
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("[error] CMetadataProcessorV3: " + url + " is not synchronized: Repository: Refused document '" +
                         url + "': larger than 67108864 bytes"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(TreeOf(output), EarlierTree());
  } else {
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("[error] CMetadataProcessorV3: Downloading file from " + url + " has failed 3 times."),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(r.signal, 0);
  // What the run could have held of it: each answer was given up at the
  // limit (64 MiB read, the socket buffers beside it), never 128 MiB.
  const std::vector<uint64_t> sent = EndlessBytesSent(c.path, 1);
  ASSERT_FALSE(sent.empty()) << test::ReadFile(dir_ / "requests");
  EXPECT_LE(sent.size(), 4u);
  for (const uint64_t bytes : sent) EXPECT_LT(bytes, 128ull << 20);
  EXPECT_FALSE(fs::exists(dir_ / ("work/" + c.path)));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, OversizedDocument,
    ::testing::Values(
        // An announced 20 GiB is refused at the first piece (the server gives up
        // at 256 MiB, so a client without a limit cannot run away).
        OversizedCase{"Metadata3Of20GiB", kit::Metadata3Path(Paths::kFirstApp), "endless 21474836480 268435456", true},
        // 200 MB: the signed document's bytes over and over.
        OversizedCase{"Metadata3Of200MB", kit::Metadata3Path(Paths::kFirstApp), "endless 209715200", true},
        // Without a length the count of bytes read stops it (the server gives
        // up at 256 MiB, so a client without a limit cannot run away).
        OversizedCase{"EndlessMetadata3", kit::Metadata3Path(Paths::kFirstApp), "endless 0 268435456", true},
        OversizedCase{"EndlessEulaManifest", kit::AppFolder(Paths::kSecondApp) + "eula/1/manifest.qmf",
                      "endless 0 268435456", false}),
    [](const ::testing::TestParamInfo<OversizedCase>& info) { return std::string(info.param.name); });

TEST_F(OfflineRepository, HostThatDoesNotExistFailsTheRun) {
  const std::string output = EarlierOutput();
  const auto r = Run(Args(output, {}, "http://repo.invalid/v1/"));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos);
  EXPECT_EQ(TreeOf(output), EarlierTree());
}

TEST_F(OfflineRepository, AFailedRunEndsItsLogSayingTheOutputWasLeftAsItWas) {
  // A server that is gone (version-1 metadata only: its one index fails at once).
  Serve();
  const std::string dead = base_;
  server_.reset();
  const std::string output = EarlierOutput();
  auto r = Run(Args(output, {"--compatibilityVersion", "7.0"}, dead));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(Lines(r.out).back(),
            "[error] The offline repository was not created: the output directory was left as it was")
      << r.out;
  EXPECT_EQ(TreeOf(output), EarlierTree());

  // The same for a run whose failed documents are each named on a line of their own.
  Serve(Fault::kMetadata3BadSignature);
  r = Run(Args(output));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(Lines(r.out).back(),
            "[error] The offline repository was not created: the output directory was left as it was")
      << r.out;
  EXPECT_EQ(TreeOf(output), EarlierTree());
}

// A temporary folder the run cannot use, whatever the reason, is named with
// TMPDIR and its value, and the dry run works in /tmp.
TEST_F(OfflineRepository, ADryRunWithATemporaryFolderItCannotUseWorksInTmp) {
  Serve();
  test::WriteFile(dir_ / "file", "");
  // A user's folder the run may not write (root may write anything but a read-only mount).
  test::ScopedBindMount readOnly(dir_ / "tmp", dir_ / "read-only", true);
  if (!readOnly.mounted()) GTEST_SKIP() << "this test may not mount";
  const struct {
    std::string folder;
    std::string why;
  } cases[] = {{"/nonexistent", "names no folder"},
               {dir_ / "file", "names no folder"},
               {dir_ / "read-only", "cannot be written (Read-only file system)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    env_["TMPDIR"] = c.folder;
    fs::remove(dir_ / "list.csv");
    const auto r = Run(Args(dir_ / "out", {"--dryRun", dir_ / "list.csv"}));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<std::string> csv = Lines(test::ReadFile(dir_ / "list.csv"));
    ASSERT_GT(csv.size(), 1u);
    EXPECT_EQ(csv[0], "app_id, name, version, language, os_type, platform, legacy, path, ");
    EXPECT_TRUE(HasLine(r.out, "[warning] TMPDIR '" + c.folder + "' " + c.why + ": temporary files go to /tmp"))
        << r.out;
    EXPECT_FALSE(HasLineWith(r.out, {"output directory"})) << r.out;
    EXPECT_FALSE(HasLineWith(r.out, {"Cannot remove temporary folder"})) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

// The log of a run that publishes into the output folder must not lie in it:
// the publish keeps nothing there but the repository.
TEST_F(OfflineRepository, ALogFileInTheOutputIsRefusedAndOneBesideItKeepsTheWholeRun) {
  Serve();
  auto r = Run(Args(dir_ / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const Tree published = TreeOf(dir_ / "out");
  fs::create_directory_symlink(dir_ / "out", dir_ / "link");
  for (const std::string& log : {dir_ / "out/skerry.log", dir_ / "out/logs/skerry.log", dir_ / "link/skerry.log",
                                 dir_ / "work/../out/skerry.log", dir_ / "out"})
    ExpectLogInOutputRefused(log, dir_ / "out", published);
  // The same through a link to the output, and for an output not made yet.
  r = Run(Args(dir_ / "link", {"--logFilename", dir_ / "out/skerry.log"}));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  r = Run(Args(dir_ / "new", {"--logFilename", dir_ / "new/skerry.log"}));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "new"));

  // Beside the output (a name that only begins like it included), the log holds the whole run.
  for (const std::string& log : {dir_ / "skerry.log", dir_ / "out2.log"}) {
    r = Run(Args(dir_ / "out", {"--logFilename", log}));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(TreeOf(dir_ / "out"), published);
    const std::vector<std::string> console = Lines(r.out);
    const std::vector<std::string> file = Lines(test::ReadFile(log));
    ASSERT_EQ(file.size(), console.size()) << test::ReadFile(log);
    for (size_t i = 0; i < file.size(); ++i) {
      const std::string& shown = console[i];
      EXPECT_EQ(file[i].substr(file[i].size() - std::min(file[i].size(), shown.size())), shown) << i;
    }
    EXPECT_EQ(console.back(), "[info] Mirror created successfully");
  }
}

// The output shown at a second place by a bind mount is the same folder: a
// log named through that place would be lost in the publish all the same.
TEST_F(OfflineRepository, ALogFileInTheOutputThroughABindMountOfItIsRefused) {
  Serve();
  auto r = Run(Args(dir_ / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const Tree published = TreeOf(dir_ / "out");
  fs::create_directories(dir_ / "logs");
  test::ScopedBindMount view(dir_ / "out", dir_ / "view");
  test::ScopedBindMount logsView(dir_ / "logs", dir_ / "logs-view");
  if (!view.mounted() || !logsView.mounted()) GTEST_SKIP() << "this test may not mount";
  for (const std::string& log : {dir_ / "view/skerry.log", dir_ / "view/logs/skerry.log", dir_ / "view"})
    ExpectLogInOutputRefused(log, dir_ / "out", published);
  // A bind mount of another folder holds the log of the whole run.
  ForgetRequests();
  r = Run(Args(dir_ / "out", {"--logFilename", dir_ / "logs-view/skerry.log"}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Lines(test::ReadFile(dir_ / "logs/skerry.log")).size(), Lines(r.out).size());
  EXPECT_EQ(TreeOf(dir_ / "out"), published);
}

// Options an offline repository run does not read: one warning line names
// them, and the run is the run without them.
TEST_F(OfflineRepository, OptionsARepositoryRunIgnoresAreWarnedOnceAndChangeNothing) {
  Serve();
  const auto plain = Run(Args(dir_ / "out"));
  ASSERT_EQ(plain.exitCode, 0) << plain.out;
  const Tree published = TreeOf(dir_ / "out");
  const std::vector<std::string> plainRequests = Requests();
  struct Case {
    std::vector<std::string> extra;
    std::string warning;
  };
  const Case cases[] = {
      {{"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "mwork", "--updateServer",
        "http://127.0.0.1:9/vorn_upd/rk6/", "--outputDirectory", dir_ / "mirror", "--mirrorOnlyLevelUpdates",
        "--mirrorFileFormat", "exe", "--excludedProducts", "rk4"},
       "[warning] Ignored options of the module mirror (this is an offline repository run): --mirrorType, "
       "--intermediateUpdateDirectory, --updateServer, --outputDirectory, --excludedProducts, "
       "--mirrorOnlyLevelUpdates, --mirrorFileFormat"},
      {{"--useSecureConnection"},
       "[warning] Ignored option: --useSecureConnection (--repositoryServer gives an http:// URL, which is used "
       "as given)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra[0]);
    fs::remove_all(dir_ / "out");
    fs::remove_all(dir_ / "work");
    ForgetRequests();
    const auto r = Run(Args(dir_ / "out", c.extra));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(CountContaining(Lines(r.out), "[warning]"), 1u) << r.out;
    EXPECT_TRUE(HasLine(r.out, c.warning)) << r.out;
    std::vector<std::string> rest = Lines(r.out);
    std::erase(rest, c.warning);
    EXPECT_EQ(WithoutRunNames(rest), WithoutRunNames(Lines(plain.out)));
    EXPECT_EQ(TreeOf(dir_ / "out"), published);
    EXPECT_EQ(Requests(), plainRequests);
    for (const char* folder : {"mwork", "mirror"}) EXPECT_FALSE(fs::exists(dir_ / folder)) << folder;
  }
}



TEST_F(OfflineRepository, ARepositoryThatFindsNoMetadataFailsAndKeepsTheOutput) {
  Serve();
  auto r = Run(Args(dir_ / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const Tree good = TreeOf(dir_ / "out");
  test::WriteFile(dir_ / "filter.json", R"({"products": [{"app_id": ")" + std::string(Paths::kSecondApp) + R"("}]})");
  // A mistyped path: every document answers 404.
  const std::string wrong = "http://127.0.0.1:" + std::to_string(server_->port()) + "/v2/";
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--compatibilityVersion", "7.1"},
        std::vector<std::string>{"--filterFilePath", dir_ / "filter.json"}}) {
    r = Run(Args(dir_ / "out", extra, wrong));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(HasLine(r.out, "[error] The repository " + wrong +
                                   " holds no metadata: no metadata document was found there"))
        << r.out;
    EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos);
    EXPECT_EQ(TreeOf(dir_ / "out"), good);
  }
  // A filter that keeps nothing of a repository that is there is still a success.
  test::WriteFile(dir_ / "filter.json", R"({"products": [{"app_id": "com.vorn.none"}]})");
  r = Run(Args(dir_ / "out2", {"--filterFilePath", dir_ / "filter.json"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST_F(OfflineRepository, ALicenceManifestThatCannotBeFetchedFailsTheRun) {
  Serve();
  const std::string output = EarlierOutput();
  const std::string manifest = "/v1/" + PackagePath(Paths::kSecondApp, "eula/1/manifest.qmf");
  test::WriteFile(dir_ / "control", manifest + " 500\n");
  const auto r = Run(Args(output, {"--compatibilityVersion", "7.1"}));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("[error] CMetadataProcessorV3: http://127.0.0.1:" + std::to_string(server_->port()) +
                       manifest + " is not synchronized: "),
            std::string::npos)
      << r.out;
  // The other product was still fetched; nothing was published.
  EXPECT_EQ(CountContaining(Requests(), "/8.0.0.1/vfs-linux.rpm 200"), 1u);
  EXPECT_EQ(TreeOf(output), EarlierTree());
}

TEST_F(OfflineRepository, OutputFoldersThatAreNotOursAreRefusedAndKept) {
  Serve();
  test::WriteFileMakingFolders(dir_ / "home/notes.txt", "the user's notes");
  auto r = Run(Args(dir_ / "home"));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Refused output directory '" + (dir_ / "home") +
                                 "': it is not empty and holds no repository written by this program"))
      << r.out;
  EXPECT_EQ(TreeOf(dir_ / "home"), (Tree{{"notes.txt", "the user's notes"}}));

  test::WriteFile(dir_ / "file", "a file of the user");
  r = Run(Args(dir_ / "file"));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Refused output directory '" + (dir_ / "file") + "': it is not a directory"))
      << r.out;
  EXPECT_EQ(test::ReadFile(dir_ / "file"), "a file of the user");
  EXPECT_TRUE(Requests().empty());

  // An earlier output is taken and replaced.
  r = Run(Args(EarlierOutput()));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(TreeOf(dir_ / "out"), TreeOf(dir_ / "root/v1"));
}

TEST_F(OfflineRepository, FoldersNamedWithBytesThatAreNoUtf8AreUsedAsNamed) {
  Serve();
  const std::string output = dir_ / "out\xff";
  const std::string work = dir_ / "work\xff";
  const auto r = Run({"--repositoryServer", base_, "--intermediateRepositoryDirectory", work,
                      "--outputRepositoryDirectory", output});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(TreeOf(output), TreeOf(dir_ / "root/v1"));
  EXPECT_TRUE(fs::exists(work + "/CachingMetada.data"));
  EXPECT_EQ(TopNames(), (std::vector<std::string>{"control", "out\xff", "requests", "root", "tmp", "work\xff"}));
}

TEST_F(OfflineRepository, ARunStoppedBySigtermOrSigintLeavesNoStagingFolder) {
  Serve();
  const std::string output = EarlierOutput();
  for (const int signal : {SIGTERM, SIGINT}) {
    const auto r = RunStoppedWhileAPackageIsSlow(output, signal);
    EXPECT_EQ(r.exitCode, 1) << "signal " << signal << "\n" << r.out;
    EXPECT_EQ(TreeOf(output), EarlierTree());
    EXPECT_EQ(TopNames(), (std::vector<std::string>{"control", "out", "requests", "root", "tmp", "work"}));
  }
}

TEST_F(OfflineRepository, AStagingFolderOfAKilledRunIsRemovedByTheNextRunButALookAlikeStays) {
  Serve();
  const std::string output = EarlierOutput();
  auto r = RunStoppedWhileAPackageIsSlow(output, SIGKILL);
  EXPECT_EQ(r.signal, SIGKILL);
  // It was staged inside the output folder, which stays in place.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(output))
    if (entry.path().filename().string().rfind(".skerry-staging-", 0) == 0) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  test::WriteFileMakingFolders(dir_ / ".out.skerry-staging-feedbeef/notes.txt", "not a run's");

  // The killed run's lock file stayed; it holds nothing any more.
  EXPECT_TRUE(fs::exists(output + "/.skerry-lock"));

  test::WriteFile(dir_ / "control", "");
  r = Run(Args(output));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_EQ(test::ReadFile(dir_ / ".out.skerry-staging-feedbeef/notes.txt"), "not a run's");
  EXPECT_EQ(TreeOf(output), TreeOf(dir_ / "root/v1"));
  fs::remove_all(dir_ / ".out.skerry-staging-feedbeef");
  EXPECT_EQ(TopNames(), (std::vector<std::string>{"control", "out", "requests", "root", "tmp", "work"}));
  EXPECT_FALSE(fs::exists(dir_ / "work/.skerry-lock"));
}

// A second run on an output that a run is publishing to, or on its work
// folder (a cron run overlapping a manual one): refused at once, whatever it
// was asked to fetch, and nothing deleted; the first run publishes its whole tree.
TEST_F(OfflineRepository, ASecondRunOnAFolderInUseIsRefusedAtOnceAndTheFirstPublishesItsWholeTree) {
  Serve();
  auto r = Run(Args(dir_ / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const Tree good = TreeOf(dir_ / "out");
  ASSERT_EQ(good, TreeOf(dir_ / "root/v1"));

  const std::string held = "/v1/" + PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb");
  test::WriteFile(dir_ / "control", held + " hold\n");
  // A mistyped path, and the right one.
  const std::string wrong = "http://127.0.0.1:" + std::to_string(server_->port()) + "/v2/";
  r = Run(Args(dir_ / "out"), [&](pid_t) {
    const bool holding = WaitForRequest("GET " + held + " 0 hold");
    EXPECT_TRUE(holding);
    const std::vector<std::string> during = TopNames();
    const auto insideDuring = fs::directory_iterator(dir_ / "out");
    EXPECT_EQ(std::count_if(begin(insideDuring), end(insideDuring),
                            [](const fs::directory_entry& entry) {
                              return entry.path().filename().string().rfind(".skerry-staging-", 0) == 0;
                            }),
              1);
    for (const std::string& server : {wrong, base_}) {
      const auto second = Run(Args(dir_ / "out", {}, server));
      EXPECT_EQ(second.exitCode, 1) << second.out;
      EXPECT_TRUE(HasLine(second.out, "[error] The output directory '" + (dir_ / "out") +
                                          "' is in use by another run"))
          << second.out;
      EXPECT_EQ(second.out.find("Mirror created successfully"), std::string::npos);
      EXPECT_EQ(TopNames(), during);
      EXPECT_EQ(WithoutRunEntries(TreeOf(dir_ / "out")), good);
    }
    // Another output, the same work folder: its cache files are the first run's.
    const auto third = Run(Args(dir_ / "out2"));
    EXPECT_EQ(third.exitCode, 1) << third.out;
    EXPECT_TRUE(HasLine(third.out, "[error] The intermediate directory '" + (dir_ / "work") +
                                       "' is in use by another run"))
        << third.out;
    EXPECT_EQ(TopNames(), during);
    test::WriteFile(dir_ / "control", "");
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[info] Mirror created successfully")) << r.out;
  EXPECT_EQ(TreeOf(dir_ / "out"), good);
  EXPECT_EQ(CountContaining(Requests(), "/v2/"), 0u);
  EXPECT_EQ(TopNames(), (std::vector<std::string>{"control", "out", "requests", "root", "tmp", "work"}));
  EXPECT_FALSE(fs::exists(dir_ / "work/.skerry-lock"));
}

// A newly made ext file system holds lost+found at its top: an output
// folder holding it is taken, and it stays where it is through publishing.
TEST_F(OfflineRepository, AnOutputHoldingLostAndFoundIsTakenAndKeepsIt) {
  Serve();
  // Only an empty lost+found, and an earlier tree beside it.
  for (const bool earlierTree : {false, true}) {
    const std::string output = earlierTree ? EarlierOutput() : dir_ / "fresh";
    fs::create_directories(output + "/lost+found");
    struct stat before {};
    ASSERT_EQ(::stat((output + "/lost+found").c_str(), &before), 0);
    const auto r = Run(Args(output));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(HasLine(r.out, "[info] Mirror created successfully")) << r.out;
    EXPECT_EQ(TreeOf(output), TreeOf(dir_ / "root/v1"));
    struct stat after {};
    ASSERT_EQ(::stat((output + "/lost+found").c_str(), &after), 0) << "earlier tree: " << earlierTree;
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(fs::is_empty(output + "/lost+found"));
  }
  EXPECT_EQ(TopNames(), (std::vector<std::string>{"control", "fresh", "out", "requests", "root", "tmp", "work"}));
}

TEST_F(OfflineRepository, AFreshExtFileSystemIsAnOutput) {
  Serve();
  const test::LoopDisk disk(dir_ / "disk.img", dir_ / "out", 16);
  if (!disk.mounted()) GTEST_SKIP() << "this test may not make and mount an ext file system: " << disk.why();
  ASSERT_TRUE(fs::is_directory(dir_ / "out/lost+found"));
  for (int run = 0; run < 2; ++run) {
    const auto r = Run(Args(dir_ / "out"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(TreeOf(dir_ / "out"), TreeOf(dir_ / "root/v1")) << "run " << run;
    EXPECT_TRUE(fs::is_directory(dir_ / "out/lost+found")) << "run " << run;
  }
  EXPECT_EQ(TopNames(), (std::vector<std::string>{"control", "disk.img", "out", "requests", "root", "tmp", "work"}));
}

// A bind mount of a folder of the same file system as output (a served
// folder shown where the web server looks): taken and published run after
// run, and a run that names the folder behind the mount while one runs
// through the mount is refused, as for any other name of the folder.
TEST_F(OfflineRepository, ABindMountedOutputIsPublishedAndItsFolderIsInUseUnderBothNames) {
  Serve();
  fs::create_directories(dir_ / "real");
  test::ScopedBindMount bound(dir_ / "real", dir_ / "out");
  if (!bound.mounted()) GTEST_SKIP() << "this test may not mount";
  const std::vector<std::string> top = {"control", "out", "real", "requests", "root", "tmp", "work"};
  for (int run = 0; run < 2; ++run) {
    const auto r = Run(Args(dir_ / "out"));
    ASSERT_EQ(r.exitCode, 0) << "run " << run << "\n" << r.out;
    EXPECT_TRUE(HasLine(r.out, "[info] Mirror created successfully")) << r.out;
    // Behind the mount the served tree, and nothing of the run's own.
    EXPECT_EQ(TreeOf(dir_ / "real"), TreeOf(dir_ / "root/v1")) << "run " << run;
    EXPECT_EQ(TopNames(), top);
  }
  const Tree good = TreeOf(dir_ / "real");

  const std::string held = "/v1/" + PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb");
  test::WriteFile(dir_ / "control", held + " hold\n");
  const auto r = Run(Args(dir_ / "out"), [&](pid_t) {
    EXPECT_TRUE(WaitForRequest("GET " + held + " 0 hold"));
    const auto second = Run(Args(dir_ / "real"));
    EXPECT_EQ(second.exitCode, 1) << second.out;
    EXPECT_TRUE(HasLine(second.out, "[error] The output directory '" + (dir_ / "real") + "' is in use by another run"))
        << second.out;
    EXPECT_EQ(TopNames(), top);
    test::WriteFile(dir_ / "control", "");
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(TreeOf(dir_ / "real"), good);
  EXPECT_EQ(TopNames(), top);

  // The other way round: the first run goes through the folder behind the
  // mount, the second through the mount.
  ForgetRequests();
  test::WriteFile(dir_ / "control", held + " hold\n");
  const auto behind = Run(Args(dir_ / "real"), [&](pid_t) {
    EXPECT_TRUE(WaitForRequest("GET " + held + " 0 hold"));
    const std::vector<std::string> during = TopNames();
    const auto second = Run(Args(dir_ / "out"));
    EXPECT_EQ(second.exitCode, 1) << second.out;
    EXPECT_TRUE(HasLine(second.out, "[error] The output directory '" + (dir_ / "out") + "' is in use by another run"))
        << second.out;
    EXPECT_EQ(TopNames(), during);
    test::WriteFile(dir_ / "control", "");
  });
  EXPECT_EQ(behind.exitCode, 0) << behind.out;
  EXPECT_EQ(TreeOf(dir_ / "real"), good);
  EXPECT_EQ(TopNames(), top);
}

// An output folder that is also shown elsewhere (a container's volume, a
// service's bind-mounted path, a second web root): every run publishes into
// the folder itself, so the other view shows what the output holds, and the
// folder stays the one it was before the first run.
TEST_F(OfflineRepository, AnOutputMountedElsewhereShowsEveryRunsTreeThereToo) {
  Serve();
  fs::create_directories(dir_ / "out");
  test::ScopedBindMount view(dir_ / "out", dir_ / "view");
  if (!view.mounted()) GTEST_SKIP() << "this test may not mount";
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "out").c_str(), &before), 0);
  for (const char* run : {"first", "unchanged", "changed"}) {
    SCOPED_TRACE(run);
    if (std::string(run) == "changed") ReplaceServedTree(ChangedTree());
    const auto r = Run(Args(dir_ / "out"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const Tree served = TreeOf(dir_ / "root/v1");
    EXPECT_EQ(TreeOf(dir_ / "out"), served);
    EXPECT_EQ(TreeOf(dir_ / "view"), served);
    struct stat after {};
    ASSERT_EQ(::stat((dir_ / "out").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(TopNames(), (std::vector<std::string>{"control", "out", "requests", "root", "tmp", "view", "work"}));
  }
  EXPECT_EQ(TreeOf(dir_ / "view").count(PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb")), 0u);
  EXPECT_EQ(TreeOf(dir_ / "view").count(PackagePath(Paths::kSecondApp, "7.1.0.6/ves-linux.deb")), 1u);
}

// An access ACL (the xattr form) giving `uid` the permissions `perms`
// beside owner rwx, group r-x, others nothing: the mode's group bits (the
// mask) stay r-x.
std::string AclGivingUser(uint32_t uid, uint16_t perms) {
  std::string acl;
  const auto put = [&acl](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(2, 4);  // version
  const uint32_t none = 0xFFFFFFFF;
  for (const auto& [tag, perm, id] : {std::tuple<uint16_t, uint16_t, uint32_t>{0x01, 7, none},
                                      {0x02, perms, uid}, {0x04, 5, none}, {0x10, 5, none}, {0x20, 0, none}}) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return acl;
}

// The value of an extended attribute, empty when there is none.
std::string Attribute(const std::string& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t size = ::getxattr(path.c_str(), name, value.data(), value.size());
  value.resize(size < 0 ? 0 : static_cast<size_t>(size));
  return value;
}

// An output folder the administrator set up (the web server's group,
// setgid 2750, an attribute, an ACL) keeps all of it run after run, and so
// does a subfolder with its own mode and attribute that the new tree still has.
TEST_F(OfflineRepository, AnOutputFoldersOwnerModeAttributesAndAclStay) {
  Serve();
  const std::string out = dir_ / "out";
  fs::create_directories(out);
  ASSERT_EQ(::chown(out.c_str(), 0, 33), 0);
  ASSERT_EQ(::chmod(out.c_str(), 02750), 0);
  const bool attributes = ::setxattr(out.c_str(), "user.purpose", "repository", 10, 0) == 0;
  const std::string acl = AclGivingUser(33, 5);
  const bool acls = ::setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  const std::string aclBefore = Attribute(out, "system.posix_acl_access");
  const std::string sub = out + "/" + kit::AppFolder(Paths::kSecondApp);
  for (const char* run : {"first", "rerun"}) {
    SCOPED_TRACE(run);
    const auto r = Run(Args(out));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(TreeOf(out), TreeOf(dir_ / "root/v1"));
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 33u);
    EXPECT_EQ(info.st_mode & 07777, 02750u);
    if (attributes) {
      EXPECT_EQ(Attribute(out, "user.purpose"), "repository");
    }
    if (acls) {
      EXPECT_EQ(Attribute(out, "system.posix_acl_access"), aclBefore);
    }
    if (std::string(run) == "first") {
      ASSERT_EQ(::chmod(sub.c_str(), 0750), 0);
      (void)::setxattr(sub.c_str(), "user.purpose", "applications", 12, 0);
    } else {
      ASSERT_EQ(::stat(sub.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0750u);
      if (attributes) {
        EXPECT_EQ(Attribute(sub, "user.purpose"), "applications");
      }
    }
  }
  EXPECT_TRUE(!acls || !aclBefore.empty());
}

// A bigger disk mounted at a top folder of the output (the metadata3 tree)
// with its own lost+found: a rerun after the server changed places the new
// files on it, removes from it only what the new tree lacks, and leaves it
// mounted and whole.
TEST_F(OfflineRepository, AFileSystemMountedInsideTheOutputStaysMountedAndWhole) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string disk = out + "/com";
  const Tree part = TreeOf(disk);
  ASSERT_FALSE(part.empty());
  ScopedTmpfs mount(disk, "8m");
  if (!mount.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  for (const auto& [path, bytes] : part) test::WriteFileMakingFolders(disk + "/" + path, bytes);
  test::WriteFileMakingFolders(disk + "/lost+found/#12", "what fsck found");

  ReplaceServedTree(ChangedTree());
  r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[info] Mirror created successfully")) << r.out;
  struct stat top {};
  struct stat mounted {};
  ASSERT_EQ(::stat(out.c_str(), &top), 0);
  ASSERT_EQ(::stat(disk.c_str(), &mounted), 0);
  EXPECT_NE(mounted.st_dev, top.st_dev) << "the disk is no longer mounted there";
  Tree expected = TreeOf(dir_ / "root/v1/com");
  expected["lost+found/#12"] = "what fsck found";
  EXPECT_EQ(TreeOf(disk), expected);
  Tree whole = TreeOf(dir_ / "root/v1");
  for (const auto& [path, bytes] : expected) whole["com/" + path] = bytes;
  EXPECT_EQ(TreeOf(out), whole);
  EXPECT_EQ(r.out.find("Unable to remove"), std::string::npos) << r.out;
  EXPECT_EQ(TopNames(), (std::vector<std::string>{"control", "out", "requests", "root", "tmp", "work"}));
}

// flock(1) on the output or work folder (the cron idiom that keeps one job
// at a time) is the user's lock, not a run's: the run goes ahead, every
// time, while a run through another name of the output is still refused.
TEST_F(OfflineRepository, AUsersFlockOnItsFoldersIsNoRun) {
  Serve();
  const std::string out = dir_ / "out";
  fs::create_directories(out);
  fs::create_directories(dir_ / "work");
  const std::vector<std::string> flocked = {"/usr/bin/flock", "-n", dir_ / "work", "/usr/bin/flock", "-n", out};
  for (int run = 0; run < 2; ++run) {
    const auto r = RunUnder(flocked, Args(out));
    ASSERT_EQ(r.exitCode, 0) << "run " << run << "\n" << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "[info] Mirror created successfully")) << r.out;
    EXPECT_EQ(TreeOf(out), TreeOf(dir_ / "root/v1")) << "run " << run;
  }

  test::ScopedBindMount view(out, dir_ / "view");
  if (!view.mounted()) return;
  const std::string held = "/v1/" + PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb");
  test::WriteFile(dir_ / "control", held + " hold\n");
  ForgetRequests();
  const auto r = RunUnder(flocked, Args(out), [&](pid_t) {
    EXPECT_TRUE(WaitForRequest("GET " + held + " 0 hold"));
    const auto second = Run({"--repositoryServer", base_, "--intermediateRepositoryDirectory", dir_ / "work2",
                             "--outputRepositoryDirectory", dir_ / "view"});
    EXPECT_EQ(second.exitCode, 1) << second.out;
    EXPECT_TRUE(HasLine(second.out, "[error] The output directory '" + (dir_ / "view") + "' is in use by another run"))
        << second.out;
    test::WriteFile(dir_ / "control", "");
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(TreeOf(out), TreeOf(dir_ / "root/v1"));
}

// Links that lead nowhere, at the output or on the way to it: the output is
// refused in the program's words, naming what is wrong, before anything is
// asked for or made.
TEST_F(OfflineRepository, AnOutputBehindABrokenLinkIsRefusedInTheProgramsWords) {
  Serve();
  fs::create_directory_symlink(dir_ / "loop", dir_ / "loop");
  fs::create_directory_symlink(dir_ / "ping", dir_ / "pong");
  fs::create_directory_symlink(dir_ / "pong", dir_ / "ping");
  fs::create_directory_symlink(dir_ / "missing", dir_ / "dangling");
  fs::create_directory_symlink(dir_ / "dangling", dir_ / "chain");
  fs::create_directory_symlink("dangling", dir_ / "relativeChain");
  struct Case {
    std::string output;
    std::string reason;
  };
  const Case cases[] = {
      {dir_ / "loop", "it is a loop of symbolic links"},
      {dir_ / "ping", "it is a loop of symbolic links"},
      {dir_ / "loop/out", "'" + (dir_ / "loop") + "' on its path is a loop of symbolic links"},
      {dir_ / "dangling/out", "'" + (dir_ / "dangling") + "' on its path is a symbolic link to '" + (dir_ / "missing") +
                                  "', which does not exist"},
      {dir_ / "dangling/a/b/out", "'" + (dir_ / "dangling") + "' on its path is a symbolic link to '" +
                                      (dir_ / "missing") + "', which does not exist"},
      // A link to a dangling link names where the chain ends.
      {dir_ / "chain", "it is a symbolic link to '" + (dir_ / "missing") + "', which does not exist"},
      {dir_ / "relativeChain/", "it is a symbolic link to '" + (dir_ / "missing") + "', which does not exist"},
  };
  const std::vector<std::string> before = TopNames();
  for (const Case& c : cases) {
    const auto r = Run(Args(c.output));
    EXPECT_EQ(r.exitCode, 1) << c.output << "\n" << r.out;
    EXPECT_TRUE(HasLine(r.out, "[error] Refused output directory '" + c.output + "': " + c.reason)) << r.out;
    EXPECT_EQ(r.out.find("filesystem error"), std::string::npos) << r.out;
    EXPECT_EQ(TopNames(), before) << c.output;
  }
  EXPECT_EQ(fs::read_symlink(dir_ / "chain"), dir_ / "dangling");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "missing")));
  EXPECT_TRUE(Requests().empty());
}

// A link to a folder is an output: the tree lands where it points and the
// link stays a link. A link to nothing is refused, naming both, and left as
// it is (it was once replaced by a real folder, the tree landing beside
// where the link pointed).
TEST_F(OfflineRepository, AnOutputThatIsALinkPublishesWhereItPointsAndALinkToNothingIsRefused) {
  Serve();
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  for (int run = 0; run < 2; ++run) {
    const auto r = Run(Args(dir_ / "link"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(TreeOf(dir_ / "real"), TreeOf(dir_ / "root/v1")) << "run " << run;
    ASSERT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(fs::read_symlink(dir_ / "link"), dir_ / "real");
  }

  ForgetRequests();
  fs::create_directory_symlink(dir_ / "missing", dir_ / "dangling");
  const auto r = Run(Args(dir_ / "dangling"));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Refused output directory '" + (dir_ / "dangling") +
                                 "': it is a symbolic link to '" + (dir_ / "missing") + "', which does not exist"))
      << r.out;
  ASSERT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_EQ(fs::read_symlink(dir_ / "dangling"), dir_ / "missing");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "missing")));
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(TopNames(),
            (std::vector<std::string>{"control", "dangling", "link", "real", "requests", "root", "tmp", "work"}));
}

TEST_F(OfflineRepository, AServerWithoutEtagsLeavesOneCopyPerPackageInTheWorkFolder) {
  Serve(Fault::kNone, "", {"--no-etag"});
  // The package files below a folder, by relative path.
  const auto packages = [](const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& [path, bytes] : TreeOf(folder)) {
      const std::string name = fs::path(path).filename();
      if (name.find(".deb") != std::string::npos || name.find(".rpm") != std::string::npos) found.push_back(path);
    }
    return found;
  };
  std::vector<std::string> first;
  for (int run = 0; run < 3; ++run) {
    ForgetRequests();
    const auto r = Run(Args(dir_ / "out"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    if (run == 0) first = packages(dir_ / "work");
    EXPECT_EQ(packages(dir_ / "work"), first) << "run " << run;
    EXPECT_EQ(TreeOf(dir_ / "out"), TreeOf(dir_ / "root/v1")) << "run " << run;
    // Every run fetched each package whole (there was no ETag to ask with),
    // once: the two-language package that two records name too.
    for (const std::string& package : packages(dir_ / "root/v1"))
      EXPECT_EQ(CountContaining(Requests(), "/" + package + " 200"), 1u) << package << ", run " << run;
  }
  // One per package the server holds, at its server path.
  EXPECT_EQ(first, packages(dir_ / "root/v1"));
}

// A server without ETags, one package that many records (its languages)
// name. While the first record places its checked download, the work copy
// of that download is replaced by other bytes: the run never reports the
// repository made while it serves bytes other than the server's. Here the
// placed file is the checked one; the next record does not take the
// replaced copy but fetches the package again, and the rest take that.
TEST_F(OfflineRepository, AReusedDownloadReplacedWhileTheFirstRecordPlacesItIsNeverPublished) {
  const std::string package = PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb");
  Serve(Fault::kNone, "", {"--no-etag"});
  kit::RepositoryTree tree = StandardTree();
  const std::string languages = "\"language\": [\"en_US\", \"de_DE\"]";
  size_t documents = 0;
  for (auto& [path, text] : tree.signedFiles) {
    const size_t at = text.find(languages);
    if (at == std::string::npos) continue;
    text.replace(at, languages.size(),
                 "\"language\": [\"en_US\", \"de_DE\", \"fr_FR\", \"es_ES\", \"it_IT\", \"pl_PL\"]");
    ++documents;
  }
  ASSERT_EQ(documents, 1u);
  ReplaceServedTree(tree);
  const std::string served = tree.files.at(package);

  // Held at the rename that stages the package, once the staging link of
  // the checked download is made.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_ = {{"LD_PRELOAD", RENAME_FAULT_PATH},
          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
          {"SKERRY_TEST_RENAME_FAULT", "/tree/" + package},
          {"SKERRY_TEST_RENAME_FAULT_WAIT", dir_ / "go"}};
  const std::string work = dir_ / ("work/" + package);
  bool held = false;
  const auto r = Run(Args(dir_ / "out"), [&](pid_t) {
    for (int i = 0; i < 3000 && !held; ++i) {
      held = test::Exists(dir_ / "go.reached");
      if (!held) usleep(10 * 1000);
    }
    if (held) {
      test::WriteFile(work + ".new", std::string(served.size(), 'f'));
      fs::rename(work + ".new", work);
    }
    test::WriteFile(dir_ / "go", "");
  });
  env_.clear();
  ASSERT_TRUE(held) << r.out;
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(test::ReadFile(dir_ / ("out/" + package)) == served) << "other bytes published";
  EXPECT_TRUE(TreeOf(dir_ / "out") == TreeOf(dir_ / "root/v1"));
  EXPECT_EQ(CountContaining(Requests(), "/" + package + " 200"), 2u) << r.out;
}

// The work folder keeps its copies laid out as on the server, so a server
// that turns a file into a folder of that name (and back) finds the copy of
// its earlier layout in the way: a package and a changelog, each run over
// the one work folder and output.
TEST_F(OfflineRepository, AServerPathThatTurnsFromFileToFolderAndBackKeepsEveryRunWorking) {
  Serve();
  // The version-1 line at the top, its package and changelog at these paths.
  const auto layout = [&](const std::string& package, const std::string& changelog) {
    kit::RepositoryTree tree = StandardTree();
    kit::PlaceLegacyLineAtTop(tree, package);
    std::string& metadata = tree.signedFiles.at("metadata");
    const std::string named = "\"Changelog\": \"changes-6.5.txt\"";
    metadata.replace(metadata.find(named), named.size(), "\"Changelog\": \"" + changelog + "\"");
    tree.files[changelog] = tree.files.at("changes-6.5.txt");
    tree.files.erase("changes-6.5.txt");
    return tree;
  };
  struct Layout {
    const char* package;
    const char* changelog;
  };
  // Back at the first layout the files are the same bytes: a run that still
  // knew their first ETags would be told "not modified" for copies now gone.
  for (const Layout& step : {Layout{"legacy", "notes"}, Layout{"legacy/server.deb", "notes/changes.txt"},
                             Layout{"legacy", "notes"}}) {
    SCOPED_TRACE(step.package);
    ReplaceServedTree(layout(step.package, step.changelog));
    const auto r = Run(Args(dir_ / "out"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(HasLine(r.out, "[info] Mirror created successfully")) << r.out;
    // At the first attempt: a retry would hide a copy that was still in the way.
    EXPECT_EQ(CountContaining(Lines(r.out), "[warning] Downloading product: "), 0u) << r.out;
    EXPECT_EQ(TreeOf(dir_ / "out"), TreeOf(dir_ / "root/v1"));
    for (const std::string kept : {step.package, step.changelog})
      EXPECT_EQ(test::ReadFile(dir_ / ("work/" + kept)), test::ReadFile(dir_ / ("root/v1/" + kept))) << kept;
  }
}

TEST_F(OfflineRepository, AnOutputThatIsAMountPointIsPublishedFileByFileAndAFullDiskKeepsIt) {
  packageSize_ = 64 * 1024;
  Serve();
  ScopedTmpfs mount(dir_ / "out", "4m");
  if (!mount.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  auto r = Run(Args(dir_ / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const Tree good = TreeOf(dir_ / "out");
  EXPECT_EQ(good, TreeOf(dir_ / "root/v1"));
  EXPECT_EQ(TopNames(), (std::vector<std::string>{"control", "out", "requests", "root", "tmp", "work"}));

  // An unchanged rerun from an emptied work folder on the other disk needs
  // no room on the output's disk for what it publishes (less is left than a
  // package takes; the run's own marker takes a page): it stages nothing,
  // and no file of the output changes, not even its time.
  // The filler is kept where a run keeps what fsck found.
  fs::create_directories(dir_ / "out/lost+found");
  FillLeaving(dir_ / "out/lost+found", 16 * 1024);
  const std::map<std::string, test::Entry> filled = test::EntriesOf(dir_ / "out");
  const std::map<std::string, int64_t> times = ModificationTimesOf(dir_ / "out");
  fs::remove_all(dir_ / "work");
  r = Run(Args(dir_ / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(test::DifferentEntries(filled, test::EntriesOf(dir_ / "out")), "");
  EXPECT_EQ(ModificationTimesOf(dir_ / "out"), times);

  // A changed tree that does not fit beside the first: with no room even
  // for the staging folder's marker, and with room for a few of its files.
  ReplaceServedTree(PackagesChangedUnderTheirNames(StandardTree()));
  for (const uint64_t room : {uint64_t{2048}, uint64_t{16 * 1024}}) {
    fs::remove(dir_ / "out/lost+found/filler");
    FillLeaving(dir_ / "out/lost+found", room);
    const Tree full = TreeOf(dir_ / "out");
    fs::remove_all(dir_ / "work2");
    r = Run({"--repositoryServer", base_, "--intermediateRepositoryDirectory", dir_ / "work2",
             "--outputRepositoryDirectory", dir_ / "out"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    // The line says that the disk is full and names the folder on it.
    EXPECT_TRUE(HasLineWith(r.out, {"The disk holding the output directory '" + (dir_ / "out") + "' is full"}))
        << "room " << room << "\n" << r.out;
    EXPECT_EQ(TreeOf(dir_ / "out"), full) << "room " << room;
    for (const auto& entry : fs::directory_iterator(dir_ / "out"))
      EXPECT_EQ(entry.path().filename().string().find("skerry-staging"), std::string::npos) << entry.path();
  }
}

TEST_F(OfflineRepository, AServiceUserWhoCannotWriteTheOutputsParentPublishesInsideTheOutput) {
  // The usual service layout: a root-owned system folder holding a
  // repository folder that the account running the program owns.
  const passwd* nobody = getpwnam("nobody");
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, the user nobody and setpriv";
  Serve();
  const std::string parent = dir_ / "srv";
  const std::string output = parent + "/repository";
  test::WriteFileMakingFolders(output + "/info.meta", "the index clients use now");
  fs::create_directories(dir_ / "work");
  for (const std::string& owned : {output, output + "/info.meta", dir_ / "work", dir_ / "tmp"})
    ASSERT_EQ(chown(owned.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << owned;
  // Reachable by the service user; the parent stays root's, 0755.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(parent, fs::perms(0755));
  const auto r = RunAsNobody(Args(output));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Mirror created successfully"), std::string::npos) << r.out;
  EXPECT_EQ(TreeOf(output), TreeOf(dir_ / "root/v1"));
  // Staged inside the output and gone; nothing beside it.
  for (const auto& entry : fs::directory_iterator(parent))
    EXPECT_EQ(entry.path().filename(), "repository") << entry.path();
  struct stat info {};
  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody->pw_uid);
}

// In a sticky folder such as /tmp, a user may make files but not replace
// another user's: the list is written beside its target and renamed over it,
// so such a target is told at the start, not after the whole metadata walk.
TEST_F(OfflineRepository, ADryRunListOverAnotherUsersFileInAStickyFolderIsToldBeforeAnythingIsAsked) {
  const passwd* nobody = getpwnam("nobody");
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, the user nobody and setpriv";
  Serve();
  fs::permissions(dir_.path(), fs::perms(0755));
  ASSERT_EQ(chown((dir_ / "tmp").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string sticky = dir_ / "sticky";
  fs::create_directories(sticky);
  fs::permissions(sticky, fs::perms(01777));
  // Root's list, and one the service user owns.
  const std::string others = sticky + "/others.csv";
  const std::string own = sticky + "/own.csv";
  test::WriteFile(others, "an earlier list\n");
  test::WriteFile(own, "an earlier list\n");
  ASSERT_EQ(chown(own.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  auto r = RunAsNobody(Args(dir_ / "out", {"--dryRun", others}));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(CountContaining(Lines(r.out), "Failed to open file: "), 1u) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Failed to open file: " + others + " for writing Error:Operation not permitted"))
      << r.out;
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(test::ReadFile(others), "an earlier list\n");

  // The user's own list there, and a new one, are written.
  for (const std::string& list : {own, sticky + "/new.csv"}) {
    SCOPED_TRACE(list);
    r = RunAsNobody(Args(dir_ / "out", {"--dryRun", list}));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Lines(test::ReadFile(list)).at(0), "app_id, name, version, language, os_type, platform, legacy, path, ");
  }
  // Root may replace any file there, and so its run does.
  r = Run(Args(dir_ / "out", {"--dryRun", others}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Lines(test::ReadFile(others)).at(0), "app_id, name, version, language, os_type, platform, legacy, path, ");
}

TEST_F(OfflineRepository, APackageListWhoseErrorPageDoesNotEndIsNotFoundAndTheRunGoesOn) {
  Serve();
  // The base without its final '/' asks for the list at the path the fault names.
  const std::string bare = base_.substr(0, base_.size() - 1);
  const std::string list = base_ + "PackageList.data";
  // Each answer would go on for 128 MiB; a run that reads error pages to
  // their end would take all of them, three times per pass.
  const uint64_t limit = uint64_t{128} << 20;
  for (const int status : {404, 500}) {
    for (const std::string framing : {"1099511627776", "chunked"}) {
      SCOPED_TRACE(std::to_string(status) + " " + framing);
      test::WriteFile(dir_ / "control", "/v1/PackageList.data " + std::to_string(status) + " endless " + framing +
                                            " " + std::to_string(limit) + "\n");
      ForgetRequests();
      fs::remove_all(dir_ / "out");
      fs::remove_all(dir_ / "work");
      const auto start = std::chrono::steady_clock::now();
      const auto r = Run(Args(dir_ / "out", {}, bare));
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      // The list could not be had: every package the metadata names is taken.
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(TreeOf(dir_ / "out"), TreeOf(dir_ / "root/v1"));
      const std::string error =
          status == 404 ? "GetFile: Object '" + list + "' not found [error code: 20011]"
                        : "GetFile: Failed to process HTTP request (error code: 20017, url: '" + list + "')";
      EXPECT_TRUE(HasLine(r.out, "[error] Unable to download package list: " + error +
                                     " Assuming all packages are available."))
          << r.out;
      // Each answer was given up at the drain's bound.
      const size_t asked = CountContaining(Requests(), "/PackageList.data ");
      EXPECT_GE(asked, 3u);
      const std::vector<uint64_t> sent = EndlessBytesSent("/PackageList.data", asked, status);
      EXPECT_EQ(sent.size(), asked);
      for (const uint64_t bytes : sent) EXPECT_LT(bytes, limit / 8);
      EXPECT_LT(seconds.count(), 30);
    }
  }
}

TEST_F(OfflineRepository, APackageDownloadIntoAFullWorkFolderNamesTheDiskAndIsTriedOnce) {
  packageSize_ = 1024 * 1024;
  Serve();
  const std::string output = EarlierOutput();
  ScopedTmpfs mount(dir_ / "work", "2m");
  if (!mount.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  // Room for the metadata (a quarter of a MiB), not for a package.
  FillLeaving(dir_ / "work", 512 * 1024);
  const auto r = Run(Args(output));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  // The package's own line names the disk and the folder...
  const std::string first = base_ + PackagePath(Paths::kFirstApp, "8.0.0.1/vfs-linux.rpm");
  EXPECT_TRUE(HasLineWith(r.out, {"Downloading product: " + first + " (file: " + first +
                                      " ) failed with : The disk holding the intermediate directory '" +
                                      (dir_ / "work") +
                                      "' is full (No space left on device): GetFile: Failed to write to "
                                      "output stream"}))
      << r.out;
  // ...and it was asked for once: a full disk does not empty itself between
  // attempts, so none is retried.
  EXPECT_EQ(CountContaining(Requests(), "/8.0.0.1/vfs-linux.rpm "), 1u);
  EXPECT_EQ(CountContaining(Lines(r.out), "[warning] Downloading product: "), 0u) << r.out;
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos);
  EXPECT_EQ(TreeOf(output), EarlierTree());
}

TEST_F(OfflineRepository, AFullWorkFolderSaysSoAndKeepsTheOutput) {
  Serve();
  const std::string output = EarlierOutput();
  ScopedTmpfs mount(dir_ / "work", "1m");
  if (!mount.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  // Room for the metadata, not for the packages.
  FillLeaving(dir_ / "work", 24 * 1024);
  const auto r = Run(Args(output));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLineWith(r.out, {"The disk holding the intermediate directory '" + (dir_ / "work") + "' is full"}))
      << r.out;
  EXPECT_EQ(TreeOf(output), EarlierTree());
}


// A publish that fails part-way (a service user's folder it cannot write, an
// immutable folder) takes back what it did: the package changed under its
// name that went in first is the old file again, beside the old documents
// that name it, and the output is as it was, entry for entry. Once the folder
// can be written, the next run publishes the whole new tree.
class PartWayFailure : public OfflineRepository {
 protected:
  // The run that replaces packages under their names meets a folder it
  // cannot write: a service user's read-only folder, or an immutable one.
  void Check(bool serviceUser) {
    // The package that sorts first goes in; the second one's folder refuses it.
    const std::string blocked = PackagePath(Paths::kFirstApp, "8.0.0.1");
    Serve();
    const std::string out = dir_ / "out";
    const passwd* nobody = getpwnam("nobody");
    if (serviceUser) {
      fs::permissions(dir_.path(), fs::perms(0755));
      for (const std::string& owned : {out, dir_ / "work", dir_ / "tmp"}) {
        fs::create_directories(owned);
        ASSERT_EQ(chown(owned.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << owned;
      }
    }
    const auto run = [&] { return serviceUser ? RunAsNobody(Args(out)) : Run(Args(out)); };
    auto r = run();
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ReplaceServedTree(PackagesChangedUnderTheirNames(StandardTree()));
    const std::map<std::string, test::Entry> before = test::EntriesOf(out);
    {
      std::optional<test::ScopedImmutable> immutable;
      if (serviceUser) {
        fs::permissions(out + "/" + blocked, fs::perms(0555));
      } else {
        immutable.emplace(out + "/" + blocked);
        if (!immutable->set()) GTEST_SKIP() << "no immutable folders on this file system";
      }
      r = run();
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_TRUE(HasLineWith(r.out, {"[error] ", "'" + out + "/" + blocked + "/vfs-linux.rpm'",
                                      serviceUser ? "Error:Permission denied" : "Error:Operation not permitted"}))
          << r.out;
      EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos) << r.out;
      EXPECT_EQ(test::DifferentEntries(before, test::EntriesOf(out)), "");
    }
    fs::permissions(out + "/" + blocked, fs::perms(0755));
    r = run();
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(TreeOf(out), TreeOf(dir_ / "root/v1"));
    EXPECT_EQ(TopNames(), (std::vector<std::string>{"control", "out", "requests", "root", "tmp", "work"}));
  }
};

TEST_F(PartWayFailure, AServiceUsersReadOnlyFolderLeavesTheOutputAsItWas) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, the user nobody and setpriv";
  Check(true);
}

TEST_F(PartWayFailure, AnImmutableFolderLeavesTheOutputAsItWas) { Check(false); }

// A bigger disk mounted at com/ with no room left (less than its largest
// file): an unchanged rerun leaves every file on it as it is and succeeds; a
// rerun after the server changed packages under their names fails naming
// that disk's folder, with the output as it was; once there is room, the
// new tree goes in.
TEST_F(OfflineRepository, AFullDiskMountedInTheOutputIsNamedAndAnUnchangedRerunNeedsNoRoomOnIt) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string disk = out + "/com";
  const Tree part = TreeOf(disk);
  ScopedTmpfs mount(disk, "1m");
  if (!mount.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  for (const auto& [path, bytes] : part) test::WriteFileMakingFolders(disk + "/" + path, bytes);
  // What fsck keeps is the disk's own, and stays.
  fs::create_directories(disk + "/lost+found");
  FillLeaving(disk + "/lost+found", 0);
  const std::map<std::string, test::Entry> filled = test::EntriesOf(out);

  r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(test::DifferentEntries(filled, test::EntriesOf(out)), "");

  ReplaceServedTree(PackagesChangedUnderTheirNames(StandardTree()));
  r = Run(Args(out));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLineWith(r.out, {"[error] The disk holding the folder '" + disk + "' is full"})) << r.out;
  EXPECT_EQ(test::DifferentEntries(filled, test::EntriesOf(out)), "");

  fs::remove(disk + "/lost+found/filler");
  r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  Tree served = TreeOf(dir_ / "root/v1");
  EXPECT_EQ(TreeOf(out), served);
}

// Once the new tree is in, an entry it no longer holds that cannot go is
// named, everything else the server dropped still goes, and the run fails.
TEST_F(OfflineRepository, AnObsoleteEntryThatCannotGoIsNamedAndTheNewTreeStands) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string stuck = PackagePath(Paths::kSecondApp, "7.1.0.5");
  ReplaceServedTree(ChangedTree());
  // Dropped too: a product the server no longer has.
  test::WriteFileMakingFolders(out + "/old/product.deb", "dropped long ago");
  const test::ScopedImmutable immutable(out + "/" + stuck + "/ves-linux.deb");
  if (!immutable.set()) GTEST_SKIP() << "no immutable files on this file system";
  r = Run(Args(out));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Unable to remove the obsolete entry '" + out + "/" + stuck +
                                 "/ves-linux.deb' Error:Operation not permitted"))
      << r.out;
  EXPECT_FALSE(fs::exists(out + "/old"));
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos) << r.out;
  EXPECT_EQ(Lines(r.out).back(),
            "[error] The offline repository was published, but the entries named above that it no longer holds "
            "are still in the output directory")
      << r.out;
  Tree expected = TreeOf(dir_ / "root/v1");
  expected[stuck + "/ves-linux.deb"] = TreeOf(out).at(stuck + "/ves-linux.deb");
  EXPECT_EQ(TreeOf(out), expected);
}

// What the administrator mounted at names the served tree does not have (a
// container's start page bind-mounted as a file, a read-only folder, a disk
// of its own) stays mounted with everything on it, run after run, while the
// tree is published around it.
TEST_F(OfflineRepository, MountsAtNamesTheTreeLacksStayWithEverythingOnThem) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  test::WriteFile(dir_ / "page.html", "the container's start page");
  test::WriteFileMakingFolders(dir_ / "extra/notes.txt", "read-only notes");
  test::ScopedBindMount page(dir_ / "page.html", out + "/index.html");
  test::ScopedBindMount extra(dir_ / "extra", out + "/extra", true);
  ScopedTmpfs disk(out + "/disk", "1m");
  if (!page.mounted() || !extra.mounted() || !disk.mounted()) GTEST_SKIP() << "this test may not mount";
  test::WriteFileMakingFolders(out + "/disk/kept/file.txt", "on a disk of its own");
  const Tree mounted = {{"index.html", "the container's start page"},
                        {"extra/notes.txt", "read-only notes"},
                        {"disk/kept/file.txt", "on a disk of its own"}};
  for (const char* run : {"unchanged", "changed", "changed again"}) {
    SCOPED_TRACE(run);
    if (std::string(run) == "changed") ReplaceServedTree(ChangedTree());
    if (std::string(run) == "changed again") ReplaceServedTree(StandardTree());
    r = Run(Args(out));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    Tree expected = TreeOf(dir_ / "root/v1");
    expected.insert(mounted.begin(), mounted.end());
    EXPECT_EQ(TreeOf(out), expected);
    for (const char* name : {"index.html", "extra", "disk"}) {
      EXPECT_EQ(CountContaining(Lines(r.out), "Keeping '" + out + "/" + name + "'"), 1u) << name << "\n" << r.out;
    }
    struct stat source {};
    struct stat shown {};
    ASSERT_EQ(::stat((dir_ / "page.html").c_str(), &source), 0);
    ASSERT_EQ(::stat((out + "/index.html").c_str(), &shown), 0);
    EXPECT_EQ(shown.st_ino, source.st_ino);
    ASSERT_EQ(::stat((dir_ / "extra").c_str(), &source), 0);
    ASSERT_EQ(::stat((out + "/extra").c_str(), &shown), 0);
    EXPECT_EQ(shown.st_ino, source.st_ino);
    ASSERT_EQ(::stat(out.c_str(), &source), 0);
    ASSERT_EQ(::stat((out + "/disk").c_str(), &shown), 0);
    EXPECT_NE(shown.st_dev, source.st_dev);
  }
}

// Folders a run makes are open to all whatever the run's umask, in a new
// output as in an existing one, and one made in a folder with setgid keeps
// the bit and the folder's group.
TEST_F(OfflineRepository, FoldersARunMakesAreOpenToAllAndKeepTheAdministratorsGroup) {
  Serve();
  const std::string out = dir_ / "out";
  const mode_t umaskBefore = ::umask(077);
  auto r = Run(Args(out));
  ::umask(umaskBefore);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  size_t folders = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    const fs::perms perms = entry.status().permissions() & fs::perms::all;
    if (entry.is_directory()) {
      ++folders;
      EXPECT_EQ(perms, fs::perms(0755)) << entry.path();
    } else {
      EXPECT_EQ(perms, fs::perms(0644)) << entry.path();
    }
  }
  EXPECT_GT(folders, 3u);
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  // The administrator gives the tree the web server's group, setgid.
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    ASSERT_EQ(::chown(entry.path().c_str(), 0, 33), 0);
    if (entry.is_directory()) {
      ASSERT_EQ(::chmod(entry.path().c_str(), 02755), 0);
    }
  }
  ASSERT_EQ(::chown(out.c_str(), 0, 33), 0);
  ASSERT_EQ(::chmod(out.c_str(), 02755), 0);
  ReplaceServedTree(ChangedTree());
  ::umask(077);
  r = Run(Args(out));
  ::umask(umaskBefore);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string made = out + "/" + PackagePath(Paths::kSecondApp, "7.1.0.6");
  ASSERT_EQ(::stat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 02755u);
  EXPECT_EQ(info.st_gid, 33u);
}

// A work folder that cannot be made is named in the message, not only the cause.
TEST_F(OfflineRepository, AWorkFolderThatCannotBeMadeIsNamed) {
  Serve();
  test::WriteFile(dir_ / "file", "a file where a folder should go");
  const auto r = Run({"--repositoryServer", base_, "--intermediateRepositoryDirectory", dir_ / "file/work",
                      "--outputRepositoryDirectory", dir_ / "out"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLineWith(r.out, {"[error] Unable to create intermediate directory " + (dir_ / "file") + " Error:"}))
      << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

}  // namespace
