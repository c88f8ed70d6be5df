// The driver's answers to the updater's callback events, played by the fake updater during a run.
#include <spdlog/sinks/base_sink.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "skerry/app/updater_driver.h"
#include "tests/skerry/app/driver_fixture.h"

namespace {

using Skerry::CUpdaterDriver;

const std::string kUrl = "http://update.skerry.example/vorn_upd/rk6/";

class Callback : public test::DriverTest {
 protected:
  // One run with the given event script; returns the failure text, empty on success.
  std::string RunWithEvents(const std::string& events, const std::string& product = "rk6") {
    setenv("FAKE_UPDATER_EVENTS", events.c_str(), 1);
    CUpdaterDriver driver("1.2.202.0");
    driver.Load();
    driver.SetProductName(product);
    driver.SetMirrorPaths(work_, 0, kUrl, output_);
    try {
      driver.PerformMirror();
      return {};
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
};

TEST_F(Callback, UpdateHashIsTheSha1OfNoCredentials) {
  EXPECT_EQ(RunWithEvents("m4"), "");
  EXPECT_EQ(Recorded("event.m4"), "answer 0 untouched 0");
  EXPECT_EQ(Recorded("digest"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Recorded("event.m4.overrun"), "<missing>");
}

TEST_F(Callback, StatusChangesAreNamed) {
  EXPECT_EQ(RunWithEvents("p6:2;p6:9;p6:-1;p6:7", "rk\n6"), "");
  // The product name comes from outside: its control characters are replaced.
  EXPECT_EQ(CountLines("[info] Update status for product 'rk?6' changed to: Downloading files"), 1)
      << Log();
  EXPECT_EQ(CountLines("[info] Update status for product 'rk?6' changed to: <unknown status value>"),
            2);
  EXPECT_EQ(CountLines("[info] Update status for product 'rk?6' changed to: Updating finished"), 1);
}

TEST_F(Callback, DownloadTextsAreLoggedOnceAndCleanedOfBadBytes) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunWithEvents("p3:kup/a.nup;p3:kup/a.nup;p3:x\\xFFy;p3:line\\x0Abreak;"
                          "p2:10;p2:10;p3:kup/a.nup;p6:1;p3:kup/a.nup"),
            "");
  const std::string out = testing::internal::GetCapturedStdout();
  // Equal texts in a row give one line.
  EXPECT_EQ(CountLines("[debug] Download: kup/a.nup"), 3) << Log();
  // A stray 0xFF byte is dropped; a control character cannot break the log line.
  EXPECT_EQ(CountLines("[debug] Download: xy"), 1);
  EXPECT_EQ(CountLines("[debug] Download: line?break"), 1);
  // Progress after a download text ends the console line once; a second one writes nothing.
  EXPECT_EQ(out, "\n");
}

TEST_F(Callback, UnhandledEventsAndNullDataAreAnsweredZeroWithoutTouchingTheData) {
  EXPECT_EQ(RunWithEvents("p7:5;p19;p31;p23;p41;m5;p7:null;p3:null;m4:null;p6:null;m0:null;p20:null"),
            "");
  for (const char* key : {"event.p7", "event.p19", "event.p31", "event.p23", "event.p41",
                          "event.m5", "event.p3", "event.m4", "event.p6", "event.m0",
                          "event.p20"}) {
    EXPECT_EQ(Recorded(key), "answer 0 untouched 1") << key;
  }
  EXPECT_EQ(Log().find("Download:"), std::string::npos);
  EXPECT_EQ(Log().find("[error]"), std::string::npos);
}

TEST_F(Callback, MirrorEmptyNoticeLogsNoError) {
  EXPECT_EQ(RunWithEvents("m0:0x3401"), "");
  EXPECT_EQ(Recorded("event.m0"), "answer 0 untouched 1");
  EXPECT_EQ(Log().find("[error]"), std::string::npos) << Log();
}

TEST_F(Callback, ComponentEventsAnswerTheValueAtOffsetEight) {
  EXPECT_EQ(RunWithEvents("m1:77;p10:5"), "");
  EXPECT_EQ(Recorded("event.m1"), "answer 77 untouched 1");
  EXPECT_EQ(Recorded("event.p10"), "answer 5 untouched 1");
}

TEST_F(Callback, UserAgentRequestIsAnsweredWithTheMirrorText) {
  EXPECT_EQ(RunWithEvents("p15"), "");
  EXPECT_EQ(Recorded("event.p15"), "answer 0 untouched 0");
  EXPECT_EQ(Recorded("event.p15.overrun"), "<missing>");
  const std::string ua = Recorded("useragent");
  EXPECT_EQ(ua.rfind("Skerry (", 0), 0u) << ua;
  EXPECT_NE(ua.find("; BPC 1.2.202.0; "), std::string::npos) << ua;
  EXPECT_NE(ua.find("; Mirror; APP Orm; "), std::string::npos) << ua;
  EXPECT_EQ(ua.find("VA "), std::string::npos) << ua;
  ASSERT_GE(ua.size(), 5u);
  EXPECT_EQ(ua.substr(ua.size() - 5), "PX 0)") << ua;
}

TEST_F(Callback, DownloadSizeIsAuthorized) {
  EXPECT_EQ(RunWithEvents("p20:4096"), "");
  EXPECT_EQ(Recorded("event.p20"), "answer 1 untouched 1");
  EXPECT_EQ(CountLines("[debug] Authorizing mirror '" + kUrl +
                       "' files download of total size: 4096 bytes"),
            1)
      << Log();
}

// A sink whose every write fails, with an error handler that lets the failure out.
class FailingSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg&) override { throw std::runtime_error("disk gone"); }
  void flush_() override {}
};

TEST_F(Callback, FailureInsideAnAnswerNeverCrossesIntoTheLibrary) {
  CUpdaterDriver driver("1.2.202.0");
  driver.Load();
  logger_->sinks().push_back(std::make_shared<FailingSink>());
  logger_->set_error_handler([](const std::string& message) { throw std::runtime_error(message); });

  int32_t operation = 2;
  EXPECT_EQ(CUpdaterDriver::UpdaterCallback(6, &operation, &driver), 0);
  ConfirmRecord confirm{};
  confirm.totalBytes = 10;
  // The answer that failed is 0 (not authorised), never an exception.
  EXPECT_EQ(CUpdaterDriver::UpdaterCallback(20, &confirm, &driver), 0);
  int32_t code = 0x2103;
  EXPECT_EQ(CUpdaterDriver::UpdaterCallback(0, &code, &driver), 0);
  EXPECT_EQ(CUpdaterDriver::UpdaterCallback(6, &operation, nullptr), 0);
}

}  // namespace
