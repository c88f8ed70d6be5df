// Speed of skerry's two roads: writes a large signed update tree and a large installer repository with the test kit, serves them with nginx, and times skerry's first run and unchanged rerun of each road beside curl (one process, connection reuse) plus `openssl dgst -sha256` over the same files; prints medians and ratios.
//
// Usage (a Release build without sanitizers, with the tests' kit; nginx,
// curl and openssl in PATH):
//   road_bench [--size MiB] [--kups N | --kup-mib MiB] [--runs N] [--skerry PATH] [--keep]
// skerry and updater.so are taken from the bench's own build folder unless
// --skerry names a program with updater.so beside it.
// --size is the size of each tree (default 256; 1024 for the 1 GiB case),
// --kups the number of large Kups in the update tree (default 40), --kup-mib
// instead the size of each (as many as fit in --size; the peak-memory row
// with large Kups), --runs the
// rounds, alternating skerry and the peer (default 3; medians are printed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/loopback.h"
#include "skerry/repository/metadata/maker_values.h"
#include "tests/support/update_kit/kit_keys.h"
#include "tests/support/update_kit/repository_tree.h"
#include "tests/support/update_kit/update_tree.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  uint64_t sizeMiB = 256;
  int kups = 40;
  uint64_t kupMiB = 0;  // 0: the tree's size spread over `kups`
  int runs = 3;
  std::string skerry;
  bool keep = false;
};

// Runs a shell command and returns its wall time in seconds; peakKiB (when
// given) takes the peak resident size of the command, measured by time(1)
// (a child forked from this process would count this process's own pages).
// A command that fails ends the bench. The file systems are synced first, so
// that no run waits for what the one before it left to be written out.
double Timed(const std::string& command, long* peakKiB = nullptr) {
  ::sync();
  std::string run = command;
  const std::string script = "/tmp/road-bench-" + std::to_string(::getpid()) + ".sh";
  const std::string peak = script + ".peak";
  if (peakKiB != nullptr) {
    std::ofstream(script) << command << "\n";
    run = "/usr/bin/time -f %M -o '" + peak + "' /bin/sh '" + script + "'";
  }
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(run.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (peakKiB != nullptr) {
    std::ifstream in(peak);
    *peakKiB = 0;
    in >> *peakKiB;
    std::remove(script.c_str());
    std::remove(peak.c_str());
  }
  if (status != 0) {
    std::cerr << "failed (" << status << "): " << command << "\n";
    std::exit(2);
  }
  return seconds;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

uint64_t TreeBytes(const fs::path& folder) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// The disk room the folders take together: the blocks of each file, a file
// with several names counted once.
uint64_t DiskBytes(const std::vector<fs::path>& folders) {
  std::set<std::pair<dev_t, ino_t>> seen;
  uint64_t total = 0;
  for (const fs::path& folder : folders) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (seen.insert({info.st_dev, info.st_ino}).second) total += uint64_t(info.st_blocks) * 512;
    }
  }
  return total;
}

// The files of a served tree, relative to the served root, and whether each
// is a package (the bytes a rerun need not fetch again).
struct ServedFile {
  std::string path;
  bool package;
};

std::vector<ServedFile> ServedFiles(const fs::path& root, const fs::path& tree) {
  std::vector<ServedFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    files.push_back({fs::relative(entry.path(), root).string(), ext == ".kup" || ext == ".rpm" || ext == ".deb"});
  }
  std::sort(files.begin(), files.end(), [](const ServedFile& a, const ServedFile& b) { return a.path < b.path; });
  return files;
}

// The peer: one curl process that fetches the files over one kept
// connection, then one openssl process that hashes them.
double PeerRun(const std::vector<ServedFile>& files, bool packagesToo, uint16_t port, const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work);
  std::ofstream config(work / "curl.conf");
  std::string outputs;
  int n = 0;
  for (const ServedFile& f : files) {
    if (f.package && !packagesToo) continue;
    std::string name = "f";
    name += std::to_string(n++);
    const std::string out = (work / name).string();
    config << "url = \"http://127.0.0.1:" << port << "/" << f.path << "\"\noutput = \"" << out << "\"\n";
    outputs += ' ';
    outputs += Quote(out);
  }
  config.close();
  std::string command = "curl -sS --fail -K " + Quote((work / "curl.conf").string());
  if (packagesToo) command += " && openssl dgst -sha256" + outputs + " >/dev/null";
  return Timed(command);
}

