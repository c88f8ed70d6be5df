// Download speed over loopback: GetFile, the updater's HTTP transport, a plain socket read and curl fetch one large file from nginx over HTTP and HTTPS; prints wall times, MB/s and ratios.
//
// Usage (a Release build without sanitizers; nginx and openssl in PATH, curl optional):
//   download_bench [--size MiB] [--runs N] [--client NAME] [--scheme http|https]
//   download_bench --serve [--size MiB]        serves until stdin closes; prints its ports
//   download_bench --server HTTP:HTTPS:FOLDER ...  uses a server started with --serve
// NAME is one of socket, curl, getfile, updater, getfile+fsync (GetFile's
// Download(), which also flushes the file to the disk before it renames it
// into place; curl and the others do not). The --serve/--server pair lets
// a single client run under `strace -c -f` without tracing the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/loopback.h"
#include "common/net/tls/ssl_stream.h"
#include "skerry/net/get_file.h"
#include "updater/net/transport/http/http_transport.h"
#include "updater/net/transport/connection/net_result.h"
#include "updater/net/transport/connection/ssl_protocol.h"
#include "updater/net/transport/connection/tcp_protocol.h"

namespace {

constexpr const char* kFileName = "data.bin";

// owned is true only for a server that StartServer launched here, and StopServer acts only on such
// a server. A server given by --server has owned left false, so its nginx process and folder are
// left in place.
struct Server {
  uint16_t httpPort = 0;
  uint16_t httpsPort = 0;
  std::string folder;
  uint64_t size = 0;
  pid_t nginx = -1;
  bool owned = false;
};

// Any nonzero status from the shell ends the bench with exit code 2.
void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(2);
  }
}

