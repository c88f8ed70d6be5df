// Command-line checks: the version form, the log file in the repository output under any of its names, the dry-run folders without a usable TMPDIR.
#include "skerry/app/command_line_checks.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "skerry/app/logging_setup.h"
#include "skerry/app/program_arguments.h"
#include "tests/skerry/app/parse_words.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/scoped_env.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using Skerry::ArgType;
using Skerry::CProgramArguments;

// Parses `args` (the program name is added); the test fails on a parse error.
void Parse(CProgramArguments& arguments, const std::vector<std::string>& args) {
  ASSERT_EQ(app_test::ParseWords(arguments, args), "");
}

TEST(CommandLineChecks, VersionTextIsOneToFourNumbersUpTo65535) {
  for (const char* good : {"7", "7.1", "7.1.0.5", "0.0.0.0", "65535.65535.65535.65535", "007.01"})
    EXPECT_TRUE(Skerry::IsVersionText(good)) << good;
  for (const char* bad : {"",           // nothing
                          "7.1a",       // a letter after a number
                          "a7",         // a letter first
                          "7..1",       // an empty part
                          ".7",         // an empty first part
                          "7.",         // an empty last part
                          "1.2.3.4.5",  // five parts
                          "65536",      // past 65535
                          "99999999999999999999",  // far past it
                          "-1",         // a sign
                          "+1",
                          " 7.1",       // blanks
                          "7.1 ",
                          "7,1"})       // another separator
    EXPECT_FALSE(Skerry::IsVersionText(bad)) << bad;
}

// A log file and an output folder of a repository run, and whether the log is refused there.
struct LogCase {
  std::string log;
  std::string output;
  bool refused;
};

void ExpectLogRefusals(const std::vector<LogCase>& cases) {
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.log + " in " + c.output);
    CProgramArguments arguments;
    Parse(arguments, {"--repositoryServer", "--outputRepositoryDirectory", c.output, "--logFilename", c.log});
    const std::string refusal = Skerry::LogFileInOutputRefusal(arguments);
    EXPECT_EQ(!refusal.empty(), c.refused) << refusal;
    if (c.refused) {
      EXPECT_EQ(refusal, "Invalid option: --logFilename '" + c.log + "' lies in the output directory '" +
                             c.output +
                             "' of the offline repository, which keeps nothing but the repository: name a "
                             "log file outside it");
    }
  }
}

TEST(CommandLineChecks, ALogFileIsRefusedOnlyWhereTheRepositoryRunPublishes) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "out/sub");
  std::filesystem::create_directory_symlink(dir / "out", dir / "to-out");
  // A link to nothing, whose target would be made inside the output.
  std::filesystem::create_symlink(dir / "out/made.log", dir / "dangling.log");
  ExpectLogRefusals({
      {dir / "out/skerry.log", dir / "out", true},
      {dir / "out/sub/deeper/skerry.log", dir / "out/", true},  // missing folders, a final '/'
      {dir / "out", dir / "out", true},                         // the output itself
      {dir / "to-out/skerry.log", dir / "out", true},           // through a link to it
      {dir / "out/skerry.log", dir / "to-out", true},           // the output given as a link
      {dir / "out/../out/skerry.log", dir / "out", true},
      {dir / "dangling.log", dir / "out", true},
      {dir / "new/skerry.log", dir / "new", true},              // an output not made yet
      {dir / "skerry.log", dir / "out", false},                 // beside it
      {dir / "out2/skerry.log", dir / "out", false},            // a name that begins the same
      {dir / "out/../skerry.log", dir / "out", false},
      {dir / "out.log", dir / "out", false},
  });
  // Only the repository road publishes there: not a dry run, not the help, not the listing.
  for (const std::vector<std::string>& other :
       {std::vector<std::string>{"--repositoryServer", "--dryRun", dir / "x.csv"},
        std::vector<std::string>{"--repositoryServer", "--help"},
        std::vector<std::string>{"--repositoryServer", "--listUpdatableProducts"}}) {
    CProgramArguments arguments;
    std::vector<std::string> args = other;
    args.insert(args.end(), {"--outputRepositoryDirectory", dir / "out", "--logFilename", dir / "out/skerry.log"});
    Parse(arguments, args);
    EXPECT_EQ(Skerry::LogFileInOutputRefusal(arguments), "") << other[1];
  }
}

