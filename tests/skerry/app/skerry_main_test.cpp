// The program entry's helpers: mirror jobs from the products list, the listing, the share test, dry-run clean-up.
#include "skerry/app/skerry_main.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "skerry/app/program_arguments.h"
#include "tests/skerry/app/parse_words.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using Skerry::BuildMirrorJobs;
using Skerry::MirrorJob;

// Every expected server URL below is this base with the key appended, except that the key
// vorn_upd/rk6 is fetched as vorn_upd/rk6.6.
const std::string kBase = "http://update.skerry.example/";

// One line per job, with the four fields separated by blanks and the mirror type written as its
// number, so a whole job list compares as one string and a mismatch shows every field.
std::string Describe(const std::vector<MirrorJob>& jobs) {
  std::string text;
  for (const MirrorJob& job : jobs)
    text += job.productName + " " + job.serverUrl + " " + job.outputFolder + " " +
            std::to_string(job.mirrorType) + "\n";
  return text;
}

TEST(MirrorJobs, EachMirrorTypeHasItsServerAndFolder) {
  const std::set<std::string> keys = {"vorn_upd/v4", "vorn_upd/rk6", "vorn_upd/v5"};
  const struct {
    int type;
    std::string jobs;
  } cases[] = {
      {0,
       "v4 http://update.skerry.example/vorn_upd/v4 /m/vorn_upd/v4 0\n"
       "v5 http://update.skerry.example/vorn_upd/v5 /m/vorn_upd/v5 0\n"
       "rk6 http://update.skerry.example/vorn_upd/rk6.6 /m/vorn_upd/rk6 0\n"},
      {1,
       "v4 http://update.skerry.example/vorn_upd/v4/pre/ /m/vorn_upd/v4/pre 1\n"
       "v5 http://update.skerry.example/vorn_upd/v5/pre/ /m/vorn_upd/v5/pre 1\n"
       "rk6 http://update.skerry.example/vorn_upd/rk6.6/pre/ /m/vorn_upd/rk6/pre 1\n"},
      // The legacy line has no deferred channel: it is mirrored regular, as announced.
      {2,
       "v4 http://update.skerry.example/vorn_upd/v4/ /m/deferred/vorn_upd/v4 0\n"
       "v5 http://update.skerry.example/deferred/vorn_upd/v5 /m/deferred/vorn_upd/v5 2\n"
       "rk6 http://update.skerry.example/deferred/vorn_upd/rk6.6 /m/deferred/vorn_upd/rk6 2\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    // Keys are visited in byte order: "vorn_upd/rk6" < "vorn_upd/v4" < "vorn_upd/v5".
    std::vector<MirrorJob> jobs = BuildMirrorJobs(keys, c.type, kBase, "/m", {});
    const std::string out = testing::internal::GetCapturedStdout();
    // Jobs come back in key order with rk6 first; rotating it to the end gives the order the
    // expected texts use, so [rk6, v4, v5] becomes [v4, v5, rk6].
    std::rotate(jobs.begin(), jobs.begin() + 1, jobs.end());
    EXPECT_EQ(Describe(jobs), c.jobs) << c.type;
    // Only type 2 prints, and only the notice about v4. That job keeps type 0 and the regular URL,
    // while its folder still lies under deferred.
    EXPECT_EQ(out, c.type == 2 ? "\n\nDeferred is not supported in v4, regular mirror is done\n" : "");
  }
}

TEST(MirrorJobs, ExcludedProductsAcceptBothNames) {
  const std::set<std::string> keys = {"vorn_upd/v4", "vorn_upd/v5", "vorn_upd/rk6", "x"};
  // Exclusion matches either the name the listing shows or the key's last part: rk4 drops
  // vorn_upd/v4, listed as rk4, and v5 drops vorn_upd/v5. The key x has no slash, so its URL part
  // is x and its folder still goes under vorn_upd.
  EXPECT_EQ(Describe(BuildMirrorJobs(keys, 0, kBase, "/m", {"rk4", "v5"})),
            "rk6 http://update.skerry.example/vorn_upd/rk6.6 /m/vorn_upd/rk6 0\n"
            "x http://update.skerry.example/x /m/vorn_upd/x 0\n");
  // Naming every product, in either form, leaves no job at all.
  EXPECT_TRUE(BuildMirrorJobs(keys, 0, kBase, "/m", {"v4", "rk5", "rk6", "x"}).empty());
}

TEST(ProductListing, ShowsUserNamesInKeyOrder) {
  // Each name is the key's last part after its final slash, with v4 and v5 shown as rk4 and rk5,
  // in key order: a/b/rk6 < plain < vorn_upd/v4 < vorn_upd/v5.
  EXPECT_EQ(Skerry::BuildProductListing({"vorn_upd/v5", "vorn_upd/v4", "a/b/rk6", "plain"}),
            "List of product versions:\nrk6\nplain\nrk4\nrk5\nEnd.");
  EXPECT_EQ(Skerry::BuildProductListing({}), "List of product versions:\nEnd.");
  // A line break inside a name becomes '?', so one name cannot split into two listing lines.
  EXPECT_EQ(Skerry::BuildProductListing({"bad\nname"}), "List of product versions:\nbad?name\nEnd.");
}

TEST(ShareTest, OnlyLowerCaseSmbUrlsAndSingleBackslashNamesAreShares) {
  const struct {
    const char* folder;
    bool share;
  } cases[] = {
      {"smb://host/x", true},
      {"smb://host", true},
      {"smb://host.example-1_a", true},
      {"SMB://host/x", false},   // case-sensitive
      {"smb:/host", false},
      {"smb://", false},
      {"\\host\\share", true},   // one backslash and a name
      {"\\\\host\\share", false},  // two backslashes do not match
      {"/srv/mirror", false},
      {"relative/smb://host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Skerry::IsShareLikeOutputFolder(c.folder), c.share) << c.folder;
}

TEST(DryRunCleanUp, RemovesOnlyTheFoldersTheDryRunNamed) {
  test::TempDir dir;
  // TMPDIR names the test's own folder for the calls below and is unset again at the end.
  setenv("TMPDIR", dir.path().c_str(), 1);
  const std::string named = dir / "named";
  boost::filesystem::create_directories(named + "/inner");
  Skerry::CProgramArguments arguments;
  // Both repository options name the same existing folder, which has content and must survive
  // every clean-up below.
  app_test::ParseWords(arguments, {"--outputRepositoryDirectory", named, "--intermediateRepositoryDirectory", named});

  // Before the dry run made its folders there is nothing to remove.
  Skerry::RemoveTemporaryRepositoryDirectories(arguments);
  EXPECT_TRUE(boost::filesystem::exists(named + "/inner"));

  arguments.PrepareDryRun();
  // Each dry-run folder gets a nested subfolder, so the clean-up has to remove folders that are
  // not empty.
  for (const std::string& folder : arguments.GetDryRunFolders())
    boost::filesystem::create_directories(folder + "/deep");
  Skerry::RemoveTemporaryRepositoryDirectories(arguments);
  for (const std::string& folder : arguments.GetDryRunFolders())
    EXPECT_FALSE(boost::filesystem::exists(folder)) << folder;
  EXPECT_TRUE(boost::filesystem::exists(named + "/inner"));
  unsetenv("TMPDIR");
}

TEST(UrlScheme, SecureConnectionChoosesHttps) {
  for (bool secure : {false, true}) {
    Skerry::CProgramArguments arguments;
    app_test::ParseWords(arguments, secure ? std::vector<std::string>{"--useSecureConnection"}
                                           : std::vector<std::string>{});
    EXPECT_EQ(Skerry::GetUrlScheme(arguments), secure ? "https://" : "http://");
  }
}

}  // namespace

namespace {

TEST(MirrorJobs, KeysThatAreNoPlainFolderNameGetNoJob) {
  const std::set<std::string> keys = {
      "",                    // from the line "=1"
      "vorn_upd/..",         // would climb out of the output folder
      "vorn_upd/.",          // the product folder itself
      "vorn_upd/",           // empty last part
      "vorn_upd/a b",        // blank
      "vorn_upd/a\\b",       // backslash
      "vorn_upd/x\n",        // control character
      "vorn_upd/rk6",        // the only good one
  };
  // The builder's output is captured and dropped, so only the returned jobs are checked.
  testing::internal::CaptureStdout();
  const std::vector<MirrorJob> jobs = BuildMirrorJobs(keys, 0, kBase, "/m", {});
  testing::internal::GetCapturedStdout();
  // Only vorn_upd/rk6 yields a job, the same one the first test expects for type 0.
  EXPECT_EQ(Describe(jobs), "rk6 http://update.skerry.example/vorn_upd/rk6.6 /m/vorn_upd/rk6 0\n");
}

}  // namespace