struct Road {
  const char* name;
  std::string firstArgs;  // command line of the road, without the program
  fs::path output;
  fs::path work;
  std::vector<ServedFile> files;
  std::vector<double> skerryFirst, skerryRerun, peerFirst, peerRerun;
  long peakKiB = 0;        // largest peak resident size of skerry's runs
  uint64_t diskBytes = 0;  // output and work folder after the last rerun
};

std::string Row(const char* run, double ours, double peer, const std::string& note) {
  char line[200];
  std::snprintf(line, sizeof line, "| %s | %.2f s | %.2f s%s | %.2fx |", run, ours, peer, note.c_str(),
                peer > 0 ? ours / peer : 0.0);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool value = i + 1 < argc;
    if (arg == "--size" && value) {
      options.sizeMiB = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--kups" && value) {
      options.kups = std::atoi(argv[++i]);
    } else if (arg == "--kup-mib" && value) {
      options.kupMiB = std::strtoull(argv[++i], nullptr, 10);
      if (options.kupMiB == 0) {
        std::cerr << "--kup-mib must be positive\n";
        return 2;
      }
    } else if (arg == "--runs" && value) {
      options.runs = std::atoi(argv[++i]);
    } else if (arg == "--skerry" && value) {
      options.skerry = argv[++i];
    } else if (arg == "--keep") {
      options.keep = true;
    } else {
      std::cerr << "usage: road_bench [--size MiB] [--kups N | --kup-mib MiB] [--runs N] [--skerry PATH] [--keep]\n";
      return 2;
    }
  }
  if (options.kupMiB != 0) options.kups = static_cast<int>(std::max<uint64_t>(1, options.sizeMiB / options.kupMiB));
  if (options.sizeMiB == 0 || options.kups <= 0 || options.runs <= 0) {
    std::cerr << "--size, --kups and --runs must be positive\n";
    return 2;
  }
  char folderTemplate[] = "/var/tmp/skerry-road-bench-XXXXXX";
  if (::mkdtemp(folderTemplate) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path folder = folderTemplate;
  fs::permissions(folder, fs::perms(0755));
  if (options.skerry.empty()) {
    // The programs of this build folder (<build>/bench/road_bench), put side
    // by side as skerry loads updater.so from its own folder.
    const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
    const fs::path program = build / "skerry" / "app" / "skerry";
    const fs::path library = build / "updater" / "api" / "updater.so";
    if (!fs::exists(program) || !fs::exists(library)) {
      std::cerr << "build the skerry and updater targets of " << build.string() << " first, or give --skerry\n";
      fs::remove_all(folder);
      return 2;
    }
    fs::create_directories(folder / "bin");
    fs::copy_file(program, folder / "bin" / "skerry");
    fs::copy_file(library, folder / "bin" / "updater.so");
    options.skerry = (folder / "bin" / "skerry").string();
  }
  const fs::path www = folder / "www";
  const uint64_t treeBytes = options.sizeMiB << 20;

  std::printf("writing the trees (%llu MiB each) in %s\n", static_cast<unsigned long long>(options.sizeMiB),
              folder.c_str());
  std::fflush(stdout);
  const std::unique_ptr<kit::KitKeys> keys = kit::KitKeys::Open((folder / "keys").string());
  {
    kit::UpdateTree tree = kit::StandardTree({});
    for (int i = 0; i < options.kups; ++i) {
      const std::string section = "LARGE" + std::to_string(i);
      kit::ListEntry entry = kit::ModuleEntry(section, "large" + std::to_string(i), 2000, 0, -1);
      entry.payload = kit::DefaultPayload(
          section, options.kupMiB != 0 ? options.kupMiB << 20 : treeBytes / uint64_t(options.kups));
      tree.main.entries.push_back(std::move(entry));
    }
    kit::WriteUpdateTree(*keys, &tree, (www / "vorn_upd" / "rk6").string());
  }
  {
    std::vector<std::string> registered;
    for (const Skerry::ApplicationRow& row : Skerry::Applications()) registered.emplace_back(row.identifier);
    kit::WriteRepositoryTree(*keys, kit::StandardRepository(registered, kit::RepositoryFault::kNone, treeBytes / 3),
                             www.string());
  }

  const uint16_t port = FreePort();
  {
    std::ofstream conf(folder / "nginx.conf");
    const std::string f = folder.string();
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\nuser root;\n"
         << "pid " << f << "/nginx.pid;\nerror_log " << f << "/error.log;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n  access_log " << f << "/access.log;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 100000;\n"
         << "  client_body_temp_path " << f << "/tmp;\n  proxy_temp_path " << f << "/tmp;\n"
         << "  fastcgi_temp_path " << f << "/tmp;\n  uwsgi_temp_path " << f << "/tmp;\n"
         << "  scgi_temp_path " << f << "/tmp;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << www.string() << ";\n  }\n}\n";
  }
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-p", folder.c_str(), "-c", (folder / "nginx.conf").c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200 && !Accepts(port); ++i) ::usleep(50000);
  if (!Accepts(port)) {
    std::cerr << "nginx did not start (see " << (folder / "error.log").string() << ")\n";
    ::kill(nginx, SIGTERM);
    return 2;
  }

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Road mirror{"module mirror", "", folder / "mirror", folder / "mirror-work", {}, {}, {}, {}, {}};
  mirror.firstArgs = "--mirrorType regular --intermediateUpdateDirectory " + Quote(mirror.work.string()) +
                     " --outputDirectory " + Quote(mirror.output.string()) + " --updateServer " + base +
                     "/vorn_upd/rk6/";
  mirror.files = ServedFiles(www, www / "vorn_upd");
  Road repository{"repository", "", folder / "repository", folder / "repository-work", {}, {}, {}, {}, {}};
  repository.firstArgs = "--repositoryServer " + base + "/v1/ --intermediateRepositoryDirectory " +
                         Quote(repository.work.string()) + " --outputRepositoryDirectory " +
                         Quote(repository.output.string());
  repository.files = ServedFiles(www, www / "v1");

  const std::string env = "SKERRY_PGP_CERTIFIER_KEY=" + Quote(keys->rootKeyFile()) + " ";
  for (int round = 0; round < options.runs; ++round) {
    for (Road* road : {&mirror, &repository}) {
      fs::remove_all(road->output);
      fs::remove_all(road->work);
      const std::string command = env + Quote(options.skerry) + " " + road->firstArgs + " >" +
                                  Quote((folder / "skerry.log").string()) + " 2>&1";
      long first = 0, rerun = 0;
      road->skerryFirst.push_back(Timed(command, &first));
      road->skerryRerun.push_back(Timed(command, &rerun));
      road->peakKiB = std::max({road->peakKiB, first, rerun});
      road->diskBytes = DiskBytes({road->output, road->work});
      road->peerFirst.push_back(PeerRun(road->files, true, port, folder / "peer"));
      road->peerRerun.push_back(PeerRun(road->files, false, port, folder / "peer"));
    }
    std::printf("round %d of %d done\n", round + 1, options.runs);
    std::fflush(stdout);
  }

  std::printf("\nserved: module tree %.0f MiB (%zu files), repository %.0f MiB (%zu files); output: mirror %.0f MiB, "
              "repository %.0f MiB\n",
              double(TreeBytes(www / "vorn_upd")) / 1048576.0, mirror.files.size(),
              double(TreeBytes(www / "v1")) / 1048576.0, repository.files.size(),
              double(TreeBytes(mirror.output)) / 1048576.0, double(TreeBytes(repository.output)) / 1048576.0);
  std::printf("peer: one curl process with connection reuse, then openssl dgst -sha256 over the files; its rerun "
              "fetches only the lists and metadata (no package)\nmedians of %d rounds\n\n",
              options.runs);
  std::printf("| run | skerry | peer | ratio |\n|---|---|---|---|\n");
  for (Road* road : {&mirror, &repository}) {
    size_t documents = 0;
    for (const ServedFile& f : road->files) documents += f.package ? 0 : 1;
    std::printf("%s\n", Row((std::string(road->name) + ", first run").c_str(), Median(road->skerryFirst),
                            Median(road->peerFirst), "")
                            .c_str());
    std::printf("%s\n", Row((std::string(road->name) + ", unchanged rerun").c_str(), Median(road->skerryRerun),
                            Median(road->peerRerun), " (" + std::to_string(documents) + " requests)")
                            .c_str());
  }

  std::printf("\nmodule tree: %d large Kups of %.1f MiB each\n", options.kups,
              double(options.kupMiB != 0 ? options.kupMiB << 20 : treeBytes / uint64_t(options.kups)) / 1048576.0);
  for (Road* road : {&mirror, &repository}) {
    std::printf("%s: peak memory %.1f MiB; output and work folder take %.0f MiB of disk (%.0f MiB served)\n",
                road->name, double(road->peakKiB) / 1024.0, double(road->diskBytes) / 1048576.0,
                double(TreeBytes(road == &mirror ? www / "vorn_upd" : www / "v1")) / 1048576.0);
  }

  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  if (!options.keep) {
    fs::remove_all(folder);
  } else {
    std::printf("\nkept %s\n", folder.c_str());
  }
  return 0;
}