// A folder can be reached under names no text comparison relates to it: a
// bind mount of the output, or of a folder above it, is the output all the same.
TEST(CommandLineChecks, ALogFileInTheOutputUnderAnotherMountedNameIsRefused) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "top/out/sub");
  std::filesystem::create_directories(dir / "top/other");
  test::ScopedBindMount view(dir / "top/out", dir / "view");
  test::ScopedBindMount topView(dir / "top", dir / "top-view");
  test::ScopedBindMount otherView(dir / "top/other", dir / "other-view");
  if (!view.mounted() || !topView.mounted() || !otherView.mounted()) GTEST_SKIP() << "this test may not mount";
  std::filesystem::create_directory_symlink(dir / "view", dir / "to-view");
  const std::string out = dir / "top/out";
  ExpectLogRefusals({
      {dir / "view/skerry.log", out, true},
      {dir / "view/sub/new/skerry.log", out, true},  // missing folders below the mount
      {dir / "view", out, true},                     // the output itself
      {dir / "to-view/skerry.log", out, true},       // a link to the mount
      {dir / "view/../view/skerry.log", out, true},
      {dir / "top-view/out/skerry.log", out, true},  // a mount of a folder above it
      {out + "/skerry.log", dir / "view", true},     // the output named by the mount
      {dir / "view/skerry.log", dir / "top-view/out", true},
      // Beside it, under any name.
      {dir / "top-view/skerry.log", out, false},
      {dir / "other-view/skerry.log", out, false},
      {dir / "view/../skerry.log", out, false},
      {dir / "top/skerry.log", dir / "view", false},
  });
}

TEST(CommandLineChecks, DryRunFoldersGoToTmpWhenTmpdirIsNoFolder) {
  test::TempDir dir;
  test::WriteFile(dir / "file", "");
  for (const std::string& value : {std::string("/nonexistent"), dir / "file"}) {
    test::ScopedEnv env("TMPDIR", value);
    CProgramArguments arguments;
    Parse(arguments, {"--repositoryServer", "--dryRun", "x.csv"});
    arguments.PrepareDryRun();
    EXPECT_EQ(arguments.GetIntermediateRepositoryDirectory().rfind("/tmp/", 0), 0u) << value;
    EXPECT_EQ(arguments.GetOutputRepositoryDirectory().rfind("/tmp/", 0), 0u) << value;
  }
}

}  // namespace

// What a publish walks reaches beyond the output's own path: the folder a
// folder link of it leads to, and a folder of it mounted elsewhere. A log
// there is refused before it is opened, naming the link.
TEST(CommandLineChecks, ALogFileBehindAFolderLinkOfTheOutputOrABindMountOfItsFolderIsRefused) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const std::string out = dir / "out";
  fs::create_directories(out + "/own");
  fs::create_directories(dir / "big/sub");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "big", out + "/com");
  const auto refusal = [&](const std::string& log) {
    CProgramArguments arguments;
    Parse(arguments, {"--repositoryServer", "--outputRepositoryDirectory", out, "--logFilename", log});
    return Skerry::LogFileInOutputRefusal(arguments);
  };
  for (const std::string& log : {out + "/com/skerry.log", dir / "big/skerry.log", dir / "big/sub/new/skerry.log"}) {
    EXPECT_EQ(refusal(log), "Invalid option: --logFilename '" + log + "' lies in '" + (dir / "big") +
                                "', where the output directory '" + out +
                                "' of the offline repository leads through its folder link '" + out +
                                "/com', and a publish keeps nothing there but the repository: name a log file "
                                "outside it");
  }
  EXPECT_EQ(refusal(dir / "elsewhere/skerry.log"), "");

  const test::ScopedBindMount vhost(out + "/own", dir / "vhost/own");
  if (!vhost.mounted()) GTEST_SKIP() << "this test may not mount";
  const std::string bound = dir / "vhost/own/skerry.log";
  EXPECT_EQ(refusal(bound), "Invalid option: --logFilename '" + bound + "' lies in the output directory '" + out +
                                "' of the offline repository, which keeps nothing but the repository: name a log "
                                "file outside it");
}

