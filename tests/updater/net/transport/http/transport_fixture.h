// Shared set-up of the HTTP transport tests: parameter record with a recording host callback, requests, files.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/os/os_socket.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/interface/updater_api.h"
#include "updater/net/transport/http/http_transport.h"
#include "updater/net/transport/connection/net_result.h"
#include "updater/net/transport/connection/tcp_protocol.h"

namespace transport_test {

// One host event as the callback saw it.
struct Event {
  uint32_t id = 0;
  ProgressRecord progress{};
  uint64_t done = 0;
  std::string text;
  int32_t kind = 0;
  uint8_t mirrorMode = 0;
};

// The host side of the parameter record: answers event 15 with its User-Agent
// and records every event.
struct Host {
  std::string userAgent = "UA";
  std::vector<Event> events;

  static int32_t Callback(uint32_t id, void* data, void* user) {
    auto* self = static_cast<Host*>(user);
    Event e;
    e.id = id;
    if (id == UPD_EVENT_USER_AGENT) {
      auto* record = static_cast<UserAgentRecord*>(data);
      e.mirrorMode = record->mirrorMode;
      std::strncpy(record->userAgent, self->userAgent.c_str(), sizeof record->userAgent - 1);
    } else if (id == UPD_EVENT_PROGRESS) {
      e.progress = *static_cast<ProgressRecord*>(data);
    } else if (id == UPD_EVENT_PROGRESS_TEXT) {
      auto* record = static_cast<ProgressTextRecord*>(data);
      e.done = record->done;
      e.text = record->text;
      e.kind = record->kind;
    }
    self->events.push_back(e);
    return 0;
  }

  size_t Count(uint32_t id) const {
    size_t n = 0;
    for (const Event& e : events) n += e.id == id ? 1 : 0;
    return n;
  }
};

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    params.size = sizeof params;
    params.callback = Host::Callback;
    params.userData = &host;
  }
  ~TransportTest() override { OsSocketAbortFlag.exchange(0); }

  // A request for /a/f.ver on 127.0.0.1:port with the update user "u".
  HttpDownloadRequest Request(uint16_t port) {
    hostText = "127.0.0.1:" + std::to_string(port);
    HttpDownloadRequest r;
    r.host = hostText.c_str();
    r.path = "/a/";
    r.fileName = "f.ver";
    r.params = &params;
    r.user = "u";
    r.password = "p";
    r.spreadControl = true;
    r.domain = "d";
    r.skipHead = true;
    return r;
  }

  std::string Target() const { return dir / "out/f.ver"; }

  UPDATER_PARAMS params{};
  Host host;
  test::TempDir dir;
  std::string hostText;
};

// The GET head that a request of TransportTest::Request sends with the given
// Host text and extra lines (each with its CR LF), closing empty line included.
inline std::string GetHead(const std::string& hostText, const std::string& extra = "",
                           const std::string& encoding = "gzip, deflate") {
  return "GET /a/f.ver HTTP/1.1\r\nAccept: */*\r\nUser-Agent: UA\r\nHost: " + hostText +
         "\r\nAccept-Encoding: " + encoding +
         "\r\nConnection: Keep-Alive\r\nVorn-Spread-Control: yes; domain=d; cdn=no\r\n"
         "X-Vorn-UpdateID: u\r\n" +
         extra + "\r\n";
}

}  // namespace transport_test
