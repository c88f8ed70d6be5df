// A local HTTP test proxy: absolute-form forwarding, CONNECT tunnels, optional 407 challenges, records every request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/peers/http_test_peer.h"

namespace test {

// Listens on 127.0.0.1. Each connection may carry any number of requests:
// an absolute-form request is sent on to its origin in origin form (without
// the Proxy-* lines) and the origin's answer is relayed; a CONNECT opens a
// tunnel that relays bytes both ways until one side closes. Origins are only
// ever reached on 127.0.0.1. Every request the proxy reads is recorded.
class HttpTestProxy {
 public:
  enum class Challenge { kNone, kBasic, kDigest };

  struct Options {
    Challenge challenge = Challenge::kNone;
    // With a challenge: the Proxy-Authorization value that is let through.
    std::string expectedAuthorization;
  };

  HttpTestProxy();
  explicit HttpTestProxy(const Options& options);

  uint16_t port() const { return peer_.port(); }
  std::vector<std::string> Requests() { return peer_.Requests(); }
  bool WaitForRequests(size_t n, int timeoutMs = 5000) { return peer_.WaitForRequests(n, timeoutMs); }
  size_t ConnectionCount() { return peer_.ConnectionCount(); }
  // Every byte received on connection i (tunnelled bytes included).
  std::string Received(size_t connection) { return peer_.Received(connection); }
  void Stop() { peer_.Stop(); }

  // A port on 127.0.0.1 where nothing listens: the proxy that cannot be reached.
  static uint16_t UnreachablePort();

 private:
  void Serve(PeerConnection& client);

  Options options_;
  HttpTestPeer peer_;
};

}  // namespace test
