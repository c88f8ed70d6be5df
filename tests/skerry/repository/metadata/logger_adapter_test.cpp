// LoggerAdapter: the trace-log interface over the program logger.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "skerry/repository/metadata/logger_adapter.h"

namespace {

class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<spdlog::logger>(
        "main", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    logger_->set_pattern("[%l] %v|");
    logger_->set_level(spdlog::level::info);
    adapter_ = std::make_shared<Skerry::LoggerAdapter>(logger_);
  }
  std::string Out() {
    logger_->flush();
    return out_.str();
  }
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Products::Common::Orm::TraceLog::ILogger> adapter_;
};

TEST_F(Adapter, DropsMessagesBelowTheLevelUnlessForced) {
  adapter_->Write("quiet", 1, "CGetFile", false);
  EXPECT_EQ(Out(), "");
  adapter_->Write("forced", 1, "CGetFile", true);
  EXPECT_EQ(Out(), "[debug] forced|\n");
}

TEST_F(Adapter, CutsOneTrailingLineFeedAndMapsLevels) {
  adapter_->Log("abc\n\n", 2, "src");
  adapter_->Log("", 3, "src");
  adapter_->Log("odd", 7, "src");
  adapter_->Log("{} %s", 4, "src");
  EXPECT_EQ(Out(), "[info] abc\n|\n[warning] |\n[error] odd|\n[error] {} %s|\n");
  EXPECT_TRUE(adapter_->GetContext().empty());
  EXPECT_EQ(adapter_->GetLevel(), 2);
}

TEST_F(Adapter, LoggerSwitchedOffIsAnUnknownLevel) {
  logger_->set_level(spdlog::level::off);
  EXPECT_THROW(adapter_->GetLevel(), std::runtime_error);
  EXPECT_THROW(adapter_->Log("x", 2, "src"), std::runtime_error);
  EXPECT_THROW(Skerry::ToTraceLogLevel(-1), std::runtime_error);
  EXPECT_EQ(Skerry::ToTraceLogLevel(5), 5);
}

}  // namespace
