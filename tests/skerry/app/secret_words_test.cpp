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
    std::string words;  // MaskWords(text)
    std::string all;    // Mask(text)
  } cases[] = {
      // A bare exact form carries nothing; its value does.
      {{"--proxyPassword", kSecret}, "Invalid option: --proxyPassword given without --proxyHost",
       "Invalid option: --proxyPassword given without --proxyHost",
       "Invalid option: --proxyPassword given without --proxyHost"},
      {{"--proxyPassword", kSecret}, "'" + kSecret + "' and " + kSecret + "s", "'" + kSecret + "' and " + kSecret + "s",
       "'***' and " + kSecret + "s"},
      {{"--proxypa=" + kSecret}, "a '--PROXYPA=" + kSecret + "' b", "a '***' b", "a '***' b"},
      {{"--proxyPassword=" + kSecret}, "x " + kSecret + " y", "x " + kSecret + " y", "x *** y"},
      {{"--mirrorFileFormat=--proxyPassword=" + kSecret},
       "Invalid option: --mirrorFileFormat '--proxyPassword=" + kSecret + "' is not a file format",
       "Invalid option: --mirrorFileFormat '***' is not a file format",
       "Invalid option: --mirrorFileFormat '***' is not a file format"},
      {{"--updateServer=--outputDirectory=--networkDrivePassword=" + kSecret},
       "--updateServer=--outputDirectory=--networkDrivePassword=" + kSecret,
       "--updateServer=--outputDirectory=***", "--updateServer=--outputDirectory=***"},
      // An option name as the next word is refused as a value, and masked by no rule.
      {{"--proxyPassword", "--help"}, "taken for the option '--help'", "taken for the option '--help'",
       "taken for the option '--help'"},
      // Values of other options are not secrets.
      {{"--proxyUsername", kSecret, "--outputDirectory", "out"}, kSecret + " out", kSecret + " out",
       kSecret + " out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + ": " + c.text);
    const CSecretWords secrets = SecretsOf(c.args);
    EXPECT_EQ(secrets.MaskWords(c.text), c.words);
    EXPECT_EQ(secrets.Mask(c.text), c.all);
  }
  EXPECT_TRUE(SecretsOf({"--proxyHost", "h", "--proxyPort", "8080", "--proxyUsername", "u"}).Empty());
}

}  // namespace
