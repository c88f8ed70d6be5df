// One module mirror run through the driver against the fake updater: records, results, clean-up.
#include <boost/filesystem.hpp>
#include <stdexcept>

#include "skerry/app/updater_driver.h"
#include "tests/skerry/app/driver_fixture.h"

namespace {

using Skerry::CUpdaterDriver;

const std::string kUrl = "http://update.skerry.example/vorn_upd/rk6/";

class MirrorRun : public test::DriverTest {
 protected:
  // Runs one mirror and returns the failure text, empty when it succeeded.
  std::string Run(CUpdaterDriver& driver) {
    try {
      driver.PerformMirror();
      return {};
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  std::string RunOnce(int32_t mirrorType = 0, const std::string& url = kUrl) {
    CUpdaterDriver driver("1.2.202.0");
    driver.Load();
    driver.SetMirrorPaths(work_, mirrorType, url, output_);
    return Run(driver);
  }
};

TEST_F(MirrorRun, PrereleaseRunHandsTheUpdaterEverySetting) {
  boost::filesystem::create_directories(work_);
  EXPECT_EQ(RunOnce(1), "");

  EXPECT_EQ(Recorded("init.workFolder"), work_);
  EXPECT_EQ(Recorded("init.modulesFolder"), " ");
  EXPECT_EQ(Recorded("init.appVersion"), "(null)");
  EXPECT_EQ(Recorded("init.reserved"), "(null)");
  EXPECT_EQ(Recorded("init.reservedValue"), "1");

  EXPECT_EQ(Recorded("params.size"), "14080");
  EXPECT_EQ(Recorded("params.server"), "AUTOSELECT");
  EXPECT_EQ(Recorded("params.failSafeServer"), kUrl);
  EXPECT_EQ(Recorded("params.userName"), "");
  EXPECT_EQ(Recorded("params.password"), "");
  EXPECT_EQ(Recorded("params.useProxy"), "0");
  EXPECT_EQ(Recorded("params.confirmDownloadSize"), "0");
  EXPECT_EQ(Recorded("params.settingsPath"), "file://" + work_ + "/settings.cfg");
  EXPECT_EQ(Recorded("params.languageId"), "1033");
  EXPECT_EQ(Recorded("params.channel"), "1");
  EXPECT_EQ(Recorded("params.callback"), "set");
  EXPECT_EQ(Recorded("params.othersZero"), "1");

  EXPECT_EQ(Recorded("mirror.enabled"), "1");
  EXPECT_EQ(Recorded("mirror.callback"), "same");
  EXPECT_EQ(Recorded("mirror.userData"), "same");
  EXPECT_EQ(Recorded("mirror.mirrorFolder"), output_);
  EXPECT_EQ(Recorded("mirror.options"), "1");
  EXPECT_EQ(Recorded("mirror.networkUserName"), "");
  EXPECT_EQ(Recorded("mirror.reservedValue"), "8");
  EXPECT_EQ(Recorded("mirror.mirrorServer"), kUrl);
  EXPECT_EQ(Recorded("mirror.levelUpdatesOnly"), "0");
  EXPECT_EQ(Recorded("mirror.fileFormat"), "0");
  EXPECT_EQ(Recorded("mirror.othersZero"), "1");
  EXPECT_EQ(Recorded("uninit"), "ok");

  // The fake wrote the settings file as the real library does; the run removed it.
  EXPECT_FALSE(test::Exists(work_ + "/settings.cfg"));

  const std::string log = Log();
  for (const char* line :
       {"[info] Mirror type changed to prerelease", "[debug] Initialization",
        "[debug] ...finished", "[info] Perform full mirror started..",
        "[info] Perform full mirror finished.", "[debug] Uninitialization",
        "[debug] Uninitialization finished"})
    EXPECT_EQ(CountLines(line), 1) << line << "\n" << log;
  EXPECT_LT(log.find("Perform full mirror finished."), log.find("Uninitialization finished"));
}

TEST_F(MirrorRun, MirrorTypeSelectsTheChannel) {
  const struct {
    int32_t type;
    const char* channel;
    const char* line;
  } cases[] = {
      {0, "0", "[info] Mirror type changed to regular"},
      {2, "2", "[info] Mirror type changed to delayed"},
      {7, "0", "[info] Mirror type changed to regular"},  // unknown values mirror regular
  };
  for (const auto& c : cases) {
    ClearRecord();
    EXPECT_EQ(RunOnce(c.type), "");
    EXPECT_EQ(Recorded("params.channel"), c.channel) << c.type;
    EXPECT_GE(CountLines(c.line), 1) << c.type;
  }
}

TEST_F(MirrorRun, ResultCodesDecideSuccessAndTheMessage) {
  const struct {
    const char* result;
    const char* events;
    std::string failure;
  } cases[] = {
      {"0", "", ""},
      {"0x5003", "", ""},  // nothing to do
      {"0x5007", "", ""},  // already in the group
      {"0x2101", "", "Perform full mirror failed with error: Could not connect to server. Error code is: 8449"},
      {"0x2001", "", "Perform full mirror failed with error: Invalid username and/or password. Error code is: 8193"},
      {"0x2000", "", "Perform full mirror failed with error: Undocumented serious error. Error code is: 8192"},
      {"-1", "", "Perform full mirror failed with error: Undocumented serious error. Error code is: -1"},
      // An empty mirror folder is a notice, not a failure.
      {"0", "m0:0x3401", ""},
      // A notified failure fails an otherwise good run.
      {"0", "m0:0x2103", "Perform full mirror failed with error: File not found on server. Error code is: 8451"},
      {"0", "m0:0x5003", ""},
      // The returned code wins over the notified one.
      {"0x2101", "m0:0x2103", "Perform full mirror failed with error: Could not connect to server. Error code is: 8449"},
      // A format's list that could not be fetched: a warning while the
      // format was never published, a failure naming it when it was.
      {"0", "m0:0x3409", ""},
      {"0x3408", "m0:0x3408",
       "Perform full mirror failed: The dll update list from '" + kUrl +
           "dll/update.ver' could not be fetched; the mirror's dll list and its files were kept as they "
           "were. Error code is: 13320"},
  };
  for (const auto& c : cases) {
    ClearRecord();
    setenv("FAKE_UPDATER_RESULT", c.result, 1);
    setenv("FAKE_UPDATER_EVENTS", c.events, 1);
    EXPECT_EQ(RunOnce(), c.failure) << c.result << " " << c.events;
    EXPECT_EQ(Recorded("uninit"), "ok") << c.result << " " << c.events;
  }
}

TEST_F(MirrorRun, NotifiedErrorIsLoggedAndDoesNotOutliveItsRun) {
  CUpdaterDriver driver("1.2.202.0");
  driver.Load();
  driver.SetMirrorPaths(work_, 0, kUrl, output_);
  setenv("FAKE_UPDATER_EVENTS", "m0:0x3401;m0:0x2103", 1);
  EXPECT_NE(Run(driver), "");
  EXPECT_EQ(CountLines("[error] Updater error notify: 8451"), 1) << Log();
  EXPECT_EQ(Log().find("13313"), std::string::npos) << Log();

  // The next product path starts without the earlier notification.
  setenv("FAKE_UPDATER_EVENTS", "", 1);
  EXPECT_EQ(Run(driver), "");
}

TEST_F(MirrorRun, AFormatsListThatCouldNotBeFetchedIsAWarningNamingItsUrl) {
  setenv("FAKE_UPDATER_EVENTS", "m0:0x3409", 1);
  EXPECT_EQ(RunOnce(), "");
  EXPECT_EQ(CountLines("[warning] The dylib update list from '" + kUrl +
                       "dylib/update.ver' could not be fetched; the mirror's dylib list and its files "
                       "were kept as they were."),
            1)
      << Log();
  EXPECT_EQ(Log().find("[error]"), std::string::npos) << Log();
}

TEST_F(MirrorRun, FailedInitializationThrowsWithoutUninitialize) {
  setenv("FAKE_UPDATER_INIT_NULL", "1", 1);
  EXPECT_EQ(RunOnce(), "Initialization of updater failed");
  EXPECT_EQ(Recorded("mirror.call"), "<missing>");
  EXPECT_EQ(Recorded("uninit"), "<missing>");
}

TEST_F(MirrorRun, TooLongIntermediateFolderIsRefusedBeforeInitialization) {
  const std::string tooLong(4096, 'a');
  CUpdaterDriver driver("1.2.202.0");
  driver.Load();
  driver.SetMirrorPaths(tooLong, 0, kUrl, output_);
  EXPECT_EQ(Run(driver), "CopyString: Source string is longer than destination array");
  EXPECT_EQ(Recorded("init.workFolder"), "<missing>");
  EXPECT_EQ(Recorded("uninit"), "<missing>");
}

TEST_F(MirrorRun, TextsThatDoNotFitAreRefusedAndTheHandleIsStillFreed) {
  const struct {
    std::string intermediate;
    std::string url;
    std::string output;
    bool afterInitialization;
  } cases[] = {
      // Fits the working folder, but not "file://" + folder + "/settings.cfg".
      {"/" + std::string(4094, 'w'), kUrl, "/out", true},
      // 256 characters do not fit the 256-byte server fields.
      {"/work", "http://" + std::string(249, 'u'), "/out", true},
      // The mirror folder is copied before the handle exists.
      {"/work", kUrl, "/" + std::string(4095, 'o'), false},
  };
  for (const auto& c : cases) {
    ClearRecord();
    CUpdaterDriver driver("1.2.202.0");
    driver.Load();
    driver.SetMirrorPaths(c.intermediate, 0, c.url, c.output);
    EXPECT_EQ(Run(driver), "CopyString: Source string is longer than destination array");
    EXPECT_EQ(Recorded("mirror.call"), "<missing>");
    if (c.afterInitialization) {
      EXPECT_EQ(RecordedCount("init.workFolder"), 1);
      EXPECT_EQ(Recorded("uninit"), "ok");
    } else {
      EXPECT_EQ(Recorded("init.workFolder"), "<missing>");
      EXPECT_EQ(Recorded("uninit"), "<missing>");
    }
  }
  EXPECT_EQ(CountLines("[debug] Uninitialization finished"), 2);
}

TEST_F(MirrorRun, LongestTextsThatFitAreHandedOverWhole) {
  const std::string url = "http://" + std::string(248, 'u');  // 255 characters
  ASSERT_EQ(url.size(), 255u);
  EXPECT_EQ(RunOnce(0, url), "");
  EXPECT_EQ(Recorded("params.failSafeServer"), url);
  EXPECT_EQ(Recorded("mirror.mirrorServer"), url);
}

TEST_F(MirrorRun, ProxyAndFormatSettingsCarryOverBetweenProductPaths) {
  CUpdaterDriver driver("1.2.202.0");
  driver.Load();
  driver.SetMirrorPaths(work_, 0, kUrl, output_);
  driver.SetProxy("proxy.example", 3128);
  driver.SetProxyCredentials("puser", "psecret");
  driver.SetMirrorOnlyLevelUpdates();
  driver.SetMirrorFileFormat("DLL");
  EXPECT_EQ(Run(driver), "");
  EXPECT_EQ(Recorded("params.useProxy"), "1");
  EXPECT_EQ(Recorded("params.proxyHost"), "proxy.example");
  EXPECT_EQ(Recorded("params.proxyPort"), "3128");
  EXPECT_EQ(Recorded("params.proxyUserName"), "puser");
  EXPECT_EQ(Recorded("params.proxyPassword"), "psecret");
  EXPECT_EQ(Recorded("mirror.levelUpdatesOnly"), "1");
  EXPECT_EQ(Recorded("mirror.fileFormat"), "2");
  EXPECT_EQ(Log().find("psecret"), std::string::npos);

  // Texts the format does not know leave the earlier choice in place.
  const struct {
    const char* text;
    const char* format;
  } formats[] = {{"dylib ", "2"}, {"", "2"}, {"Dat", "1"}, {"dylib", "3"}, {"xml", "3"}};
  for (const auto& f : formats) {
    ClearRecord();
    driver.SetMirrorFileFormat(f.text);
    EXPECT_EQ(Run(driver), "");
    EXPECT_EQ(Recorded("mirror.fileFormat"), f.format) << "'" << f.text << "'";
    EXPECT_EQ(Recorded("params.proxyHost"), "proxy.example");
  }
}

TEST_F(MirrorRun, NoSettingsFileIsNoWarning) {
  boost::filesystem::create_directories(work_);
  setenv("FAKE_UPDATER_SETTINGS", "none", 1);
  EXPECT_EQ(RunOnce(), "");
  EXPECT_EQ(Log().find("[warning]"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("settings file"), std::string::npos) << Log();
  EXPECT_EQ(Recorded("uninit"), "ok");
}

TEST_F(MirrorRun, SettingsFileThatCannotBeDeletedWarnsWithoutHidingTheFailure) {
  boost::filesystem::create_directories(work_);
  setenv("FAKE_UPDATER_SETTINGS", "dir", 1);
  EXPECT_EQ(RunOnce(), "");
  EXPECT_NE(Log().find("[warning] Could not delete the updater settings file '" + work_ +
                       "/settings.cfg'"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Recorded("uninit"), "ok");

  setenv("FAKE_UPDATER_RESULT", "0x2101", 1);
  EXPECT_EQ(RunOnce(),
            "Perform full mirror failed with error: Could not connect to server. Error code is: 8449");
  EXPECT_EQ(RecordedCount("uninit"), 2);
}

TEST_F(MirrorRun, RunWithoutLoadIsRefused) {
  CUpdaterDriver driver("1.2.202.0");
  driver.SetMirrorPaths(work_, 0, kUrl, output_);
  EXPECT_THROW(driver.PerformMirror(), std::runtime_error);
  EXPECT_EQ(Recorded("init.workFolder"), "<missing>");
}

}  // namespace
