// Shared set-up of the download manager tests: a manager over a temporary cache folder and a recording host callback.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/os/os_socket.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/interface/updater_api.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/connection/net_result.h"

namespace dlm_test {

// The host application's side of the parameter record: answers event 15 with
// its User-Agent and event 23 with `refuse`, and records what it was sent.
struct Host {
  std::string userAgent = "UA-Test";
  // Answer to event 23 for a URL: true refuses the server.
  std::function<bool(const std::string& url)> refuse = [](const std::string&) { return false; };
  // Called for every event 3 with the record's value.
  std::function<void(uint64_t value)> onProgressText;

  std::vector<std::string> checkedUrls;      // event 23, in order
  std::vector<uint64_t> checkedAddressCount; // event 23: addresses in the list (0 without a list)
  std::vector<uint64_t> progressText;        // event 3 values
  std::vector<std::string> progressTextName; // event 3 texts
  std::vector<uint64_t> progressStart;       // event 2 values

  static int32_t Callback(uint32_t id, void* data, void* user) {
    auto* self = static_cast<Host*>(user);
    switch (id) {
      case UPD_EVENT_USER_AGENT: {
        auto* record = static_cast<UserAgentRecord*>(data);
        std::snprintf(record->userAgent, sizeof record->userAgent, "%s", self->userAgent.c_str());
        return 0;
      }
      case UPD_EVENT_SERVER_CHECK: {
        auto* record = static_cast<ServerCheckRecord*>(data);
        self->checkedUrls.emplace_back(record->url);
        self->checkedAddressCount.push_back(record->address != nullptr ? record->address->count : 0);
        return self->refuse(record->url) ? 1 : 0;
      }
      case UPD_EVENT_PROGRESS:
        self->progressStart.push_back(static_cast<ProgressRecord*>(data)->total);
        return 0;
      case UPD_EVENT_PROGRESS_TEXT: {
        auto* record = static_cast<ProgressTextRecord*>(data);
        self->progressText.push_back(record->done);
        self->progressTextName.emplace_back(record->text);
        if (self->onProgressText) self->onProgressText(record->done);
        return 0;
      }
      default:
        return 0;
    }
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    params.size = sizeof params;
    params.callback = Host::Callback;
    params.userData = &host;
    settingsFile = dir / "settings.ini";
    std::snprintf(params.settingsPath, sizeof params.settingsPath, "file://%s",
                  settingsFile.c_str());
    cacheFolder = dir / "cache";
    mirror = dir / "mirror";
    manager.Initialize(cacheFolder.c_str());
    // Connect and resolve retries of refused connections pause for nothing.
    manager.TcpProtocol()->SetSleeper([](int32_t) {});
    manager.SslProtocol()->SetSleeper([](int32_t) {});
  }
  ~ManagerTest() override {
    manager.Uninitialize();
    OsSocketAbortFlag.exchange(0);
  }

  static std::string HttpUrl(uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  static std::string HttpsUrl(uint16_t port, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  // Download into `target` without a buffer, resume file or local-path output.
  int32_t Get(const std::string& url, const std::string& target, bool conditional = false) {
    return manager.Download(url.c_str(), target.c_str(), &params, 0, conditional, mirror.c_str(),
                            nullptr, nullptr, true, true, "d", nullptr);
  }

  void SetCredentials(const char* user, const char* password) {
    std::snprintf(params.userName, sizeof params.userName, "%s", user);
    std::snprintf(params.password, sizeof params.password, "%s", password);
  }

  test::TempDir dir;
  Host host;
  UPDATER_PARAMS params{};
  std::string settingsFile;
  std::string cacheFolder;
  std::string mirror;
  CDownloadManager manager;
};

// The value of header `name` in a raw request (first match, case-insensitive), or "".
inline std::string HeaderOf(const std::string& request, const std::string& name) {
  std::string lowerRequest = request;
  std::string key = "\r\n" + name + ":";
  for (char& c : lowerRequest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lowerRequest.find(key);
  if (at == std::string::npos) return "";
  size_t start = request.find_first_not_of(' ', at + key.size());
  return request.substr(start, request.find("\r\n", start) - start);
}

// The request line of a raw request.
inline std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

}  // namespace dlm_test
