// A local HTTP test proxy: absolute-form forwarding, CONNECT tunnels, optional 407 challenges, records every request.
#include "tests/support/peers/http_test_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace test {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Header(const std::string& head, const std::string& name) {
  std::string key = "\r\n" + Lower(name) + ":";
  size_t at = Lower(head).find(key);
  if (at == std::string::npos) return "";
  size_t start = head.find_first_not_of(" \t", at + key.size());
  return head.substr(start, head.find("\r\n", start) - start);
}

// Connects to 127.0.0.1:port; -1 when that fails.
int ConnectLocal(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// How long the proxy waits for a peer that has gone quiet before it gives
// up on the connection: only a backstop, never part of a test's timing.
constexpr int kIdleMs = 30000;

// Reads one whole answer from the origin: the head, then the body by its
// length, its chunks, or up to the close.
std::string ReadAnswer(int fd) {
  std::string data;
  char chunk[8192];
  auto fill = [&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kIdleMs) <= 0) return false;
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    data.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return data;
  }
  std::string head = data.substr(0, end + 4);
  std::string length = Header(head, "Content-Length");
  if (Lower(Header(head, "Transfer-Encoding")).find("chunked") != std::string::npos) {
    while (data.find("\r\n0\r\n", end) == std::string::npos || data.rfind("\r\n\r\n") <= end) {
      if (!fill()) break;
    }
  } else if (!length.empty()) {
    size_t total = end + 4 + std::strtoul(length.c_str(), nullptr, 10);
    while (data.size() < total && fill()) {
    }
  } else {
    while (fill()) {
    }
  }
  return data;
}

// Host and port of "host:port" or of an absolute URL's authority.
bool SplitAuthority(const std::string& authority, std::string* host, uint16_t* port) {
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) {
    *host = authority;
    *port = 80;
    return true;
  }
  *host = authority.substr(0, colon);
  *port = static_cast<uint16_t>(std::atoi(authority.c_str() + colon + 1));
  return *port != 0;
}

}  // namespace

HttpTestProxy::HttpTestProxy() : HttpTestProxy(Options{}) {}

HttpTestProxy::HttpTestProxy(const Options& options) : options_(options) {
  peer_.SetDefault([this](PeerConnection& client) { Serve(client); });
}

uint16_t HttpTestProxy::UnreachablePort() {
  HttpTestPeer gone;
  uint16_t port = gone.port();
  gone.Stop();
  return port;
}

void HttpTestProxy::Serve(PeerConnection& client) {
  for (;;) {
    std::string request = client.ReadRequest();
    if (request.empty()) return;
    size_t lineEnd = request.find("\r\n");
    std::string line = request.substr(0, lineEnd);
    std::string head = request.substr(lineEnd);
    size_t firstSpace = line.find(' ');
    size_t lastSpace = line.rfind(' ');
    std::string method = line.substr(0, firstSpace);
    std::string target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);

    std::string authorization = Header(head, "Proxy-Authorization");
    if (options_.challenge != Challenge::kNone &&
        (authorization.empty() || authorization != options_.expectedAuthorization)) {
      std::string challenge = options_.challenge == Challenge::kBasic
                                  ? "Basic realm=\"proxy\""
                                  : "Digest realm=\"proxy\", nonce=\"abc\", qop=\"auth\"";
      if (!client.Send(HttpAnswer(407, {{"Proxy-Authenticate", challenge}}, "denied"))) return;
      continue;
    }

    std::string host;
    uint16_t port = 0;
    if (method == "CONNECT") {
      if (!SplitAuthority(target, &host, &port)) return;
      int origin = ConnectLocal(port);
      if (origin < 0) {
        client.Send(HttpAnswer(502, {}, "no origin"));
        return;
      }
      client.Send("HTTP/1.1 200 Connection established\r\n\r\n");
      // Relay both ways until one side closes. The silence allowed is long:
      // on a loaded machine a client may think for seconds between its reads
      // (checking a certificate chain), and a tunnel closed under it would
      // look like a server that hung up.
      for (;;) {
        pollfd p[2] = {{client.fd(), POLLIN, 0}, {origin, POLLIN, 0}};
        if (poll(p, 2, kIdleMs) <= 0) break;
        char chunk[16384];
        if (p[0].revents != 0) {
          std::string bytes = client.ReadSome(0);
          if (bytes.empty() || !SendAll(origin, bytes)) break;
        }
        if (p[1].revents != 0) {
          ssize_t n = recv(origin, chunk, sizeof(chunk), 0);
          if (n <= 0 || !client.Send(std::string(chunk, static_cast<size_t>(n)))) break;
        }
      }
      close(origin);
      return;
    }

    // Absolute form: http://authority/path.
    if (target.compare(0, 7, "http://") != 0) {
      client.Send(HttpAnswer(400, {}, "absolute form expected"));
      return;
    }
    size_t slash = target.find('/', 7);
    std::string authority = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    if (!SplitAuthority(authority, &host, &port)) return;
    int origin = ConnectLocal(port);
    if (origin < 0) {
      client.Send(HttpAnswer(502, {}, "no origin"));
      continue;
    }
    std::string forwarded = method + " " + path + line.substr(lastSpace) + "\r\n";
    size_t at = lineEnd + 2;
    while (at < request.size()) {
      size_t next = request.find("\r\n", at);
      std::string headerLine = request.substr(at, next - at);
      at = next + 2;
      if (headerLine.empty()) break;
      if (Lower(headerLine).compare(0, 6, "proxy-") == 0) continue;
      forwarded += headerLine + "\r\n";
    }
    forwarded += "\r\n" + request.substr(at);
    std::string answer = SendAll(origin, forwarded) ? ReadAnswer(origin) : "";
    close(origin);
    if (answer.empty() || !client.Send(answer)) return;
  }
}

}  // namespace test