// Neither the list nor the log is there yet, and no path of the one resolves
// to the other's: the log's folder is reached under a second name (a bind
// mount). The list would still be made as the log, and is refused before
// the log is opened; another name in that folder is a list of its own.
TEST(CommandLineChecks, ADryRunListMadeAsTheLogThroughABindMountOfItsFolderIsRefused) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  fs::create_directories(dir / "logs");
  fs::create_directories(dir / "other");
  const test::ScopedBindMount alias(dir / "logs", dir / "alias");
  if (!alias.mounted()) GTEST_SKIP() << "this test may not mount";
  const auto refusal = [&](const std::string& list, const std::string& log) {
    CProgramArguments arguments;
    Parse(arguments, {"--repositoryServer", "--dryRun", list, "--logFilename", log});
    return Skerry::DryRunListIsLogRefusal(arguments);
  };
  const std::string log = dir / "logs/run.log";
  for (const auto& [list, named] : {std::pair<std::string, std::string>{dir / "alias/run.log", log},
                                    {log, dir / "alias/run.log"},
                                    {dir / "alias/../alias/run.log", log}}) {
    EXPECT_EQ(refusal(list, named), "Invalid option: --dryRun '" + list + "' is the log file of --logFilename '" +
                                        named +
                                        "': the list would take the place of the log; name another file for one "
                                        "of them");
  }
  EXPECT_EQ(refusal(dir / "alias/list.csv", log), "");
  EXPECT_EQ(refusal(dir / "other/run.log", log), "");
  EXPECT_EQ(refusal(dir / "missing/run.log", dir / "also-missing/run.log"), "");
  EXPECT_FALSE(fs::exists(log));
}

// The files a dry run reads are closed before its list is saved, so the
// list's writer cannot see them: a list that is one of them, under any name
// or made as the same file, is refused before the run, naming the option or
// setting; another name beside them is a list of its own.
TEST(CommandLineChecks, ADryRunListThatIsAFileTheRunReadsIsRefusedUnderAnyName) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  fs::create_directories(dir / "files");
  for (const char* name : {"filter.json", "key.pgp", "roots.pem", "certs.pem"})
    test::WriteFile(dir / "files/" + name, name);
  fs::create_symlink(dir / "files/key.pgp", dir / "key-link");
  fs::create_hard_link(dir / "files/filter.json", dir / "filter-hard");
  fs::create_directory_symlink(dir / "files", dir / "files-link");
  const std::string filter = dir / "files/filter.json";
  const std::string asFilter = "the filter file of --filterFilePath '" + filter + "'";
  const test::ScopedEnv key("SKERRY_PGP_CERTIFIER_KEY", dir / "files/key.pgp");
  const test::ScopedEnv roots("SKERRY_CA_ROOTS", dir / "files/roots.pem");
  const test::ScopedEnv certs("SSL_CERT_FILE", dir / "files/certs.pem");
  const std::string program = fs::read_symlink("/proc/self/exe");
  const auto refusals = [&](const std::vector<std::string>& args) {
    CProgramArguments arguments;
    Parse(arguments, args);
    return Skerry::DryRunListIsReadFileRefusals(arguments);
  };
  const struct {
    std::string list;
    std::string filter;
    std::string named;  // the file the list is, as the refusal names it; empty: none
  } cases[] = {
      {filter, filter, asFilter},
      {dir / "filter-hard", filter, asFilter},
      {dir / "files-link/filter.json", filter, asFilter},
      {filter, dir / "files-link/filter.json",
       "the filter file of --filterFilePath '" + (dir / "files-link/filter.json") + "'"},
      {dir / "files/new.json", dir / "files-link/new.json",  // neither there yet: made as one file
       "the filter file of --filterFilePath '" + (dir / "files-link/new.json") + "'"},
      {dir / "key-link", filter,
       "the certifier key file of SKERRY_PGP_CERTIFIER_KEY ('" + (dir / "files/key.pgp") + "')"},
      {dir / "files/roots.pem", filter, "the CA roots file of SKERRY_CA_ROOTS ('" + (dir / "files/roots.pem") + "')"},
      {dir / "files/certs.pem", filter,
       "the trusted certificates file of SSL_CERT_FILE ('" + (dir / "files/certs.pem") + "')"},
      {program, filter, "the program's own file ('" + program + "')"},
      {dir / "files/list.csv", filter, ""},
      {"/dev/null", filter, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " with " + c.filter);
    const std::vector<std::string> got =
        refusals({"--repositoryServer", "--dryRun", c.list, "--filterFilePath", c.filter});
    if (c.named.empty()) {
      EXPECT_EQ(got, std::vector<std::string>{});
    } else {
      EXPECT_EQ(got, std::vector<std::string>{"Invalid option: --dryRun '" + c.list + "' is " + c.named +
                                              ": the list would take the place of a file the program reads; name "
                                              "another file for the list"});
    }
  }
  // No dry run of the repository road, no list.
  EXPECT_EQ(refusals({"--dryRun", filter, "--filterFilePath", filter}), std::vector<std::string>{});
  EXPECT_EQ(refusals({"--repositoryServer", "--filterFilePath", filter}), std::vector<std::string>{});

  // The folder under a second name that no path comparison ties to it.
  const test::ScopedBindMount alias(dir / "files", dir / "alias");
  if (!alias.mounted()) GTEST_SKIP() << "this test may not mount";
  EXPECT_EQ(refusals({"--repositoryServer", "--dryRun", dir / "alias/filter.json", "--filterFilePath", filter}).size(),
            1u);
  EXPECT_EQ(refusals({"--repositoryServer", "--dryRun", dir / "alias/key.pgp"}).size(), 1u);
  EXPECT_EQ(test::ReadFile(filter), "filter.json");
}

