// Parsing the command line: spellings, values, errors, the help text and the dry-run folders.
#include "skerry/app/program_arguments.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <boost/filesystem.hpp>

#include "tests/skerry/app/parse_words.h"

namespace {

// Four groups of four lower-case hexadecimal digits joined by '-'.
bool IsUniqueName(const std::string& name) {
  if (name.size() != 19) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i % 5 == 4 ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

using Skerry::ArgType;
using Skerry::CProgramArguments;

// Parses `args` (the program name is added) and returns the error text.
std::string Parse(CProgramArguments& arguments, const std::vector<std::string>& args) {
  return app_test::ParseWords(arguments, args);
}

TEST(ProgramArguments, NamesIgnoreCaseAndAcceptUnambiguousAbbreviations) {
  const struct {
    std::vector<std::string> args;
    int type;
  } cases[] = {
      {{"--MirrorType=Delayed"}, 2},
      {{"--mirrorT=regular"}, 0},
      {{"--mirrortype", "PRE-RELEASE"}, 1},
  };
  for (const auto& c : cases) {
    CProgramArguments arguments;
    EXPECT_EQ(Parse(arguments, c.args), "") << c.args[0];
    EXPECT_TRUE(arguments.IsArgumentSet(ArgType::MirrorType));
    EXPECT_EQ(arguments.GetMirrorType(), c.type) << c.args[0];
  }
}

TEST(ProgramArguments, MalformedCommandLinesGiveOneErrorText) {
  const std::vector<std::vector<std::string>> cases = {
      {"--mirror", "x"},                       // three options begin with it
      {"-h"},                                  // no short names
      {"--help=1"},                            // switch with a value
      {"--proxyPort", "8o8o"},                 // not a decimal integer
      {"--proxyPort", "99999999999"},          // beyond 32 bits
      {"--excludedProducts", "rk4", "--excludedProducts", "rk6"},  // given twice
      {"--outputDirectory", "a", "--outputDirectory", "b"},
      {"--mirrorType"},                        // value missing
      {"positional"},
  };
  for (const auto& args : cases) {
    CProgramArguments arguments;
    const std::string error = Parse(arguments, args);
    EXPECT_EQ(error.rfind("Program arguments error: ", 0), 0u) << args[0] << ": " << error;
  }
}

// What an unquoted empty shell variable leaves: the option after the one
// that lost its value would be taken as that value, and itself be lost.
TEST(ProgramArguments, AValueThatIsAnOptionIsAMissingValue) {
  const struct {
    std::vector<std::string> args;
    const char* option;  // the option left without a value
    const char* shown;   // the value as the error shows it
    const char* taken;   // the option the value was taken for
  } refused[] = {
      {{"--outputDirectory", "--mirrorOnlyLevelUpdates", "--mirrorType", "regular"}, "outputDirectory",
       "--mirrorOnlyLevelUpdates", "mirrorOnlyLevelUpdates"},
      {{"--outputRepositoryDirectory", "--trustDownloadedFilesInRepositoryTemp"}, "outputRepositoryDirectory",
       "--trustDownloadedFilesInRepositoryTemp", "trustDownloadedFilesInRepositoryTemp"},
      {{"--intermediateRepositoryDirectory", "--dryRun=list.csv"}, "intermediateRepositoryDirectory",
       "--dryRun=list.csv", "dryRun"},
      // The value of the option taken stands alone then: the option without one is told first.
      {{"--intermediateRepositoryDirectory", "--outputRepositoryDirectory", "out"}, "intermediateRepositoryDirectory",
       "--outputRepositoryDirectory", "outputRepositoryDirectory"},
      {{"--logFilename", "--HELP"}, "logFilename", "--HELP", "help"},                          // any letter case
      {{"--outputDir", "--mirrorOnly"}, "outputDirectory", "--mirrorOnly", "mirrorOnlyLevelUpdates"},  // abbreviations
      {{"--proxyPort", "--proxyHost"}, "proxyPort", "--proxyHost", "proxyHost"},
      // A password is not shown, even one that reads as an option.
      {{"--proxyPassword", "--upd"}, "proxyPassword", "***", "updateServer"},
      {{"--networkDrivePassword", "--D"}, "networkDrivePassword", "***", "dryRun"},
  };
  for (const auto& c : refused) {
    CProgramArguments arguments;
    EXPECT_EQ(Parse(arguments, c.args),
              std::string("Program arguments error: the required argument for option '--") + c.option +
                  "' is missing: '" + c.shown + "' was taken for the option '--" + c.taken +
                  "', not a value (a value that begins with '--' is given attached, as '--" + c.option +
                  "=<value>')")
        << c.args[0] << " " << c.args[1];
  }
  // A value that only begins with '-' is a value, as is a word that names
  // several options or none.
  for (const char* value : {"-x", "--notAnOption", "--mirror", "-mirrorType", "--", "---help", "-"}) {
    CProgramArguments arguments;
    ASSERT_EQ(Parse(arguments, {"--outputDirectory", value, "--logFilename", value}), "") << value;
    EXPECT_EQ(arguments.GetOutputDirectory(), value);
    EXPECT_EQ(arguments.GetLogFilename(), value);
  }
}

// No empty shell variable leaves an option in the word of another one: a
// value attached with '=' is taken as written, whatever it looks like.
TEST(ProgramArguments, AValueAttachedWithEqualsIsTakenAsWritten) {
  const struct {
    std::string arg;
    ArgType type;
    const std::string& (CProgramArguments::*get)() const;
    const char* value;
  } taken[] = {
      {"--proxyPassword=--upd", ArgType::ProxyPassword, &CProgramArguments::GetProxyPassword, "--upd"},
      {"--proxyPassword=--d", ArgType::ProxyPassword, &CProgramArguments::GetProxyPassword, "--d"},
      {"--PROXYPASSWORD=--RE", ArgType::ProxyPassword, &CProgramArguments::GetProxyPassword, "--RE"},
      {"--proxyPass=--help", ArgType::ProxyPassword, &CProgramArguments::GetProxyPassword, "--help"},
      {"--updateServer=--outputDirectory=x", ArgType::UpdateServer, &CProgramArguments::GetUpdateServer,
       "--outputDirectory=x"},
      {"--repositoryServer=--help", ArgType::RepositoryServer, &CProgramArguments::GetRepositoryServer, "--help"},
  };
  for (const auto& c : taken) {
    CProgramArguments arguments;
    ASSERT_EQ(Parse(arguments, {c.arg}), "") << c.arg;
    ASSERT_TRUE(arguments.IsArgumentSet(c.type)) << c.arg;
    EXPECT_EQ((arguments.*c.get)(), c.value) << c.arg;
    EXPECT_FALSE(arguments.IsArgumentSet(ArgType::Help)) << c.arg;
  }
}

TEST(ProgramArguments, ValuesAreStoredWithTheirTypes) {
  CProgramArguments arguments;
  ASSERT_EQ(Parse(arguments, {"--excludedProducts", "rk4", "rk6", "--proxyPort", "3128",
                              "--repositoryServer", "--logLevel", "WARNING", "--dryRun", "l.csv"}),
            "");
  EXPECT_EQ(arguments.GetExcludedProducts(), (std::vector<std::string>{"rk4", "rk6"}));
  EXPECT_EQ(arguments.GetProxyPort(), 3128);
  EXPECT_EQ(arguments.GetRepositoryServer(), "AUTOSELECT");
  EXPECT_EQ(arguments.GetLogLevel(), "warning");
  EXPECT_EQ(arguments.GetDryRun(), "l.csv");
  EXPECT_FALSE(arguments.IsArgumentSet(ArgType::ProxyHost));
  // Reading an option that was not given is a type error, as callers must ask first.
  EXPECT_THROW(arguments.GetProxyHost(), boost::bad_any_cast);
  EXPECT_THROW(arguments.GetMirrorType(), boost::bad_any_cast);

  CProgramArguments attached;
  ASSERT_EQ(Parse(attached, {"--repositoryServer=http://repo.example/"}), "");
  EXPECT_EQ(attached.GetRepositoryServer(), "http://repo.example/");
}

TEST(ProgramArguments, MirrorTypeNamesAreExact) {
  for (const char* type : {"prerelease", "pre_release", "regular ", "x"}) {
    CProgramArguments arguments;
    ASSERT_EQ(Parse(arguments, {std::string("--mirrorType=") + type}), "");
    try {
      arguments.GetMirrorType();
      ADD_FAILURE() << type;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unknown mirror type");
    }
  }
}

TEST(ProgramArguments, EverySwitchIsKnown) {
  CProgramArguments arguments;
  ASSERT_EQ(Parse(arguments, {"--help", "--useSecureConnection", "--logIntoStandardPath",
                              "--mirrorOnlyLevelUpdates", "--trustDownloadedFilesInRepositoryTemp",
                              "--listUpdatableProducts"}),
            "");
  for (ArgType type : {ArgType::Help, ArgType::UseSecureConnection, ArgType::LogIntoStandardPath,
                       ArgType::MirrorOnlyLevelUpdates,
                       ArgType::TrustDownloadedFilesInRepositoryTemp,
                       ArgType::ListUpdatableProducts})
    EXPECT_TRUE(arguments.IsArgumentSet(type)) << static_cast<int>(type);
  EXPECT_THROW(arguments.IsArgumentSet(static_cast<ArgType>(99)), std::runtime_error);
}

TEST(ProgramArguments, HelpListsEveryOptionInOrder) {
  CProgramArguments arguments;
  ASSERT_EQ(Parse(arguments, {}), "");
  const std::string help = arguments.GetHelpText();
  EXPECT_EQ(help.rfind("Allowed options:\n", 0), 0u);
  size_t at = 0;
  for (const char* option :
       {"--mirrorType", "--intermediateUpdateDirectory", "--updateServer", "--outputDirectory",
        "--proxyHost", "--proxyPort", "--proxyUsername", "--proxyPassword",
        "--networkDriveUsername", "--networkDrivePassword", "--excludedProducts",
        "--listUpdatableProducts", "--repositoryServer", "--intermediateRepositoryDirectory",
        "--outputRepositoryDirectory", "--trustDownloadedFilesInRepositoryTemp",
        "--mirrorOnlyLevelUpdates", "--mirrorFileFormat", "--compatibilityVersion",
        "--filterFilePath", "--dryRun", "--logLevel", "--logFilename", "--logIntoStandardPath",
        "--useSecureConnection", "--help"}) {
    const size_t found = help.find(std::string("  ") + option + " ", at);
    ASSERT_NE(found, std::string::npos) << option;
    at = found;
  }
  EXPECT_NE(help.find("http://update.skerry.example/vorn_upd/r"), std::string::npos);
  EXPECT_EQ(help.back(), '\n');
}

TEST(ProgramArguments, DryRunReplacesTheRepositoryFoldersWithFreshTemporaryOnes) {
  CProgramArguments arguments;
  ASSERT_EQ(Parse(arguments, {"--outputRepositoryDirectory", "/user/named", "--dryRun", "x.csv"}),
            "");
  EXPECT_TRUE(arguments.GetDryRunFolders().empty());
  arguments.PrepareDryRun();
  ASSERT_TRUE(arguments.IsArgumentSet(ArgType::IntermediateRepositoryDirectory));
  ASSERT_TRUE(arguments.IsArgumentSet(ArgType::OutputRepositoryDirectory));
  const std::string temp = boost::filesystem::temp_directory_path().string();
  for (const std::string& folder :
       {arguments.GetIntermediateRepositoryDirectory(), arguments.GetOutputRepositoryDirectory()}) {
    EXPECT_EQ(folder.rfind(temp, 0), 0u) << folder;
    EXPECT_TRUE(IsUniqueName(boost::filesystem::path(folder).filename().string()))
        << folder;
    EXPECT_FALSE(boost::filesystem::exists(folder));
  }
  EXPECT_NE(arguments.GetIntermediateRepositoryDirectory(), arguments.GetOutputRepositoryDirectory());
  EXPECT_EQ(arguments.GetDryRunFolders(),
            (std::vector<std::string>{arguments.GetIntermediateRepositoryDirectory(),
                                      arguments.GetOutputRepositoryDirectory()}));
}

}  // namespace
