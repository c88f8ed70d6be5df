// CA mode of the scripted HTTP peer: a file table answered per request, with chunked and oversized answers on demand.
#include "tests/support/peers/ca_test_peer.h"

#include <utility>

namespace test {
namespace {

// The request target of a request line "GET <target> HTTP/1.1"; an
// absolute-form target (through a proxy) is cut to its path.
std::string TargetOf(const std::string& request) {
  const size_t start = request.find(' ');
  if (start == std::string::npos) return "";
  const size_t end = request.find(' ', start + 1);
  if (end == std::string::npos) return "";
  std::string target = request.substr(start + 1, end - start - 1);
  if (target.rfind("http://", 0) == 0) {
    const size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  return target;
}

}  // namespace

CaTestPeer::CaTestPeer() {
  peer_.SetDefault([this](PeerConnection& connection) {
    for (;;) {
      const std::string request = connection.ReadRequest();
      if (request.empty()) return;
      if (!connection.Send(Answer(request))) return;
    }
  });
}

std::string CaTestPeer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(peer_.port());
}

void CaTestPeer::SetFile(const std::string& path, CaFile file) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path] = std::move(file);
}

void CaTestPeer::SetTrustList(const std::string& thumbprintHex, std::string list) {
  CaFile file;
  file.body = std::move(list);
  SetFile("/ctl/" + thumbprintHex + ".stl", std::move(file));
}

void CaTestPeer::RemoveFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.erase(path);
}

std::vector<std::string> CaTestPeer::RequestedPaths() {
  std::vector<std::string> paths;
  for (const std::string& request : peer_.Requests()) paths.push_back(TargetOf(request));
  return paths;
}

std::string CaTestPeer::Answer(const std::string& request) {
  CaFile file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = files_.find(TargetOf(request));
    if (found == files_.end()) return HttpAnswer(404, {}, "not here\n");
    file = found->second;
  }
  if (file.announcedLength != 0) {
    // A head that promises more than the client accepts; the body never comes.
    return HttpAnswer(file.status, {{"Content-Length", std::to_string(file.announcedLength)}}, "");
  }
  if (file.chunked) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < file.body.size(); at += 1000) pieces.push_back(file.body.substr(at, 1000));
    return HttpAnswer(file.status, {{"Transfer-Encoding", "chunked"}}, ChunkedBody(pieces), false);
  }
  return HttpAnswer(file.status, {{"Content-Type", "application/octet-stream"}}, file.body);
}

}  // namespace test