// Opening the log empties the file it names (the standard log has lines
// added): a log that is a file the run reads, under any name or made as the
// same file, is refused on every road, naming the option and the file,
// before it is opened; a log beside them, or a stream, is a log of its own.
TEST(CommandLineChecks, ALogFileThatIsAFileTheRunReadsIsRefusedUnderAnyNameOnEveryRoad) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  fs::create_directories(dir / "files");
  for (const char* name : {"filter.json", "key.pgp", "roots.pem", "certs.pem"})
    test::WriteFile(dir / "files/" + name, name);
  fs::create_symlink(dir / "files/key.pgp", dir / "key-link");
  fs::create_hard_link(dir / "files/filter.json", dir / "filter-hard");
  fs::create_hard_link(dir / "files/certs.pem", dir / "certs-hard");
  fs::create_directory_symlink(dir / "files", dir / "files-link");
  const std::string filter = dir / "files/filter.json";
  const std::string asFilter = "the filter file of --filterFilePath '" + filter + "'";
  const std::string asCerts = "the trusted certificates file of SSL_CERT_FILE ('" + (dir / "files/certs.pem") + "')";
  const std::string program = fs::read_symlink("/proc/self/exe");
  const test::ScopedEnv key("SKERRY_PGP_CERTIFIER_KEY", dir / "files/key.pgp");
  const test::ScopedEnv roots("SKERRY_CA_ROOTS", dir / "files/roots.pem");
  const test::ScopedEnv certs("SSL_CERT_FILE", dir / "files/certs.pem");
  const auto refusals = [&](const std::vector<std::string>& args) {
    CProgramArguments arguments;
    Parse(arguments, args);
    return Skerry::LogIsReadFileRefusals(arguments);
  };
  const std::vector<std::string> repository = {"--repositoryServer", "--filterFilePath", filter};
  const std::vector<std::string> mirror = {"--mirrorType", "regular", "--filterFilePath", filter};
  const std::vector<std::string> help = {"--help", "--filterFilePath", filter};
  const struct {
    std::vector<std::string> road;
    std::string log;
    std::string named;  // the file the log is, as the refusal names it; empty: none
  } cases[] = {
      {repository, filter, asFilter},
      {repository, dir / "filter-hard", asFilter},
      {repository, dir / "files-link/filter.json", asFilter},
      {mirror, filter, asFilter},
      {help, filter, asFilter},
      {repository, dir / "key-link",
       "the certifier key file of SKERRY_PGP_CERTIFIER_KEY ('" + (dir / "files/key.pgp") + "')"},
      {mirror, dir / "files/roots.pem", "the CA roots file of SKERRY_CA_ROOTS ('" + (dir / "files/roots.pem") + "')"},
      {repository, dir / "files/certs.pem", asCerts},
      {mirror, dir / "certs-hard", asCerts},
      {help, dir / "files-link/certs.pem", asCerts},
      {repository, program, "the program's own file ('" + program + "')"},
      {repository, dir / "files/run.log", ""},
      {mirror, "/dev/null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    std::vector<std::string> args = c.road;
    args.insert(args.end(), {"--logFilename", c.log});
    const std::vector<std::string> got = refusals(args);
    if (c.named.empty()) {
      EXPECT_EQ(got, std::vector<std::string>{});
    } else {
      EXPECT_EQ(got, std::vector<std::string>{"Invalid option: --logFilename '" + c.log + "' is " + c.named +
                                              ": the log would take the place of a file the program reads; name "
                                              "another file for the log"});
    }
  }
  // One refusal for each file the log is.
  {
    const test::ScopedEnv sameRoots("SKERRY_CA_ROOTS", dir / "files-link/certs.pem");
    EXPECT_EQ(refusals({"--logFilename", dir / "certs-hard"}).size(), 2u);
  }
  // The standard log, with lines added to it, by its path: neither is there yet.
  {
    const test::ScopedEnv standardCerts("SSL_CERT_FILE", Skerry::kStandardLogPath);
    EXPECT_EQ(refusals({"--logIntoStandardPath"}),
              std::vector<std::string>{std::string("Invalid option: --logIntoStandardPath ('") +
                                       Skerry::kStandardLogPath +
                                       "') is the trusted certificates file of SSL_CERT_FILE ('" +
                                       Skerry::kStandardLogPath +
                                       "'): the log would take the place of a file the program reads; name another "
                                       "file for the log"});
    // Both log options: no log file is opened, and the run is refused for that.
    EXPECT_EQ(refusals({"--logIntoStandardPath", "--logFilename", dir / "files/certs.pem"}),
              std::vector<std::string>{});
  }
  EXPECT_EQ(refusals({"--filterFilePath", filter}), std::vector<std::string>{});
  EXPECT_EQ(test::ReadFile(filter), "filter.json");
}

