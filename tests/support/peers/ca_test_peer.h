// CA mode of the scripted HTTP peer: serves trust lists under "ctl/<hex>.stl" and issuer certificates, 404 otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/peers/http_test_peer.h"

namespace test {

// How one file is answered.
struct CaFile {
  std::string body;
  int status = 200;
  bool chunked = false;          // send the body in chunked coding (pieces of 1000 bytes)
  uint64_t announcedLength = 0;  // non-zero: claim this Content-Length and send no body
};

// A certificate-authority host on 127.0.0.1: every connection is served from
// the file table until the client closes it. Paths are matched exactly
// (query included); a path not in the table gets 404.
class CaTestPeer {
 public:
  CaTestPeer();
  CaTestPeer(const CaTestPeer&) = delete;
  CaTestPeer& operator=(const CaTestPeer&) = delete;

  uint16_t port() const { return peer_.port(); }
  // "http://127.0.0.1:<port>" (no trailing "/").
  std::string BaseUrl() const;

  // Serves `file` at `path` ("/ctl/<hex>.stl", "/issuers/ca.crt", ...).
  void SetFile(const std::string& path, CaFile file);
  // Serves a trust list at "/ctl/<thumbprintHex>.stl".
  void SetTrustList(const std::string& thumbprintHex, std::string list);
  void RemoveFile(const std::string& path);

  // The request targets received so far, in order ("/ctl/....stl").
  std::vector<std::string> RequestedPaths();
  // Every raw request received so far.
  std::vector<std::string> Requests() { return peer_.Requests(); }
  HttpTestPeer& peer() { return peer_; }

 private:
  std::string Answer(const std::string& request);

  HttpTestPeer peer_;
  std::mutex mutex_;
  std::map<std::string, CaFile> files_;
};

}  // namespace test
