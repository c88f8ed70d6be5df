// Standalone HTTP/HTTPS test server over the scripted peer: serves a folder tree to whole-program tests.
//
//   http_test_server --root DIR [--cert PEM --key PEM] [--ipv6] [--port-file FILE]
//                    [--control FILE] [--basic USER:PASSWORD] [--log FILE] [--no-etag]
//                    [--strict-slashes]
//
// Prints "port N" on its own line when it listens and serves until SIGTERM or
// SIGINT. With --cert and --key it speaks TLS with that certificate. The
// control file names faults by path, --basic asks for those credentials, and
// --log appends a line per request (test::FolderOptions tells the formats).
// With --strict-slashes a path holding "//" gets 404, as on servers that do
// not merge slashes.
#include <openssl/pem.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/peers/http_test_peer.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: http_test_server --root DIR [--cert PEM --key PEM] [--ipv6] [--port-file FILE]\n"
               "                        [--control FILE] [--basic USER:PASSWORD] [--log FILE] [--no-etag]\n"
               "                        [--strict-slashes]\n");
  return 2;
}

bool LoadCertificate(const std::string& certPath, const std::string& keyPath, test::TestCert* out) {
  FILE* certFile = std::fopen(certPath.c_str(), "rb");
  FILE* keyFile = std::fopen(keyPath.c_str(), "rb");
  X509* cert = certFile != nullptr ? PEM_read_X509(certFile, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = keyFile != nullptr ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
  if (certFile != nullptr) std::fclose(certFile);
  if (keyFile != nullptr) std::fclose(keyFile);
  if (cert == nullptr || key == nullptr) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return false;
  }
  *out = test::TestCert(cert, key);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, certPath, keyPath, portFile, basic;
  test::FolderOptions folder;
  bool ipv6 = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&](std::string* value) {
      if (i + 1 >= argc) return false;
      *value = argv[++i];
      return true;
    };
    if (arg == "--root" ? !next(&root)
        : arg == "--cert" ? !next(&certPath)
        : arg == "--key" ? !next(&keyPath)
        : arg == "--port-file" ? !next(&portFile)
        : arg == "--control" ? !next(&folder.controlFile)
        : arg == "--basic" ? !next(&basic)
        : arg == "--log" ? !next(&folder.logFile)
        : arg == "--ipv6" ? (ipv6 = true, false)
        : arg == "--no-etag" ? (folder.noEntityTags = true, false)
        : arg == "--strict-slashes" ? (folder.strictSlashes = true, false)
                          : true) {
      return Usage();
    }
  }
  if (root.empty() || certPath.empty() != keyPath.empty()) return Usage();
  if (!basic.empty()) {
    const size_t colon = basic.find(':');
    if (colon == 0 || colon == std::string::npos) return Usage();
    folder.user = basic.substr(0, colon);
    folder.password = basic.substr(colon + 1);
  }

  // Signals are taken with sigwait below, not by handlers.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  test::TestCert leaf;
  test::HttpTestPeer::Options options;
  options.ipv6 = ipv6;
  options.readTimeoutMs = 30000;
  if (!certPath.empty()) {
    if (!LoadCertificate(certPath, keyPath, &leaf)) {
      std::fprintf(stderr, "http_test_server: cannot read %s or %s\n", certPath.c_str(), keyPath.c_str());
      return 1;
    }
    options.tlsLeaf = &leaf;
  }
  test::HttpTestPeer peer(options);
  peer.SetDefault(test::ServeFolder(root, folder));
  if (!portFile.empty()) {
    std::ofstream(portFile) << peer.port() << "\n";
  }
  std::printf("port %u\n", peer.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  peer.Stop();
  return 0;
}