// The refusals of a log and of a dry run's list named `written`, on the
// repository road, in that order.
std::pair<std::vector<std::string>, std::vector<std::string>> LogAndListRefusals(const std::string& written) {
  CProgramArguments log;
  CProgramArguments list;
  Parse(log, {"--repositoryServer", "--logFilename", written});
  Parse(list, {"--repositoryServer", "--dryRun", written});
  return {Skerry::LogIsReadFileRefusals(log), Skerry::DryRunListIsReadFileRefusals(list)};
}

std::string LogRefusal(const std::string& log, const std::string& named) {
  return "Invalid option: --logFilename '" + log + "' is " + named +
         ": the log would take the place of a file the program reads; name another file for the log";
}

std::string ListRefusal(const std::string& list, const std::string& named) {
  return "Invalid option: --dryRun '" + list + "' is " + named +
         ": the list would take the place of a file the program reads; name another file for the list";
}

bool Holds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The TLS library looks certificates up by name in the folders of
// SSL_CERT_DIR: a log or list named as an entry there (a certificate, or
// its hash-named link, wherever that leads), through the folder under any
// name or through a link to such a name, is refused, naming the folder; a
// new name in the folder, or a file beside it, is the run's own.
TEST(CommandLineChecks, ALogOrListNamedAsACertificateOfTheTrustedFolderIsRefusedUnderAnyName) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  fs::create_directories(dir / "certs");
  fs::create_directories(dir / "store");
  fs::create_directories(dir / "empty");
  test::WriteFile(dir / "certs/ca.pem", "a certificate");
  fs::create_symlink("ca.pem", dir / "certs/0a1b2c3d.0");
  test::WriteFile(dir / "store/kept.crt", "a certificate kept elsewhere");
  fs::create_symlink(dir / "store/kept.crt", dir / "certs/kept.pem");
  fs::create_symlink("kept.pem", dir / "certs/4e5f6a7b.0");
  fs::create_directory_symlink(dir / "certs", dir / "certs-link");
  fs::create_symlink(dir / "certs/0a1b2c3d.0", dir / "to-hash");
  test::WriteFile(dir / "beside.pem", "beside");
  const std::string certs = dir / "certs";
  // Both settings set: the library's own defaults play no part.
  const test::ScopedEnv file("SSL_CERT_FILE", dir / "bundle.pem");
  std::optional<test::ScopedEnv> folders;
  folders.emplace("SSL_CERT_DIR", certs);
  const std::string inCerts = "a file in the trusted certificates folder of SSL_CERT_DIR ('" + certs + "')";
  const struct {
    std::string written;
    bool refused;
  } cases[] = {
      {dir / "certs/ca.pem", true},
      {dir / "certs/0a1b2c3d.0", true},       // the hash-named link
      {dir / "certs/kept.pem", true},         // a link that leads out of the folder
      {dir / "certs/4e5f6a7b.0", true},       // and its hash-named link
      {dir / "certs-link/ca.pem", true},      // the folder under another name
      {dir / "certs/../certs/0a1b2c3d.0", true},
      {dir / "to-hash", true},                // a link to an entry
      {dir / "certs/new.log", false},         // a name the folder lacks
      {dir / "beside.pem", false},
      {"/dev/null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const auto [log, list] = LogAndListRefusals(c.written);
    using Texts = std::vector<std::string>;
    EXPECT_EQ(log, c.refused ? Texts{LogRefusal(c.written, inCerts)} : Texts{});
    EXPECT_EQ(list, c.refused ? Texts{ListRefusal(c.written, inCerts)} : Texts{});
  }

  // A list of folders names the one that holds the entry.
  folders.emplace("SSL_CERT_DIR", dir / "empty:" + certs);
  const std::string written = dir / "certs/0a1b2c3d.0";
  EXPECT_EQ(LogAndListRefusals(written).first,
            std::vector<std::string>{LogRefusal(written, "a file in the trusted certificates folder '" + certs +
                                                             "' of SSL_CERT_DIR ('" + (dir / "empty:") + certs +
                                                             "')")});

  // The folder under a second name that no path comparison ties to it.
  folders.emplace("SSL_CERT_DIR", certs);
  const test::ScopedBindMount alias(dir / "certs", dir / "alias");
  if (!alias.mounted()) GTEST_SKIP() << "this test may not mount";
  EXPECT_EQ(LogAndListRefusals(dir / "alias/ca.pem").first,
            std::vector<std::string>{LogRefusal(dir / "alias/ca.pem", inCerts)});
  EXPECT_EQ(LogAndListRefusals(dir / "alias/new.log").first, std::vector<std::string>{});
  EXPECT_EQ(test::ReadFile(dir / "certs/ca.pem"), "a certificate");
}

