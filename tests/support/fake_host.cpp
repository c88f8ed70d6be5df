// A stand-in host for engine tests: answers the update-group and module-interface events and reads toy module files through a module dispatcher.
#include "tests/support/fake_host.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace test {

namespace {

struct ToyFile {
  std::string kind;
  std::map<std::string, std::string> header;
  std::string body;
};

// A UTF-16 path of the dispatcher's arguments as a narrow text (ASCII paths only).
std::string Narrow(uint64_t word) {
  std::string text;
  // Stops at the first zero unit and keeps only the low byte of each unit. A zero word gives an
  // empty text.
  for (const char16_t* p = reinterpret_cast<const char16_t*>(word); p != nullptr && *p != 0; ++p) {
    text += static_cast<char>(*p);
  }
  return text;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Splits the file at its first "\n--\n": the first header line is the kind, later lines are split
// at their first '=', and everything after the four separator characters is the body. For example,
// "TOYPICO\nid=3\nnumber=7\n--\npico" gives kind TOYPICO, id "3", number "7" and body "pico". It
// returns false for an unreadable file, a missing separator or an unknown kind, but toy may
// already be partly filled by then.
bool ReadToy(const std::string& path, ToyFile* toy) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t separator = text.find("\n--\n");
  if (separator == std::string::npos) return false;
  std::istringstream head(text.substr(0, separator));
  std::getline(head, toy->kind);
  for (std::string line; std::getline(head, line);) {
    size_t eq = line.find('=');
    // Lines without '=' are skipped, and a repeated key keeps its last value.
    if (eq != std::string::npos) toy->header[line.substr(0, eq)] = line.substr(eq + 1);
  }
  toy->body = text.substr(separator + 4);
  return toy->kind == "TOYMODULE" || toy->kind == "TOYINCREMENT" || toy->kind == "TOYPICO";
}

// A missing key reads as 0, while a value std::stoul cannot parse throws.
uint32_t Number(const ToyFile& toy, const char* key) {
  auto it = toy.header.find(key);
  return it == toy.header.end() ? 0 : static_cast<uint32_t>(std::stoul(it->second));
}

// An open toy module; its address is the module handle.
struct OpenToy {
  uint32_t id;
  uint32_t platform;
  uint32_t build;
  std::u16string name;
  std::u16string version;
  // Tells a file with no name line apart from one whose name is empty, so that command 3029 can
  // hand back null for the first case only.
  bool hasName;
};

// The module handle or source path comes in through first. Every call is counted before the
// command is chosen, including calls with an unknown command, which get 7010.
int32_t ToyDispatch(ModuleInterfacePair* pair, uint64_t first, uint64_t /*firstAgain*/,
                    uint32_t command, uint64_t arg1, uint64_t arg2, uint64_t, uint64_t, uint64_t,
                    uint64_t, uint64_t arg3, uint64_t /*arg4*/, uint64_t arg5, uint64_t /*arg6*/) {
  FakeHost* host = static_cast<FakeHost*>(pair->context);
  ++host->dispatchCalls;
  switch (command) {
    case 3018: {  // open: arg3 path, arg5 handle out
      ToyFile toy;
      if (!ReadToy(Narrow(arg3), &toy) || toy.kind != "TOYMODULE") return 7004;
      // The handle written to arg5 is the address of this heap object. It stays valid until
      // command 3020 deletes it, and openModules counts such objects that are still alive.
      auto* open = new OpenToy{Number(toy, "id"), Number(toy, "platform"), Number(toy, "build"),
                               Wide(toy.header["name"]), Wide(toy.header["version"]),
                               toy.header.count("name") != 0};
      *reinterpret_cast<uint64_t*>(arg5) = reinterpret_cast<uint64_t>(open);
      ++host->openModules;
      return 0;
    }
    case 3020:  // close
      delete reinterpret_cast<OpenToy*>(first);
      --host->openModules;
      return 0;
    case 3022: {  // version: arg1 text out, arg3 build out
      const auto* open = reinterpret_cast<const OpenToy*>(first);
      *reinterpret_cast<const char16_t**>(arg1) = open->version.c_str();
      *reinterpret_cast<uint32_t*>(arg3) = open->build;
      return 0;
    }
    case 3029: {  // info: arg1 id out, arg2 platform out, arg3 name out
      const auto* open = reinterpret_cast<const OpenToy*>(first);
      *reinterpret_cast<uint32_t*>(arg1) = open->id;
      *reinterpret_cast<uint32_t*>(arg2) = open->platform;
      *reinterpret_cast<const char16_t**>(arg3) = open->hasName ? open->name.c_str() : nullptr;
      return 0;
    }
    case 3011: {  // build: first base, arg1 increment, arg2 output, arg3 flags
      // The call is logged first, so it appears in builds even when buildAnswer or a failed read
      // decides the result.
      host->builds.push_back({Narrow(first), Narrow(arg1), Narrow(arg2), arg3});
      // The flag is set before the answer is chosen, which lets a test abort on a build that still
      // succeeds.
      if (host->abortFlag != nullptr && host->abortOnBuild == static_cast<int>(host->builds.size())) {
        host->abortFlag->store(1);
      }
      if (host->buildAnswer != 0) return host->buildAnswer;
      ToyFile base;
      ToyFile increment;
      // A file that is unreadable or has no valid toy header gives 6002. A wrong kind, or an
      // increment whose "from" differs from the base's build, gives 6000.
      if (!ReadToy(Narrow(first), &base) || !ReadToy(Narrow(arg1), &increment)) return 6002;
      if (base.kind != "TOYMODULE" || increment.kind != "TOYINCREMENT") return 6000;
      if (Number(increment, "from") != Number(base, "build")) return 6000;
      // For example, a base with build 5 and an increment from=5 to=6 produce a module with build
      // 6, version "6" and the two bodies joined.
      const uint32_t to = Number(increment, "to");
      std::ofstream out(Narrow(arg2), std::ios::binary | std::ios::trunc);
      out << ToyModule(Number(base, "id"), Number(base, "platform"), base.header["name"],
                       std::to_string(to), to, base.body + increment.body);
      out.close();
      if (!out) return 7005;
      // The ".raw" companion is written only for a final build, which has flags 0.
      if (host->rawCompanion && arg3 == 0) {
        std::ofstream raw(Narrow(arg2) + ".raw", std::ios::binary | std::ios::trunc);
        raw << "raw of build " << to;
        if (!raw) return 7005;
      }
      return 0;
    }
    case 3042: {  // version pair of a pico file: id and number
      const std::string path = Narrow(first);
      // The path is logged and the hook runs before the file is read, so failing paths are
      // recorded too.
      host->queriedFiles.push_back(path);
      if (host->onQueryFileVersion) host->onQueryFileVersion(path);
      ToyFile toy;
      if (!ReadToy(path, &toy) || toy.kind != "TOYPICO") return 7004;
      *reinterpret_cast<uint32_t*>(arg1) = Number(toy, "id");
      *reinterpret_cast<uint32_t*>(arg2) = Number(toy, "number");
      return 0;
    }
    default:
      return 7010;
  }
}

void Fill(FakeHost* host, ModuleInterfacePair* pair, int* counter) {
  // When no interface is offered, or the pair is null, nothing is filled and the counter stays the
  // same. The acquire counters therefore count answered requests only.
  if (!host->offerInterface || pair == nullptr) return;
  pair->moduleInterface = reinterpret_cast<void*>(&ToyDispatch);
  pair->context = host;
  ++*counter;
}

void TakeBack(FakeHost* host, void* data, int* counter) {
  // The event data is a pointer to the pair pointer. A null data pointer, or a pair this host did
  // not fill, goes to foreignReleases rather than to the release counter.
  auto* pair = data != nullptr ? *static_cast<ModuleInterfacePair**>(data) : nullptr;
  if (pair == nullptr || pair->moduleInterface != reinterpret_cast<void*>(&ToyDispatch) ||
      pair->context != host) {
    ++host->foreignReleases;
    return;
  }
  ++*counter;
}

}  // namespace