// Bytes that do not repeat in short periods, so nothing along the way can
// shortcut them.
void WriteFile(const std::string& path, uint64_t size) {
  // A 1 MiB block of xorshift output is made once. Each written block then gets its own index in
  // its first eight bytes, so no two blocks are equal. The last write is cut to what remains: 1.5
  // MiB writes 1 MiB, then 0.5 MiB.
  std::vector<uint8_t> block(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  std::ofstream out(path, std::ios::binary);
  for (uint64_t done = 0, n = 0; done < size; done += block.size(), ++n) {
    std::memcpy(block.data(), &n, sizeof n);
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
  }
  if (!out) {
    std::cerr << "cannot write " << path << "\n";
    std::exit(2);
  }
}

Server StartServer(uint64_t size) {
  Server s;
  s.size = size;
  s.owned = true;
  // mkdtemp replaces the XXXXXX in place and creates the folder with owner-only access. The chmod
  // to 0755 lets any user read and enter it.
  char folder[] = "/var/tmp/skerry-download-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  s.folder = folder;
  ::chmod(folder, 0755);
  WriteFile(s.folder + "/" + kFileName, size);
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -addext extendedKeyUsage=serverAuth "
      "-keyout " + s.folder + "/key.pem -out " + s.folder + "/cert.pem 2>/dev/null");
  ::mkdir((s.folder + "/empty").c_str(), 0755);
  ::mkdir((s.folder + "/out").c_str(), 0755);
  // FreePort closes its probe socket, so each port is only free at that moment until nginx binds
  // it.
  s.httpPort = FreePort();
  s.httpsPort = FreePort();
  std::ofstream conf(s.folder + "/nginx.conf");
  // daemon off keeps nginx in the foreground, so the forked pid is the master process that
  // StopServer signals. root is the folder itself, so /data.bin is the file written above.
  conf << "daemon off;\nmaster_process on;\nworker_processes 1;\nuser root;\n"
       << "pid " << s.folder << "/nginx.pid;\nerror_log " << s.folder << "/error.log;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
       << "  client_body_temp_path " << s.folder << "/tmp;\n  proxy_temp_path " << s.folder
       << "/tmp;\n  fastcgi_temp_path " << s.folder << "/tmp;\n  uwsgi_temp_path " << s.folder
       << "/tmp;\n  scgi_temp_path " << s.folder << "/tmp;\n"
       << "  server {\n    listen 127.0.0.1:" << s.httpPort << ";\n"
       << "    listen 127.0.0.1:" << s.httpsPort << " ssl;\n"
       << "    ssl_certificate " << s.folder << "/cert.pem;\n    ssl_certificate_key " << s.folder
       << "/key.pem;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    root " << s.folder << ";\n  }\n}\n";
  conf.close();
  s.nginx = ::fork();
  // The child becomes nginx; if exec fails it exits with 127 and the port wait below runs out.
  if (s.nginx == 0) {
    ::execlp("nginx", "nginx", "-p", s.folder.c_str(), "-c", (s.folder + "/nginx.conf").c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls every 50 ms, up to 100 times (five seconds), until both ports accept. Only the HTTP port
  // then decides whether the bench stops.
  for (int i = 0; i < 100 && !(Accepts(s.httpPort) && Accepts(s.httpsPort)); ++i) ::usleep(50000);
  if (!Accepts(s.httpPort)) {
    std::cerr << "nginx did not start (see " << s.folder << "/error.log)\n";
    std::exit(2);
  }
  return s;
}

void StopServer(Server& s) {
  if (!s.owned) return;
  if (s.nginx > 0) {
    ::kill(s.nginx, SIGTERM);
    ::waitpid(s.nginx, nullptr, 0);
  }
  // Removes the folder, including the certificate, the configuration and every client output.
  Run("rm -rf '" + s.folder + "'");
}

std::string Url(const Server& s, bool tls) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(tls ? s.httpsPort : s.httpPort) + "/" + kFileName;
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  // A failed stat yields 0, so a missing output file fails every size check when the served size
  // is not zero.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The bytes as fast as a socket gives them: one GET, then reads of 256 KiB
// until the announced length has come. HTTP only.
bool SocketRead(const Server& s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(s.httpPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  // Connection: close makes the server end the stream after the body, so the read loop stops when
  // recv returns 0.
  std::string request = std::string("GET /") + kFileName +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::vector<char> buffer(256 * 1024);
  std::string head;
  bool inHead = true;
  uint64_t body = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Stops on end of stream (0) or on an error (negative).
    if (n <= 0) break;
    if (!inHead) {
      body += static_cast<uint64_t>(n);
      continue;
    }
    // Header bytes gather until the blank line. Whatever follows it in the same read is already
    // body. If the first read brings 262144 bytes and the blank line ends at byte 200, the body
    // starts at 261944 bytes.
    head.append(buffer.data(), static_cast<size_t>(n));
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      inHead = false;
      body += head.size() - (end + 4);
    }
  }
  ::close(fd);
  // Success means only that the byte count after the headers equals the file size. The status line
  // and Content-Length are not read.
  return body == s.size;
}

// durable: Download() as the program uses it for files (a temporary file
// that is flushed to the disk and renamed); else DownloadToStream into a
// file, which writes what curl -o writes and nothing more.
bool GetFileDownload(const Server& s, bool tls, bool durable) {
  const std::string target = s.folder + "/out/getfile.bin";
  Orm::Common::Library::GetFile::CGetFile getFile(6, nullptr);
  getFile.SetUrl(Url(s, tls), target);
  Orm::Common::Library::GetFile::ResponseHeaders headers;
  try {
    if (durable) {
      if (!getFile.Download(headers)) return false;
    } else {
      // trunc discards the previous run's output, so the size check sees only this run's bytes.
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      if (!getFile.DownloadToStream(out, headers)) return false;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return false;
  }
  return FileSize(target) == s.size;
}

// The benchmark measures the transfer, not the certificate policy: it takes
// the server it started itself.
int32_t AcceptOwnServer(const uint8_t*, uint64_t, void*, int32_t) { return 0; }

bool UpdaterDownload(const Server& s, bool tls) {
  const std::string target = s.folder + "/out/updater.bin";
  // The host string carries the port; the request asks for path "/" plus kFileName.
  const std::string host = "127.0.0.1:" + std::to_string(tls ? s.httpsPort : s.httpPort);
  HttpDownloadRequest request;
  request.host = host.c_str();
  request.path = "/";
  request.fileName = kFileName;
  request.skipHead = true;
  HttpResponseInfo info;
  int32_t r;
  if (tls) {
    // The protocol object is declared before the transport in the same block, so it outlives the
    // transport that holds its address.
    CSslProtocol protocol;
    protocol.SetVerifyCallback(AcceptOwnServer, nullptr);
    CHttpTransport http(&protocol, true);
    r = http.DownloadToFile(request, target.c_str(), &info);
  } else {
    CTcpProtocol protocol;
    CHttpTransport http(&protocol, false);
    r = http.DownloadToFile(request, target.c_str(), &info);
  }
  // Any result other than kNetOk is printed with its code and fails the run.
  if (r != kNetOk) std::cerr << "updater transport: result " << r << "\n";
  return r == kNetOk && FileSize(target) == s.size;
}

bool CurlDownload(const Server& s, bool tls) {
  const std::string target = s.folder + "/out/curl.bin";
  // The child runs curl quietly with cert.pem as its only trusted CA. It exits with 127 if curl
  // cannot be started.
  pid_t child = ::fork();
  if (child == 0) {
    const std::string cacert = s.folder + "/cert.pem";
    const std::string url = Url(s, tls);
    ::execlp("curl", "curl", "-s", "-o", target.c_str(), "--cacert", cacert.c_str(), url.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Success needs a normal exit with status 0 and an output of the full size.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && FileSize(target) == s.size;
}

bool HaveCurl() { return std::system("curl --version > /dev/null 2>&1") == 0; }

// The best wall time of `runs` runs, or nullopt when a run failed.
std::optional<double> Time(int runs, const std::function<bool()>& body) {
  // Keeps the smallest wall time, which includes each client's own size check. Any failed run ends
  // the timing at once. For example, runs of 2.1, 1.9 and 2.0 s give 1.9.
  std::optional<double> best;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    bool ok = body();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) return std::nullopt;
    if (!best || seconds < *best) best = seconds;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMiB = 1024;
  int runs = 3;
  std::string onlyClient;
  std::string onlyScheme;
  bool serve = false;
  std::string external;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the following argument as this flag's value; a flag at the end of the line exits
    // with 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--size") {
      sizeMiB = std::stoull(next());
    } else if (arg == "--runs") {
      runs = std::stoi(next());
    } else if (arg == "--client") {
      onlyClient = next();
    } else if (arg == "--scheme") {
      onlyScheme = next();
    } else if (arg == "--serve") {
      serve = true;
    } else if (arg == "--server") {
      external = next();
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }

  Server server;
  // For example, --server 8080:8443:/var/tmp/x reads up to 4095 non-blank characters as the
  // folder. The size comes from the file on disk, and owned stays false.
  if (!external.empty()) {
    unsigned http = 0;
    unsigned https = 0;
    char folder[4096] = {};
    if (std::sscanf(external.c_str(), "%u:%u:%4095s", &http, &https, folder) != 3) {
      std::cerr << "--server wants HTTP:HTTPS:FOLDER\n";
      return 2;
    }
    server.httpPort = static_cast<uint16_t>(http);
    server.httpsPort = static_cast<uint16_t>(https);
    server.folder = folder;
    server.size = FileSize(server.folder + "/" + kFileName);
  } else {
    // MiB to bytes: the default 1024 gives 1 GiB.
    server = StartServer(sizeMiB << 20);
  }
  // Prints the exact --server argument for a client run, then serves until stdin reaches end of
  // file, and stops the server.
  if (serve) {
    std::cout << "--server " << server.httpPort << ":" << server.httpsPort << ":" << server.folder
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    StopServer(server);
    return 0;
  }

  // OpenSSL reads these variables for its default trust paths. They point at the bench's
  // certificate and an empty folder, so the trust store holds only cert.pem.
  setenv("SSL_CERT_FILE", (server.folder + "/cert.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", (server.folder + "/empty").c_str(), 1);
  // Paired with SslGlobalInitRelease(0) after all clients have run.
  SslGlobalInitAcquire(0);

  const bool curl = HaveCurl();
  // Decimal megabytes, so 1 GiB shows as 1074 MB.
  const double mb = static_cast<double>(server.size) / 1e6;
  std::printf("%.0f MB from nginx over loopback, best of %d runs\n", mb, runs);
  std::printf("%-14s %-6s %9s %9s %10s %10s\n", "client", "scheme", "seconds", "MB/s", "vs socket",
              "vs curl");
  int failures = 0;
  // Each scheme gets its own times map, so every ratio compares clients over the same scheme.
  for (const bool tls : {false, true}) {
    const char* scheme = tls ? "https" : "http";
    if (!onlyScheme.empty() && onlyScheme != scheme) continue;
    std::map<std::string, std::optional<double>> times;
    std::vector<std::pair<std::string, std::function<bool()>>> clients;
    // socket and curl are queued first so that their times exist when later rows compute ratios.
    // Over HTTPS there is no socket row, so "vs socket" shows "-".
    if (!tls) clients.emplace_back("socket", [&] { return SocketRead(server); });
    if (curl) clients.emplace_back("curl", [&] { return CurlDownload(server, tls); });
    clients.emplace_back("getfile", [&] { return GetFileDownload(server, tls, false); });
    clients.emplace_back("updater", [&] { return UpdaterDownload(server, tls); });
    clients.emplace_back("getfile+fsync", [&] { return GetFileDownload(server, tls, true); });
    for (auto& [name, body] : clients) {
      if (!onlyClient.empty() && onlyClient != name) continue;
      times[name] = Time(runs, body);
      const auto& t = times[name];
      if (!t) {
        std::printf("%-14s %-6s %9s\n", name.c_str(), scheme, "FAILED");
        ++failures;
        continue;
      }
      // The client's time over the base client's time: 2.0 s against a socket time of 1.0 s prints
      // 2.00. It shows "-" when the base did not run, failed, or is this client.
      auto ratio = [&](const char* base) -> std::string {
        auto found = times.find(base);
        if (found == times.end() || !found->second || name == base) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", *t / *found->second);
        return text;
      };
      std::printf("%-14s %-6s %9.3f %9.0f %10s %10s\n", name.c_str(), scheme, *t, mb / *t,
                  ratio("socket").c_str(), ratio("curl").c_str());
    }
  }
  SslGlobalInitRelease(0);
  StopServer(server);
  // Exit status 1 when any client failed in any run.
  return failures == 0 ? 0 : 1;
}