// Where SSL_CERT_FILE or SSL_CERT_DIR is not set, the TLS library reads its
// own default file or folder, which it names itself: a log or list named as
// that file or as an entry of that folder is refused, naming it, and a
// setting that is set takes the default's place. Only judged here: nothing
// is written (the whole-program test runs with them bound over).
TEST(CommandLineChecks, ALogOrListNamedAsTheTlsLibrarysDefaultTrustStoreIsRefused) {
  namespace fs = std::filesystem;
  const std::string file = X509_get_default_cert_file();
  const std::string folder = X509_get_default_cert_dir();
  test::TempDir dir;
  std::optional<test::ScopedEnv> fileSetting;
  std::optional<test::ScopedEnv> folderSetting;
  fileSetting.emplace("SSL_CERT_FILE", nullptr);
  folderSetting.emplace("SSL_CERT_DIR", nullptr);
  const std::string asFile = "the TLS library's default trusted certificates file ('" + file + "')";
  const std::string inFolder = "a file in the TLS library's default trusted certificates folder ('" + folder + "')";

  // Its default file, by its path whether or not it is there.
  auto [log, list] = LogAndListRefusals(file);
  EXPECT_TRUE(Holds(log, LogRefusal(file, asFile))) << testing::PrintToString(log);
  EXPECT_TRUE(Holds(list, ListRefusal(file, asFile))) << testing::PrintToString(list);
  // An entry of its default folder, where the folder holds one.
  std::string entry;
  std::error_code error;
  for (const fs::directory_entry& at : fs::directory_iterator(folder, error))
    if (fs::is_regular_file(at.path(), error)) {
      entry = at.path();
      break;
    }
  if (!entry.empty() && folder.find(':') == std::string::npos) {
    SCOPED_TRACE(entry);
    std::tie(log, list) = LogAndListRefusals(entry);
    EXPECT_TRUE(Holds(log, LogRefusal(entry, inFolder))) << testing::PrintToString(log);
    EXPECT_TRUE(Holds(list, ListRefusal(entry, inFolder))) << testing::PrintToString(list);
    EXPECT_TRUE(Holds(LogAndListRefusals(file).first, LogRefusal(file, asFile)));
  }
  // A log elsewhere is the run's own.
  EXPECT_EQ(LogAndListRefusals(dir / "run.log").first, std::vector<std::string>{});

  // The settings in the defaults' place: the defaults are not read.
  fileSetting.emplace("SSL_CERT_FILE", dir / "bundle.pem");
  folderSetting.emplace("SSL_CERT_DIR", dir.path());
  EXPECT_EQ(LogAndListRefusals(file).first, std::vector<std::string>{});
  if (!entry.empty()) {
    EXPECT_EQ(LogAndListRefusals(entry).first, std::vector<std::string>{});
  }
  // Set but empty, a setting names nothing, and the library reads no default either.
  fileSetting.emplace("SSL_CERT_FILE", "");
  EXPECT_EQ(LogAndListRefusals(file).first, std::vector<std::string>{});
}
