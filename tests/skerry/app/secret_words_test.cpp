// Words of a command line that carry a password: which they are, and texts with them masked.
#include "skerry/app/secret_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skerry/app/program_arguments.h"
#include "tests/skerry/app/parse_words.h"

namespace {

using Skerry::CProgramArguments;
using Skerry::CSecretWords;

const std::string kSecret = "Sekr1t";

// The secrets of `args`, with the program's options.
CSecretWords SecretsOf(const std::vector<std::string>& args) {
  CProgramArguments arguments;
  app_test::ParseWords(arguments, args);
  return arguments.Secrets();
}

std::string ParseError(const std::vector<std::string>& args) {
  CProgramArguments arguments;
  return app_test::ParseWords(arguments, args);
}

// Every form of a password on a command line that the parser refuses: its
// error text, which goes to the screen and into cron mails, holds no part of
// it, and still says what is wrong.
TEST(SecretWords, NoParseErrorShowsAPassword) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      // The attached form taken as the missing value of the option before it.
      {{"--proxyUsername", "--proxyPassword=" + kSecret},
       "Program arguments error: the required argument for option '--proxyUsername' is missing: '***' was "
       "taken for the option '--proxyPassword', not a value (a value that begins with '--' is given attached, "
       "as '--proxyUsername=<value>')"},
      {{"--proxyPort", "--PROXYPA=" + kSecret}, ""},  // any case, abbreviated
      // Mistyped, so that the parser knows no such option.
      {{"--proxyPasswrd=" + kSecret}, "Program arguments error: unrecognised option '***'"},
      {{"--PROXYPASSWRD=" + kSecret}, "Program arguments error: unrecognised option '***'"},
      {{"--proxyPassword" + kSecret}, "Program arguments error: unrecognised option '***'"},  // '=' forgotten
      {{"--networkDrivePasswd=" + kSecret}, "Program arguments error: unrecognised option '***'"},
      {{"-proxyPassword=" + kSecret}, ""},  // one dash
      // Inside the value of another option.
      {{"--proxyPort=--proxyPassword=" + kSecret},
       "Program arguments error: the argument ('***') for option '--proxyPort' is invalid"},
      {{"--proxyPort", "--proxyPassword=" + kSecret}, ""},
      {{"--proxyPassword=" + kSecret, "--proxyPassword=" + kSecret},
       "Program arguments error: option '--proxyPassword' cannot be specified more than once"},
      // Ambiguous abbreviations of it.
      {{"--proxyP=" + kSecret},
       "Program arguments error: option '***' is ambiguous and matches '--proxyPassword', and '--proxyPort'"},
      {{"--proxy=" + kSecret}, ""},
      // Spelt as other tools spell their password options.
      {{"--proxy-password=" + kSecret}, "Program arguments error: unrecognised option '***'"},
      {{"--proxy_password=" + kSecret}, "Program arguments error: unrecognised option '***'"},
      {{"-proxy-password=" + kSecret}, "Program arguments error: unrecognised option '***'"},
      {{"--password=" + kSecret}, "Program arguments error: unrecognised option '***'"},
      {{"--proxyPwd=" + kSecret}, "Program arguments error: unrecognised option '***'"},
      {{"--networkDrive-password=" + kSecret}, "Program arguments error: unrecognised option '***'"},
      {{"--PROXY-PASSWD:" + kSecret}, "Program arguments error: unrecognised option '***'"},
      {{"--proxyPwd" + kSecret}, "Program arguments error: unrecognised option '***'"},  // '=' forgotten
      {{"--outputDirectory", "out", "--proxy-password", kSecret},
       "Program arguments error: unrecognised option '--proxy-password'"},  // the bare word carries nothing
      {{"--proxyPort=--proxy-password=" + kSecret},
       "Program arguments error: the argument ('***') for option '--proxyPort' is invalid"},
  };
  for (const auto& c : cases) {
    const std::string error = ParseError(c.args);
    SCOPED_TRACE(c.args.front() + ": " + error);
    EXPECT_NE(error, "");
    EXPECT_EQ(error.find(kSecret), std::string::npos);
    EXPECT_EQ(error.find("ekr1"), std::string::npos);
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(SecretWords, WordsThatCarryAPasswordAreMaskedWholeAndNothingElse) {
  const struct {
    std::vector<std::string> args;
    std::string text;
    std::string shown;  // Mask(text)
  } cases[] = {
      // A bare exact form carries nothing; its value does.
      {{"--proxyPassword", kSecret}, "Invalid option: --proxyPassword given without --proxyHost",
       "Invalid option: --proxyPassword given without --proxyHost"},
      {{"--proxyPassword", kSecret}, "'" + kSecret + "' and " + kSecret + "s", "'***' and " + kSecret + "s"},
      {{"--proxypa=" + kSecret}, "a '--PROXYPA=" + kSecret + "' b", "a '***' b"},
      {{"--proxyPassword=" + kSecret}, "x '" + kSecret + "' y", "x '***' y"},
      {{"--mirrorFileFormat=--proxyPassword=" + kSecret},
       "Invalid option: --mirrorFileFormat '--proxyPassword=" + kSecret + "' is not a file format",
       "Invalid option: --mirrorFileFormat '***' is not a file format"},
      {{"--updateServer=--outputDirectory=--networkDrivePassword=" + kSecret},
       "--updateServer=--outputDirectory=--networkDrivePassword=" + kSecret, "--updateServer=--outputDirectory=***"},
      // The password's text typed into another option, quoted whole by the refusal that names it.
      {{"--proxyPassword=" + kSecret, "--mirrorFileFormat=" + kSecret},
       "Invalid option: --mirrorFileFormat '" + kSecret + "' is not a file format",
       "Invalid option: --mirrorFileFormat '***' is not a file format"},
      {{"--networkDrivePassword", kSecret, "--compatibilityVersion", kSecret},
       "Invalid option: --compatibilityVersion \"" + kSecret + "\" is not a version",
       "Invalid option: --compatibilityVersion \"***\" is not a version"},
      // Typed into another option, it is masked also where a text names that value unquoted.
      {{"--proxyPassword", kSecret, "--dryRun=" + kSecret}, "Failed to open file: " + kSecret + " for writing",
       "Failed to open file: *** for writing"},
      {{"--proxyPassword", "70000", "--proxyPort", "70000"}, "Proxy port 70000 is out of range (70000): 70000",
       "Proxy port *** is out of range (***): ***"},
      {{"--proxyPassword", kSecret, "--dryRun=" + kSecret}, "x" + kSecret + " " + kSecret + "/a " + kSecret + ".",
       "x" + kSecret + " " + kSecret + "/a " + kSecret + "."},
      // Given to its own option only, it is masked only where quoted.
      {{"--proxyPassword", kSecret}, "Failed to open file: " + kSecret + " for writing",
       "Failed to open file: " + kSecret + " for writing"},
      // An option name as the next word is refused as a value, and masked by no rule.
      {{"--proxyPassword", "--help"}, "taken for the option '--help'", "taken for the option '--help'"},
      // Values of other options are not secrets.
      {{"--proxyUsername", kSecret, "--outputDirectory", "out"}, kSecret + " out", kSecret + " out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + ": " + c.text);
    EXPECT_EQ(SecretsOf(c.args).Mask(c.text), c.shown);
  }
  EXPECT_TRUE(SecretsOf({"--proxyHost", "h", "--proxyPort", "8080", "--proxyUsername", "u"}).Empty());
}

// An option word the parser does not know is echoed by its error: what
// follows its '=' or ':' may be a value typed for another tool's option (a
// password among them), and is not shown; the word's name still is.
TEST(SecretWords, AnOptionWordTheParserDoesNotKnowIsShownWithoutWhatFollowsItsEqualsOrColon) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--proxy-user=" + kSecret}, "Program arguments error: unrecognised option '--proxy-user=***'"},
      {{"--token:" + kSecret}, "Program arguments error: unrecognised option '--token:***'"},
      {{"--mirrorType:" + kSecret}, "Program arguments error: unrecognised option '--mirrorType:***'"},
      {{"-x=" + kSecret}, "Program arguments error: unrecognised option '-x=***'"},
      // Glued to one letter, as other tools take a password: the dash and the letter.
      {{"-p" + kSecret}, "Program arguments error: unrecognised option '-p***'"},
      {{"-P" + kSecret}, "Program arguments error: unrecognised option '-P***'"},
      {{"-u:" + kSecret}, "Program arguments error: unrecognised option '-u:***'"},
      {{"-p" + kSecret + "=x"}, "Program arguments error: unrecognised option '-p***'"},
      {{"-h"}, "Program arguments error: unrecognised option '-h'"},
      // A long option typed with one dash names, whole, an option the program
      // has (in any letter case): named as typed, with the form it takes.
      {{"-help"}, "Program arguments error: unrecognised option '-help'; did you mean '--help'?"},
      {{"-dryRun", "x"}, "Program arguments error: unrecognised option '-dryRun'; did you mean '--dryRun'?"},
      {{"-DRYRUN=" + kSecret}, "Program arguments error: unrecognised option '-DRYRUN=***'; did you mean '--dryRun'?"},
      {{"-proxyPassword", kSecret},
       "Program arguments error: unrecognised option '-proxyPassword'; did you mean '--proxyPassword'?"},
      // Less or more than a whole name is a letter with something glued on.
      {{"-hel"}, "Program arguments error: unrecognised option '-h***'"},
      {{"-help" + kSecret}, "Program arguments error: unrecognised option '-h***'"},
      {{"-proxyPassword=" + kSecret},
       "Program arguments error: unrecognised option '***'; did you mean '--proxyPassword'?"},
      {{"--auth=user:" + kSecret}, "Program arguments error: unrecognised option '--auth=***'"},
      // Named by an abbreviation the parser cannot tell from others.
      {{"--mirror=" + kSecret},
       "Program arguments error: option '--mirror=***' is ambiguous and matches '--mirrorFileFormat', "
       "'--mirrorOnlyLevelUpdates', and '--mirrorType'"},
      // Nothing after the '=', or none: the word as it is.
      {{"--token:"}, "Program arguments error: unrecognised option '--token:'"},
      {{"--token"}, "Program arguments error: unrecognised option '--token'"},
  };
  for (const auto& c : cases) {
    const std::string error = ParseError(c.args);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find(kSecret), std::string::npos);
  }
}

