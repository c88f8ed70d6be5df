// The skerry program as users run it: options, logging, roads and exit status, with the fake updater beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>

#include "tests/e2e/skerry_fixture.h"

namespace {

namespace fs = boost::filesystem;

using Skerry = e2e::SkerryFixture;
using e2e::kUrl;

TEST_F(Skerry, HelpWinsOverOtherOptions) {
  const auto r = Run({"--help", "--mirrorType", "x"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("[info] Skerry v1.2.202.0, ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n[info] Allowed options"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Recorded("init.workFolder"), "<missing>");
}

TEST_F(Skerry, CommandLineErrorsGoToStandardErrorOnly) {
  const std::vector<std::vector<std::string>> cases = {
      {"--mirror"},                                  // ambiguous abbreviation
      {"-h"},                                        // no short names
      {"--help=yes"},                                // a switch takes no value
      {"stray"},                                     // no positional arguments
      {"--proxyPort", "80a"},                        // not a number
      {"--mirrorType=a", "--mirrorType=b"},          // given twice
      {"--excludedProducts", "a", "--excludedProducts", "b"},
      {"--noSuchOption"},
  };
  for (const auto& args : cases) {
    const auto r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err.rfind("Program arguments error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

// A long option typed with one dash (as other tools spell theirs) names,
// whole, an option the program has: the error names it as typed and the form
// it takes. A letter with something glued on shows only its dash and letter,
// since that is how other tools take a password.
TEST_F(Skerry, ALongOptionTypedWithOneDashIsNamedAsTypedWithItsTwoDashForm) {
  const std::string secret = "Sekr1t";
  const std::string log = dir_ / "skerry.log";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-help"}, "unrecognised option '-help'; did you mean '--help'?"},
      {{"-dryRun", "x"}, "unrecognised option '-dryRun'; did you mean '--dryRun'?"},
      {MirrorArgs({"-LOGFILENAME", log}), "unrecognised option '-LOGFILENAME'; did you mean '--logFilename'?"},
      {MirrorArgs({"-p" + secret, "--logFilename", log}), "unrecognised option '-p***'"},
      {MirrorArgs({"-P" + secret, "--logFilename", log}), "unrecognised option '-P***'"},
      {{"-help" + secret}, "unrecognised option '-h***'"},
  };
  for (const auto& c : cases) {
    RunRefused(c.args, "Program arguments error: " + c.err + "\n", {});
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(Recorded("init.workFolder"), "<missing>");
  }
}

TEST_F(Skerry, OptionNamesIgnoreCaseAndMayBeAbbreviated) {
  auto r = Run({"--MirrorType=Delayed", "--intermediateUpdateDirectory", dir_ / "work",
                "--OUTPUTDIRECTORY", dir_ / "mirror", "--updateServer", kUrl});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Recorded("params.channel"), "2");

  fs::remove(record_);
  r = Run({"--mirrorT=regular", "--intermediateUpdateDirectory", dir_ / "work",
           "--outputDirectory", dir_ / "mirror", "--updateSer", kUrl});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Recorded("params.channel"), "0");
}

TEST_F(Skerry, BothLogFileOptionsAreRefused) {
  const auto r = Run({"--logFilename", dir_ / "a.log", "--logIntoStandardPath", "--help"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Invalid combination of 'logFilename' and 'logIntoStandardPath'. Please use "
                       "only one of them."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Allowed options"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "a.log"));
}

TEST_F(Skerry, UnknownLogLevelWarnsAndKeepsInfo) {
  const auto r = Run({"--logLevel", "off", "--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(HasLine(r.out, "[warning] Parameter 'logLevel' is unknown, changing to log level info."))
      << r.out;
  EXPECT_NE(r.out.find("Allowed options"), std::string::npos);
}

TEST_F(Skerry, MirrorFromLinkRunsOneJobIntoTheOutputFolder) {
  const auto r = Run(MirrorArgs());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "[info] Creating mirror directly from link: " + kUrl)) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[info] Mirror created successfully"));
  EXPECT_EQ(Recorded("mirror.mirrorFolder"), dir_ / "mirror");
  EXPECT_EQ(Recorded("params.failSafeServer"), kUrl);
  EXPECT_EQ(Recorded("init.workFolder"), dir_ / "work");
  EXPECT_EQ(Recorded("uninit"), "ok");
  EXPECT_EQ(r.err, "");
}

TEST_F(Skerry, FailedMirrorEndsWithStatusOneAndNoSuccessLine) {
  const auto r = Run(MirrorArgs(), {{"FAKE_UPDATER_RESULT", "0x2101"}});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Perform full mirror failed with error: Could not connect to "
                             "server. Error code is: 8449"))
      << r.out;
  // The log ends on the count of failed products.
  EXPECT_EQ(LastLine(r.out), "[error] Mirror creation failed for 1 of 1 products.") << r.out;
}

TEST_F(Skerry, MissingRequiredOptionShowsHelpAndFails) {
  const auto r = Run({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(HasLine(r.out, "[error] Error: option '--outputDirectory' was not specified.")) << r.out;
  EXPECT_NE(r.out.find("Allowed options"), std::string::npos);
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos);

  const auto none = Run({});
  EXPECT_EQ(none.exitCode, 1);
  for (const char* option : {"mirrorType", "outputDirectory", "intermediateUpdateDirectory"})
    EXPECT_TRUE(HasLine(none.out, std::string("[error] Error: option '--") + option +
                                      "' was not specified."))
        << option;
}

TEST_F(Skerry, NetworkShareOutputIsRefused) {
  const std::string refused =
      "[error] Error: outputDirectory to the SMB Share is currently not supported on this OS.";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--outputDirectory", "smb://host/x"},
        std::vector<std::string>{"--outputDirectory", "\\host\\share"},
        std::vector<std::string>{"--outputDirectory", dir_ / "m", "--networkDriveUsername", "u"}}) {
    std::vector<std::string> full = {"--mirrorType", "regular", "--intermediateUpdateDirectory",
                                     dir_ / "work", "--updateServer", kUrl};
    full.insert(full.end(), args.begin(), args.end());
    const auto r = Run(full);
    EXPECT_EQ(r.exitCode, 1) << args[1];
    EXPECT_TRUE(HasLine(r.out, refused)) << r.out;
    EXPECT_EQ(Recorded("init.workFolder"), "<missing>");
  }
  // The scheme in upper case is not a share to this test: it is an ordinary relative folder.
  const auto r = Run({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work",
                      "--updateServer", kUrl, "--outputDirectory", "SMB://host/x"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(HasLine(r.out, refused));
  EXPECT_EQ(Recorded("mirror.mirrorFolder"), "SMB://host/x");
}

TEST_F(Skerry, ProxyPortMustBeGivenAndValid) {
  auto r = Run(MirrorArgs({"--proxyHost", "proxy.example"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(HasLine(r.out, "[error] Proxy port is missing")) << r.out;
  for (const char* port : {"70000", "0", "-1"}) {
    r = Run(MirrorArgs({"--proxyHost", "proxy.example", "--proxyPort", port}));
    EXPECT_EQ(r.exitCode, 1) << port;
    EXPECT_TRUE(HasLine(r.out, std::string("[error] Proxy port ") + port +
                                   " is out of range: use a port from 1 to 65535"))
        << r.out;
  }
  r = Run(MirrorArgs({"--proxyHost", "proxy.example", "--proxyPort", "3128", "--proxyUsername",
                      "puser"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(HasLine(r.out, "[error] Proxy password is missing")) << r.out;
  EXPECT_EQ(Recorded("init.workFolder"), "<missing>");
}

TEST_F(Skerry, ProxySettingsReachTheUpdaterAndThePasswordIsNeverLogged) {
  const auto r = Run(MirrorArgs({"--proxyHost", "proxy.example", "--proxyPort", "3128",
                                 "--proxyUsername", "puser", "--proxyPassword", "pw-secret-42",
                                 "--logLevel", "trace"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Recorded("params.useProxy"), "1");
  EXPECT_EQ(Recorded("params.proxyHost"), "proxy.example");
  EXPECT_EQ(Recorded("params.proxyPort"), "3128");
  EXPECT_EQ(Recorded("params.proxyPassword"), "pw-secret-42");
  EXPECT_EQ(r.out.find("pw-secret-42"), std::string::npos);
  EXPECT_EQ(r.err.find("pw-secret-42"), std::string::npos);
}

// A password is shown nowhere, however the command line carries it: in a
// word the parser refuses or cannot place (its own error texts echo such
// words), inside another option's value, or in a run that goes on. Both
// roads, standard output and error, and the log file.
TEST_F(Skerry, APasswordInAnyFormOfTheCommandLineIsShownNowhere) {
  const std::string secret = "Sekr1t";
  const std::string log = dir_ / "skerry.log";
  const std::string work = dir_ / "work";
  const std::vector<std::string> repository = {"--repositoryServer=http://127.0.0.1:9/v1/",
                                               "--intermediateRepositoryDirectory", work,
                                               "--outputRepositoryDirectory", dir_ / "out"};
  const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::vector<std::string> moduleLink = {"--mirrorType", "regular", "--intermediateUpdateDirectory", work,
                                               "--outputDirectory", dir_ / "mirror",
                                               "--logFilename", log};
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      // Refused by the parser: on standard error.
      {{"--proxyUsername", "--proxyPassword=" + secret}, 1},
      {{"--proxyPasswrd=" + secret}, 1},
      {{"--proxyPort=--proxyPassword=" + secret}, 1},
      {{"--PROXYPASSWRD=" + secret, "--logFilename", log}, 1},
      {{"--proxyPassword" + secret}, 1},
      {{"--proxyP=" + secret}, 1},
      // Refused before the run, in the log.
      {MirrorArgs({"--mirrorFileFormat=--proxyPassword=" + secret, "--logFilename", log}), 1},
      {with(repository, {"--compatibilityVersion=--PROXYPA=" + secret, "--logFilename", log}), 1},
      {MirrorArgs({"--proxyPa=" + secret, "--logFilename", log}), 1},  // no --proxyHost
      // Runs that go on, and the lines they log.
      {with(moduleLink, {"--updateServer=--proxyPassword=" + secret}), 0},
      {MirrorArgs({"--proxyHost", "proxy.example", "--proxyPort", "3128", "--proxyUsername", "u",
                   "--PROXYPASSWORD=" + secret, "--logFilename", log, "--logLevel", "trace"}),
       0},
      {with(repository, {"--dryRun=--proxyPassword=" + secret + "/list.csv", "--logFilename", log}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    fs::remove(log);
    const auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
    EXPECT_NE(r.out + r.err, "");
    for (const std::string& shown : {r.out, r.err, test::ReadFile(log)})
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  }

  // Spelt as other tools spell their password options, on both roads: the
  // parser refuses the word, and its error names no part of the value.
  for (const std::string spelling : {"--proxy-password", "--proxy_password", "-proxy-password", "--password",
                                     "--proxyPwd", "--networkDrive-password"}) {
    for (const auto& road : {with(repository, {"--logFilename", log}), MirrorArgs({"--logFilename", log})}) {
      for (const std::vector<std::string>& given :
           {std::vector<std::string>{spelling + "=" + secret}, {spelling + ":" + secret}, {spelling, secret}}) {
        SCOPED_TRACE(given.front() + " after " + road.front());
        fs::remove(log);
        const auto r = Run(with(road, given));
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("Program arguments error: unrecognised option '", 0), 0u) << r.err;
        for (const std::string& shown : {r.out, r.err, test::ReadFile(log)})
          EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
      }
    }
  }
}

// A password that is a common word or number hides only itself: every
// refusal still names its folder, option and value, and keeps its own
// wording, while the password option's own word is echoed nowhere.
TEST_F(Skerry, AMaskedPasswordHidesNoneOfTheMessagesOwnWords) {
  const std::string list = dir_ / "run.log";
  const auto repository = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--repositoryServer", "http://127.0.0.1:9/v1/",
                                     "--intermediateRepositoryDirectory", dir_ / "work",
                                     "--outputRepositoryDirectory", dir_ / "out",
                                     "--proxyHost", "proxy.example", "--proxyPort", "3128", "--proxyUsername", "u"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const struct {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error, or
    std::string said;  // the one error line of standard output
  } cases[] = {
      {repository({"--proxyPassword=dryRun", "--dryRun", list, "--logFilename", list}),
       "Invalid option: --dryRun '" + list + "' is the log file of --logFilename '" + list +
           "': the list would take the place of the log; name another file for one of them\n",
       ""},
      {repository({"--proxyPassword", "7", "--compatibilityVersion", "7.1a"}), "",
       "[error] Invalid option: --compatibilityVersion '7.1a' is not a version: give one to four numbers from 0 to "
       "65535 separated by dots, such as 7.1"},
      // Its own word in the value the refusal names is hidden, and only that.
      {repository({"--proxyPassword=7", "--compatibilityVersion=--proxyPassword=7"}), "",
       "[error] Invalid option: --compatibilityVersion '***' is not a version: give one to four numbers from 0 to "
       "65535 separated by dots, such as 7.1"},
      {MirrorArgs({"--proxyHost", "", "--proxyPort", "3128", "--proxyUsername", "u", "--proxyPassword", "the"}), "",
       "[error] Invalid option: --proxyHost is empty: give the proxy's host name or address"},
      {MirrorArgs({"--proxyPassword=option", "--proxyHost", "a", "--proxyHost", "b"}),
       "Program arguments error: option '--proxyHost' cannot be specified more than once\n", ""},
  };
  for (const auto& c : cases) {
    const auto r = RunRefused(c.args, c.err, {c.said});
    EXPECT_EQ((r.out + r.err).find("--proxyPassword="), std::string::npos) << r.out << r.err;
  }
}

// The password's text typed into another option (as a shifted variable in a
// script leaves it) or glued to a one-letter option (as database clients
// take a password): every refusal still names its option and shows '***'
// where it quotes the password, on both roads, and the password is in no
// stream and no log.
TEST_F(Skerry, APasswordTypedIntoAnotherOptionOrGluedToALetterIsShownNowhere) {
  const std::string log = dir_ / "skerry.log";
  const std::vector<std::string> proxy = {"--proxyHost", "proxy.example", "--proxyPort", "3128", "--proxyUsername",
                                          "u", "--logFilename", log};
  const auto repository = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--repositoryServer", "http://127.0.0.1:9/v1/",
                                     "--intermediateRepositoryDirectory", dir_ / "work",
                                     "--outputRepositoryDirectory", dir_ / "out"};
    args.insert(args.end(), proxy.begin(), proxy.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const auto mirror = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = proxy;
    args.insert(args.end(), extra.begin(), extra.end());
    return MirrorArgs(args);
  };
  const std::vector<std::string> notAVersion = {
      "[error] Invalid option: --compatibilityVersion '***' is not a version: give one to four numbers from 0 to "
      "65535 separated by dots, such as 7.1"};
  const std::vector<std::string> notAFormat = {
      "[error] Invalid option: --mirrorFileFormat '***' is not a file format: use dll, dat or dylib"};
  for (const std::string password : {"Sekr1t-4711", "p@ss w0rd!", "d0ll4r$%&'x"}) {
    // A list named as the password that cannot be written: a folder there.
    fs::create_directories(dir_ / password);
    const struct {
      std::vector<std::string> args;
      std::string err;                // the whole of standard error, or
      std::vector<std::string> said;  // the error lines of standard output
    } cases[] = {
        {mirror({"--proxyPassword=" + password, "--mirrorFileFormat=" + password}), "", notAFormat},
        {mirror({"--proxyPassword", password, "--mirrorFileFormat", password}), "", notAFormat},
        {repository({"--proxyPassword=" + password, "--compatibilityVersion=" + password}), "", notAVersion},
        {repository({"--proxyPassword", password, "--compatibilityVersion", password}), "", notAVersion},
        {repository({"--proxyPassword", password, "--dryRun", password}), "",
         {"[error] Failed to open file: *** for writing Error:Is a directory",
          "[error] The dry run failed: '***' was not written"}},
        {{"--repositoryServer", "--proxyPassword", password, "--proxyPort", password},
         "Program arguments error: the argument ('***') for option '--proxyPort' is invalid\n", {}},
        {mirror({"-p" + password}), "Program arguments error: unrecognised option '-p***'\n", {}},
        {mirror({"-P" + password}), "Program arguments error: unrecognised option '-P***'\n", {}},
        {repository({"-p" + password}), "Program arguments error: unrecognised option '-p***'\n", {}},
        {repository({"-P" + password}), "Program arguments error: unrecognised option '-P***'\n", {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args.back());
      fs::remove(log);
      const auto r = RunRefused(c.args, c.err, c.said);
      for (const std::string& shown : {r.out, r.err, test::ReadFile(log)})
        EXPECT_EQ(shown.find(password), std::string::npos) << shown;
    }
  }

  // A number named without quotes, typed as the password too.
  const auto r = Run(MirrorArgs({"--proxyHost", "proxy.example", "--proxyPort", "70000", "--proxyUsername", "u",
                                 "--proxyPassword", "70000", "--logFilename", log}));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "[error] Proxy port *** is out of range: use a port from 1 to 65535")) << r.out;
  for (const std::string& shown : {r.out, r.err, test::ReadFile(log)})
    EXPECT_EQ(shown.find("70000"), std::string::npos) << shown;
}

TEST_F(Skerry, DryRunCleanUpNeverRemovesFoldersTheUserNamed) {
  const std::string named = dir_ / "my-repository";
  fs::create_directories(named + "/keep");
  // Fails before the dry-run folders exist: the clean-up must not fall back on the named ones.
  auto r = Run({"--repositoryServer", "--proxyHost", "proxy.example", "--dryRun", dir_ / "list.csv",
                "--outputRepositoryDirectory", named, "--intermediateRepositoryDirectory", named});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(HasLine(r.out, "[error] Proxy port is missing")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[info] Cleaning up."));
  EXPECT_TRUE(fs::exists(named + "/keep"));

  // The repository road with a dry run works on its own temporary folders.
  r = Run({"--repositoryServer", "--dryRun", dir_ / "list.csv", "--outputRepositoryDirectory",
           named},
          {{"TMPDIR", dir_.path()}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(HasLine(r.out, "[info] Cleaning up.")) << r.out;
  EXPECT_TRUE(fs::exists(named + "/keep"));
}

// Command lines with a bad option or setting for the road they take: each is
// refused before any work, exit 1, with one error line that names the option
// or setting, and no folder, list or updater run comes of it.
TEST_F(Skerry, BadOptionsAndSettingsAreRefusedBeforeAnyWork) {
  const std::string notAKey = dir_ / "not-a-key.pgp";
  std::ofstream(notAKey) << "no OpenPGP key in here";
  const std::string missingKey = dir_ / "missing.pgp";
  const auto repository = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--repositoryServer", "http://127.0.0.1:9/v1/",
                                     "--intermediateRepositoryDirectory", dir_ / "work",
                                     "--outputRepositoryDirectory", dir_ / "out"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::string noProxyHost = " given without --proxyHost: name the proxy with --proxyHost, or leave them out";
  const std::string versionForm =
      "' is not a version: give one to four numbers from 0 to 65535 separated by dots, such as 7.1";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string said;  // the start of the one error line
  };
  const Case cases[] = {
      // Offline repository run.
      {repository({"--dryRun", ""}), {}, "[error] Invalid option: --dryRun is empty: give the path of the CSV file to write"},
      {repository({"--compatibilityVersion", "7.1a"}), {}, "[error] Invalid option: --compatibilityVersion '7.1a" + versionForm},
      {repository({"--compatibilityVersion", ""}), {}, "[error] Invalid option: --compatibilityVersion '" + versionForm},
      {repository({"--compatibilityVersion", "0.0"}), {},
       "[error] Invalid option: --compatibilityVersion '0.0' names no product version: leave the option out to "
       "mirror every version"},
      {repository({"--proxyPort", "3128"}), {}, "[error] Invalid option: --proxyPort" + noProxyHost},
      {repository({"--proxyUsername", "u", "--proxyPassword", "p"}), {},
       "[error] Invalid option: --proxyUsername, --proxyPassword" + noProxyHost},
      {repository({"--proxyHost", "", "--proxyPort", "3128"}), {},
       "[error] Invalid option: --proxyHost is empty: give the proxy's host name or address"},
      {repository({"--proxyHost", " ", "--proxyPort", "3128"}), {},
       "[error] Invalid option: --proxyHost is blank: give the proxy's host name or address"},
      {{"--repositoryServer", "http://127.0.0.1:9/v1/", "--intermediateRepositoryDirectory", dir_ / "work",
        "--outputRepositoryDirectory", ""},
       {}, "[error] Invalid option: --outputRepositoryDirectory is empty: give a folder"},
      {{"--repositoryServer", "http://127.0.0.1:9/v1/", "--intermediateRepositoryDirectory", "",
        "--outputRepositoryDirectory", dir_ / "out"},
       {}, "[error] Invalid option: --intermediateRepositoryDirectory is empty: give a folder"},
      {repository({}), {{"SKERRY_PGP_CERTIFIER_KEY", ""}},
       "[error] Invalid setting: SKERRY_PGP_CERTIFIER_KEY is set but empty: it must name a certifier key file"},
      {repository({}), {{"SKERRY_PGP_CERTIFIER_KEY", missingKey}},
       "[error] Invalid setting: SKERRY_PGP_CERTIFIER_KEY: cannot open certifier key file '" + missingKey +
           "': no such file"},
      // Module mirror run.
      {MirrorArgs({"--dryRun", dir_ / "list.csv"}), {},
       "[error] Invalid option: --dryRun needs --repositoryServer: a dry run lists what an offline repository "
       "run would download, and the module mirror has no dry run"},
      {{"--dryRun", dir_ / "list.csv"}, {}, "[error] Invalid option: --dryRun needs --repositoryServer: "},
      {MirrorArgs({"--dryRun", ""}), {}, "[error] Invalid option: --dryRun needs --repositoryServer: "},
      {MirrorArgs({"--mirrorFileFormat", "exe"}), {},
       "[error] Invalid option: --mirrorFileFormat 'exe' is not a file format: use dll, dat or dylib"},
      {MirrorArgs({"--mirrorFileFormat", "dlll"}), {}, "[error] Invalid option: --mirrorFileFormat 'dlll' "},
      {MirrorArgs({"--mirrorFileFormat", ""}), {}, "[error] Invalid option: --mirrorFileFormat '' "},
      {MirrorArgs({"--proxyPort", "3128"}), {}, "[error] Invalid option: --proxyPort" + noProxyHost},
      {MirrorArgs({"--proxyPassword", "p"}), {}, "[error] Invalid option: --proxyPassword" + noProxyHost},
      {MirrorArgs({"--proxyHost", "", "--proxyPort", "3128"}), {}, "[error] Invalid option: --proxyHost is empty"},
      {MirrorArgs({"--proxyHost", " \t", "--proxyPort", "3128"}), {}, "[error] Invalid option: --proxyHost is blank"},
      {{"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work", "--outputDirectory", "",
        "--updateServer", kUrl},
       {}, "[error] Invalid option: --outputDirectory is empty: give a folder"},
      {{"--mirrorType", "regular", "--intermediateUpdateDirectory", "", "--outputDirectory", dir_ / "mirror",
        "--updateServer", kUrl},
       {}, "[error] Invalid option: --intermediateUpdateDirectory is empty: give a folder"},
      {MirrorArgs(), {{"SKERRY_PGP_CERTIFIER_KEY", ""}}, "[error] Invalid setting: SKERRY_PGP_CERTIFIER_KEY is set but empty"},
      {MirrorArgs(), {{"SKERRY_PGP_CERTIFIER_KEY", missingKey}},
       "[error] Invalid setting: SKERRY_PGP_CERTIFIER_KEY: cannot open certifier key file '" + missingKey + "'"},
      {MirrorArgs(), {{"SKERRY_PGP_CERTIFIER_KEY", dir_.path()}},
       "[error] Invalid setting: SKERRY_PGP_CERTIFIER_KEY: cannot read certifier key file '" + dir_.path() +
           "': Is a directory"},
      {MirrorArgs(), {{"SKERRY_PGP_CERTIFIER_KEY", notAKey}},
       "[error] Invalid setting: SKERRY_PGP_CERTIFIER_KEY: certifier key file '" + notAKey +
           "' is not an OpenPGP public key"},
      // Product listing: it goes through the proxy too.
      {{"--listUpdatableProducts", "--proxyUsername", "u"}, {}, "[error] Invalid option: --proxyUsername" + noProxyHost},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const auto r = Run(c.args, c.env);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::vector<std::string> errors = LinesStarting(r.out, "[error]");
    EXPECT_EQ(errors.size(), 1u) << r.out;
    if (errors.size() == 1) {
      EXPECT_EQ(errors[0].rfind(c.said, 0), 0u) << r.out;
      EXPECT_EQ(LastLine(r.out), errors[0]) << r.out;
    }
    for (const char* folder : {"work", "out", "mirror", "list.csv"}) EXPECT_FALSE(fs::exists(dir_ / folder)) << folder;
    EXPECT_EQ(Recorded("init.workFolder"), "<missing>");
  }
}

// A refused command line makes no folder, not even the one its log file
// would go in (a new output or work folder, or the standard log folder): the
// refusal goes to standard error then. Where the log's folder is there, the
// refusal is logged as ever. Runs with the standard log path see a folder of
// the test's as /var/log (bound over it in a mount namespace of their own),
// so the machine's own stays out of it.
TEST_F(Skerry, ARefusedRunMakesNoFolderForItsLog) {
  const std::string varLog = dir_ / "var-log";
  fs::create_directories(varLog);
  const std::vector<std::string> ownVarLog = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
      "mount --bind \"$0\" /var/log && exec \"$@\"", varLog};
  const bool ownVarLogWorks =
      test::RunProgram("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/true"}).exitCode == 0;
  const std::string badFormat = "Invalid option: --mirrorFileFormat 'exe' is not a file format: use dll, dat or dylib";
  const std::string badVersion =
      "Invalid option: --compatibilityVersion '7.1a' is not a version: give one to four numbers from 0 to 65535 "
      "separated by dots, such as 7.1";
  const std::vector<std::string> badVersionArgs = {
      "--repositoryServer", "http://127.0.0.1:9/v1/", "--intermediateRepositoryDirectory", dir_ / "work",
      "--outputRepositoryDirectory", dir_ / "out", "--compatibilityVersion", "7.1a"};
  const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const struct {
    std::vector<std::string> args;
    std::string refusal;
    bool standard;  // run with its own /var/log
  } cases[] = {
      {MirrorArgs({"--mirrorFileFormat", "exe", "--logFilename", dir_ / "mirror/skerry.log"}), badFormat, false},
      {MirrorArgs({"--mirrorFileFormat", "exe", "--logFilename", dir_ / "work/logs/skerry.log"}), badFormat, false},
      {with(badVersionArgs, {"--logFilename", dir_ / "work/skerry.log"}), badVersion, false},
      {MirrorArgs({"--mirrorFileFormat", "exe", "--logIntoStandardPath"}), badFormat, true},
      {with(badVersionArgs, {"--logIntoStandardPath"}), badVersion, true},
  };
  for (const auto& c : cases) {
    if (c.standard && !ownVarLogWorks) continue;
    SCOPED_TRACE(c.args.back() + ": " + c.refusal);
    const auto r = c.standard ? RunUnder(ownVarLog, c.args) : Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.refusal + "\n");
    for (const char* folder : {"work", "out", "mirror"}) EXPECT_FALSE(fs::exists(dir_ / folder)) << folder;
    EXPECT_TRUE(fs::is_empty(varLog));
  }

  // Beside them, in a folder that is there: the log holds the refusal.
  const std::string log = dir_ / "skerry.log";
  auto r = Run(MirrorArgs({"--mirrorFileFormat", "exe", "--logFilename", log}));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LastLine(r.out), "[error] " + badFormat) << r.out;
  EXPECT_NE(test::ReadFile(log).find("[error] " + badFormat), std::string::npos) << test::ReadFile(log);
  for (const char* folder : {"work", "mirror"}) EXPECT_FALSE(fs::exists(dir_ / folder)) << folder;

  // The standard log folder, once a run that is not refused made it: the same.
  if (!ownVarLogWorks) GTEST_SKIP() << "this test may not make a mount namespace for the standard log path";
  r = RunUnder(ownVarLog, {"--help", "--logIntoStandardPath"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string standardLog = varLog + "/vorn/Haldor/Skerry/Logs/skerry.log";
  ASSERT_TRUE(fs::exists(standardLog)) << r.out << r.err;
  r = RunUnder(ownVarLog, cases[3].args);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LastLine(r.out), "[error] " + badFormat) << r.out;
  EXPECT_NE(test::ReadFile(standardLog).find("[error] " + badFormat), std::string::npos)
      << test::ReadFile(standardLog);
}

// What an unquoted empty shell variable makes of a command line: the option
// after the one that lost its value would become that value (a folder named
// after a switch, and the switch lost). It is refused, naming the option.
TEST_F(Skerry, AnOptionInThePlaceOfAValueIsRefusedNamingTheOptionWithoutOne) {
  const std::string url = "http://127.0.0.1:9/v1/";
  const struct {
    std::vector<std::string> args;
    const char* option;
    const char* value;
    const char* taken;  // the option the value was taken for
  } cases[] = {
      {{"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work", "--outputDirectory",
        "--mirrorOnlyLevelUpdates", "--updateServer", kUrl},
       "outputDirectory", "--mirrorOnlyLevelUpdates", "mirrorOnlyLevelUpdates"},
      {{"--mirrorType", "regular", "--intermediateUpdateDirectory", "--outputDirectory", dir_ / "mirror",
        "--updateServer", kUrl},
       "intermediateUpdateDirectory", "--outputDirectory", "outputDirectory"},
      {{"--repositoryServer", url, "--intermediateRepositoryDirectory", dir_ / "work", "--outputRepositoryDirectory",
        "--trustDownloadedFilesInRepositoryTemp"},
       "outputRepositoryDirectory", "--trustDownloadedFilesInRepositoryTemp", "trustDownloadedFilesInRepositoryTemp"},
      {{"--repositoryServer", url, "--intermediateRepositoryDirectory", "--outputRepositoryDirectory", dir_ / "out"},
       "intermediateRepositoryDirectory", "--outputRepositoryDirectory", "outputRepositoryDirectory"},
      {{"--repositoryServer", url, "--intermediateRepositoryDirectory", dir_ / "work", "--outputRepositoryDirectory",
        dir_ / "out", "--dryRun", "--compatibilityVersion=7.1"},
       "dryRun", "--compatibilityVersion=7.1", "compatibilityVersion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Program arguments error: the required argument for option '--") + c.option +
                         "' is missing: '" + c.value + "' was taken for the option '--" + c.taken +
                         "', not a value (a value that begins with '--' is given attached, as '--" + c.option +
                         "=<value>')\n");
    EXPECT_TRUE(fs::is_empty(dir_.path())) << "nothing made";
    EXPECT_EQ(Recorded("init.workFolder"), "<missing>");
  }

  // A value that only begins with '-' names a folder, as it always did.
  for (const char* folder : {"--notAnOption", "-x"}) {
    SCOPED_TRACE(folder);
    fs::remove(record_);
    const auto r = Run({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work",
                        "--outputDirectory", folder, "--updateServer", kUrl});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Recorded("mirror.mirrorFolder"), folder);
  }
}

// Options the module mirror does not read, beside a complete mirror command
// line: one warning line names them, and the run is the run without them.
TEST_F(Skerry, OptionsAModuleMirrorIgnoresAreWarnedOnceAndChangeNothing) {
  const auto plain = Run(MirrorArgs());
  ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
  const std::string plainRecord = test::ReadFile(record_);
  struct Case {
    std::vector<std::string> extra;
    std::string warning;
  };
  const Case cases[] = {
      {{"--compatibilityVersion", "7.1", "--filterFilePath", dir_ / "filter.json", "--outputRepositoryDirectory",
        dir_ / "out", "--intermediateRepositoryDirectory", dir_ / "work2", "--trustDownloadedFilesInRepositoryTemp"},
       "[warning] Ignored options of the offline repository (this is a module mirror run, as --repositoryServer "
       "is not given): --intermediateRepositoryDirectory, --outputRepositoryDirectory, "
       "--trustDownloadedFilesInRepositoryTemp, --compatibilityVersion, --filterFilePath"},
      {{"--excludedProducts", "rk4", "rk6"},
       "[warning] Ignored option: --excludedProducts (with --updateServer only that link is mirrored)"},
      {{"--useSecureConnection"},
       "[warning] Ignored option: --useSecureConnection (--updateServer gives an http:// URL, which is used as "
       "given)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra[0]);
    fs::remove_all(dir_ / "mirror");
    fs::remove_all(dir_ / "work");
    fs::remove(record_);
    const auto r = Run(MirrorArgs(c.extra));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(LinesStarting(r.out, "[warning]"), std::vector<std::string>{c.warning}) << r.out;
    EXPECT_EQ(LinesWithout(r.out, c.warning), Lines(plain.out));
    EXPECT_EQ(test::ReadFile(record_), plainRecord);
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
  // An https:// link takes the secure connection it asks for: nothing to warn of.
  const auto secure = Run({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work",
                           "--outputDirectory", dir_ / "mirror", "--updateServer", "https://127.0.0.1:9/vorn_upd/rk6/",
                           "--useSecureConnection"});
  EXPECT_EQ(LinesStarting(secure.out, "[warning]"), std::vector<std::string>{}) << secure.out;
}

TEST_F(Skerry, UnknownMirrorTypeFails) {
  const auto r = Run({"--mirrorType", "prerelease", "--intermediateUpdateDirectory", dir_ / "work",
                      "--outputDirectory", dir_ / "mirror", "--updateServer", kUrl});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(HasLine(r.out, "[error] Unknown mirror type")) << r.out;
}

TEST_F(Skerry, BadUpdateHostOverrideIsRefused) {
  const auto r = Run({"--listUpdatableProducts"}, {{"SKERRY_UPDATE_HOST", "evil/path"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("SKERRY_UPDATE_HOST: 'evil/path' is not a host name"), std::string::npos)
      << r.out;
}

TEST_F(Skerry, BracketedIpv6HostsAreRefusedAtStartInEveryPlace) {
  // The download client cannot reach a bracketed IPv6 host: wherever one is
  // given, the run ends at once with the same message and asks nobody.
  const std::string url = "http://[::1]:9/v1/";
  const std::vector<std::string> repository = {"--intermediateRepositoryDirectory", dir_ / "work",
                                               "--outputRepositoryDirectory", dir_ / "out"};
  struct Case {
    const char* source;
    std::string value;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  };
  std::vector<std::string> explicitServer = {"--repositoryServer", url};
  explicitServer.insert(explicitServer.end(), repository.begin(), repository.end());
  std::vector<std::string> autoSelect = {"--repositoryServer"};
  autoSelect.insert(autoSelect.end(), repository.begin(), repository.end());
  const Case cases[] = {
      {"SKERRY_UPDATE_HOST", "[::1]:9", {"--listUpdatableProducts"}, {{"SKERRY_UPDATE_HOST", "[::1]:9"}}},
      {"SKERRY_REPOSITORY_URL", url, autoSelect, {{"SKERRY_REPOSITORY_URL", url}}},
      {"--repositoryServer", url, explicitServer, {{"SKERRY_REPOSITORY_URL", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const auto r = Run(c.args, c.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(HasLine(r.out, std::string("[error] ") + c.source + ": '" + c.value +
                                   "' names an IPv6 address in brackets, which is not supported; "
                                   "use a host name that resolves to it"))
        << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "work"));
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

TEST_F(Skerry, RepositoryRoadNeedsBothFolders) {
  const auto missing = Run({"--repositoryServer=http://127.0.0.1:9/"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(HasLine(missing.out, "[error] Offline respository reqeuires intermediate and output "
                                   "directory to be specified"))
      << missing.out;
}

TEST_F(Skerry, CompatibilityVersionThatIsNotAVersionNamesTheOptionOnOneLine) {
  for (const char* version : {"abc",         // no digits
                              "1..2",        // an empty part
                              "70000",       // past 65535
                              "1.2.3.4.5",   // five parts
                              "7.1a",        // a number with a letter after it
                              "7.1.",        // an empty last part
                              ""})           // nothing
  {
    const auto r = Run({"--repositoryServer", "http://127.0.0.1:9/", "--intermediateRepositoryDirectory",
                        dir_ / "work", "--outputRepositoryDirectory", dir_ / "out", "--compatibilityVersion",
                        version});
    EXPECT_EQ(r.exitCode, 1) << version;
    const std::string line = "[error] Invalid option: --compatibilityVersion '" + std::string(version) +
                             "' is not a version: give one to four numbers from 0 to 65535 separated by dots, "
                             "such as 7.1";
    EXPECT_TRUE(HasLine(r.out, line)) << r.out;
    size_t errors = 0;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) errors += l.rfind("[error]", 0) == 0 ? 1 : 0;
    EXPECT_EQ(errors, 1u) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

TEST_F(Skerry, MissingUpdaterLibraryFails) {
  const auto r = test::RunProgram(SKERRY_WITHOUT_UPDATER, MirrorArgs(),
                                  {{"FAKE_UPDATER_RECORD", record_}}, dir_.path());
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("[error] Updater.dll file is missing - path: "), std::string::npos) << r.out;
  // A run that stopped on an error says that it failed, last.
  EXPECT_EQ(LastLine(r.out), "[error] Mirror creation failed: the run ended on the error above.") << r.out;
}

// Copies the program into `folder`, beside whatever the test put there, and
// runs it from there.
test::ProgramResult RunBeside(const std::string& folder,
                              const std::vector<std::string>& args, const std::string& record) {
  fs::copy_file(SKERRY_WITHOUT_UPDATER, folder + "/skerry", fs::copy_options::overwrite_existing);
  return test::RunProgram(folder + "/skerry", args,
                          {{"FAKE_UPDATER_RECORD", record}, {"ORM_DISABLE_CRASHDUMP", "1"}},
                          folder);
}

TEST_F(Skerry, UpdaterThatCannotBeUsedIsNamedWithTheLoadersMessage) {
  // A folder where the library should be: the loader's own text says why.
  const std::string folder = dir_ / "folder";
  fs::create_directories(folder + "/updater.so");
  auto r = RunBeside(folder, MirrorArgs(), record_);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "[error] Cannot load library: the updater library '" + folder +
                                 "/updater.so': " + folder +
                                 "/updater.so: cannot read file data: Is a directory"))
      << r.out;
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos);

  // A library that lacks a function the program needs.
  const std::string lacking = dir_ / "lacking";
  fs::create_directories(lacking);
  fs::copy_file(FAKE_UPDATER_NO_MIRROR_PATH, lacking + "/updater.so");
  r = RunBeside(lacking, MirrorArgs(), record_);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "[error] Not found: function 'UpdPerformMirror' in the updater "
                             "library '" + lacking + "/updater.so'"))
      << r.out;
  EXPECT_EQ(Recorded("mirror.call"), "<missing>");
}

// The run says once, in its own words, where its temporary files go; the
// crash-dump set-up, which comes first, must not add a library's text.
TEST_F(Skerry, MissingTemporaryFolderDoesNotStopTheProgram) {
  auto r = Run({"--help"}, {{"TMPDIR", "/nonexistent"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Allowed options"), std::string::npos);
  EXPECT_EQ(LinesStarting(r.out, "[warning]"),
            std::vector<std::string>{"[warning] TMPDIR '/nonexistent' names no folder: temporary files go to /tmp"})
      << r.out;
  EXPECT_EQ(r.err, "");

  // Another variable naming no folder is told in the program's words too.
  r = Run({"--help"}, {{"TMPDIR", std::nullopt}, {"TMP", "/nonexistent"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "Crash dumps go to /tmp: the temporary folder is not usable (TMP '/nonexistent' names no folder)\n");
}

TEST_F(Skerry, NamedLogFileStartsEmptyEachRun) {
  const std::string log = dir_ / "skerry.log";
  {
    std::ofstream old(log);
    old << "line from an earlier run\n";
  }
  const auto r = Run({"--logFilename", log, "--help"});
  EXPECT_EQ(r.exitCode, 0);
  std::ifstream in(log);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content.find("earlier run"), std::string::npos) << content;
  EXPECT_NE(content.find("[main] [info] Skerry v1.2.202.0, "), std::string::npos) << content;
}

TEST_F(Skerry, LogFileThatCannotBeOpenedIsReportedOnStandardError) {
  std::ofstream(dir_ / "file") << "x";
  const auto r = Run({"--logFilename", dir_ / "file/skerry.log", "--help"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Cannot open log file '" + (dir_ / "file/skerry.log") + "': ", 0), 0u)
      << r.err;
}

TEST_F(Skerry, LogFileThatCannotBeWrittenIsReportedAndFailsTheRun) {
  const auto r = Run({"--logFilename", "/dev/full", "--help"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("Cannot write log file '/dev/full': ", 0), 0u) << r.err;
  // Reported once, however many records failed.
  EXPECT_EQ(r.err.find("Cannot write", 1), std::string::npos) << r.err;
  // The console still has the whole run.
  EXPECT_NE(r.out.find("Allowed options"), std::string::npos);

  // Missing folders of a log file are made as before.
  const std::string nested = dir_ / "logs/a/b/skerry.log";
  const auto made = Run({"--logFilename", nested, "--help"});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(made.err, "");
  EXPECT_TRUE(fs::is_regular_file(nested));
}

// A work folder that cannot be made is named in the message, not only the cause.
TEST_F(Skerry, AWorkFolderThatCannotBeMadeIsNamed) {
  std::ofstream(dir_ / "file") << "a file where a folder should go";
  const auto r = Run({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "file/work",
                      "--outputDirectory", dir_ / "mirror", "--updateServer", kUrl});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("[error] Unable to create intermediate directory " + (dir_ / "file") + " Error:"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Recorded("init.workFolder"), "<missing>");
}

}  // namespace