// Builds the same layout that ReadToy parses, with the build in its header line.
std::string ToyModule(uint32_t id, uint32_t platform, const std::string& name,
                      const std::string& version, uint32_t build, const std::string& body) {
  return "TOYMODULE\nid=" + std::to_string(id) + "\nplatform=" + std::to_string(platform) +
         "\nname=" + name + "\nversion=" + version + "\nbuild=" + std::to_string(build) + "\n--\n" +
         body;
}

std::string ToyIncrement(uint32_t from, uint32_t to, const std::string& body) {
  return "TOYINCREMENT\nfrom=" + std::to_string(from) + "\nto=" + std::to_string(to) + "\n--\n" +
         body;
}

std::string ToyPico(uint32_t id, uint32_t number, const std::string& body) {
  return "TOYPICO\nid=" + std::to_string(id) + "\nnumber=" + std::to_string(number) + "\n--\n" + body;
}

void FakeHost::Attach(UPDATER_PARAMS* params) {
  params->callback = &FakeHost::Callback;
  params->userData = this;
}

// The event is recorded and the abort check runs before any answer, so events this host does not
// handle still return 0 and are still logged.
int32_t FakeHost::Callback(uint32_t event, void* data, void* userData) {
  auto* host = static_cast<FakeHost*>(userData);
  host->events.push_back(event);
  if (host->abortFlag != nullptr && host->abortOnEvent != 0 && event == host->abortOnEvent) {
    host->abortFlag->store(1);
  }
  switch (event) {
    case UPD_EVENT_OPERATION:
      host->operations.push_back(*static_cast<int32_t*>(data));
      return 0;
    case UPD_EVENT_UPDATE_GROUPS:
      // strncpy zero-pads the rest of the copied range when groups is shorter than 511 bytes.
      std::strncpy(static_cast<char*>(data), host->groups.c_str(), 511);
      return 0;
    case UPD_EVENT_CONFIRM_SIZE:
      host->confirms.push_back(*static_cast<ConfirmRecord*>(data));
      return host->confirmAnswer;
    case UPD_EVENT_MODULE_INTERFACE: {
      auto* request = static_cast<ModuleInterfaceRequest*>(data);
      // A null folder is recorded as an empty string, so folders keeps one entry for each event.
      host->folders.emplace_back(request->folder != nullptr ? request->folder : "");
      Fill(host, request->result, &host->acquiredForFolder);
      return 0;
    }
    case UPD_EVENT_MODULE_RELEASE:
      TakeBack(host, data, &host->releasedForFolder);
      return 0;
    case UPD_EVENT_DEFAULT_MODULE:
      // Unlike event 26, where the pair sits inside the request, this event's data is a pointer to
      // the pair pointer.
      Fill(host, data != nullptr ? *static_cast<ModuleInterfacePair**>(data) : nullptr,
           &host->acquiredDefault);
      return 0;
    case UPD_EVENT_DEFAULT_RELEASE:
      TakeBack(host, data, &host->releasedDefault);
      return 0;
    case UPD_EVENT_PROGRESS:
      host->progressTotals.push_back(static_cast<ProgressRecord*>(data)->total);
      return 0;
    case UPD_EVENT_PROGRESS_TEXT:
      host->progressSteps.push_back(static_cast<ProgressTextRecord*>(data)->done);
      return 0;
    case UPD_EVENT_MODULES_UPDATED:
      // The server text is read for at most UPD_TEXT bytes, so a missing terminator cannot run
      // past the record.
      host->modulesUpdated.emplace_back(static_cast<const char*>(data),
                                        strnlen(static_cast<const char*>(data), UPD_TEXT));
      return 0;
    default:
      return 0;
  }
}

}  // namespace test