// A password that is a common word or number hides only itself: the same
// letters in a message's own wording, or in the paths, versions and other
// values it names, stay. The password option's own word is masked wherever
// it stands, and its value where an echo of the parser quotes it whole.
TEST(SecretWords, APasswordThatIsACommonWordHidesNoneOfTheMessagesOwnWords) {
  const struct {
    std::vector<std::string> args;
    std::string text;
    std::string shown;  // Mask(text), when not the text itself
  } cases[] = {
      {{"--proxyPassword=tmp"},
       "Cannot make temporary files: the temporary folder '/tmp' cannot be written (Read-only file system), and "
       "TMPDIR is not set",
       ""},
      {{"--proxyPassword=dryRun"},
       "Invalid option: --dryRun 'F' is the log file of --logFilename 'F': the list would take the place of the log",
       ""},
      {{"--proxyPassword", "7"},
       "Invalid option: --compatibilityVersion '7.1a' is not a version: give one to four numbers from 0 to 65535 "
       "separated by dots, such as 7.1",
       ""},
      {{"--proxyPassword", "the"}, "Invalid option: --proxyHost is empty: give the proxy's host name or address", ""},
      {{"--proxyPassword", "option"}, "option '--proxyHost' cannot be specified more than once", ""},
      {{"--proxy-password", "log"}, "Cannot open log file 'run.log': log folder missing", ""},
      {{"--proxyPassword", "7", "--compatibilityVersion", "7.1a"}, "--compatibilityVersion '7.1a' is not a version",
       ""},
      // Typed into another option as well, it still hides only where it stands alone.
      {{"--proxyPassword", "7", "--proxyPort", "7"}, "give numbers from 0 to 65535, such as 7.1 or 17", ""},
      // Its own word inside the value a message names, beside its value in the wording.
      {{"--compatibilityVersion=--proxyPassword=7"},
       "Invalid option: --compatibilityVersion '--proxyPassword=7' is not a version, such as 7.1",
       "Invalid option: --compatibilityVersion '***' is not a version, such as 7.1"},
      // Its value quoted whole, as the parser echoes a word and a refusal names a value.
      {{"--proxyPassword", "7"}, "the argument ('7') for option '--proxyPort' is invalid",
       "the argument ('***') for option '--proxyPort' is invalid"},
      {{"--proxy-password", kSecret}, "'" + kSecret + "'", "'***'"},
      {{"--proxyPwd:" + kSecret}, "\"" + kSecret + "\" and --proxyPwd:" + kSecret, "\"***\" and ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + ": " + c.text);
    const CSecretWords secrets = SecretsOf(c.args);
    EXPECT_FALSE(secrets.Empty());
    EXPECT_EQ(secrets.Mask(c.text), c.shown.empty() ? c.text : c.shown);
  }
}

}  // namespace
