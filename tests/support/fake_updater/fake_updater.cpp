// Test-only stand-in for updater.so: records what the host hands it and plays scripted events.
//
// Scripted through the environment:
//   FAKE_UPDATER_RECORD    file that every call appends its observations to (one "key=value" a line)
//   FAKE_UPDATER_RESULT    result of UpdPerformMirror (decimal or 0x-hex; default 0)
//   FAKE_UPDATER_RESULT_FOR "<text>=<code>": the result of the runs whose selected
//                          server contains <text> (the others keep the one above)
//   FAKE_UPDATER_INIT_NULL when set, UpdInitialize2 returns null
//   FAKE_UPDATER_SETTINGS  "file" (default): create the settings file the record names;
//                          "dir": create a non-empty folder of that name; "none": create nothing
//   FAKE_UPDATER_EVENTS    events sent during UpdPerformMirror, ';'-separated, each
//                          <p|m><event>[:<argument>]: p = parameter record's callback,
//                          m = mirror record's callback. Argument "null" sends a null data
//                          pointer; for events 0, 6 and 7 it is the code; for event 3 the
//                          text (\xHH escapes allowed); for events 1 and 10 the value at 8.
//                          Other events get a zero-filled record (events 15 and 4) or a
//                          buffer filled with 0xAB. Each call appends
//                          "event.<p|m><n>=answer <a> untouched <0|1>" and, for event 4,
//                          "digest=<hex>", for event 15 "useragent=<text>".
#include "updater/interface/updater_api.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kHandleMagic = 0x46414b45;  // "FAKE"

struct FakeHandle {
  uint32_t magic;
  std::string workFolder;
};

void Record(const std::string& line) {
  const char* path = std::getenv("FAKE_UPDATER_RECORD");
  if (path == nullptr) return;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// Bounded view of a record's text field, so a missing terminator shows as such.
std::string Text(const char* field, size_t size) {
  size_t n = strnlen(field, size);
  std::string s(field, n);
  if (n == size) s += "<unterminated>";
  return s;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

long ParseNumber(const std::string& s) { return std::strtol(s.c_str(), nullptr, 0); }

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The host must leave every byte it does not own at zero.
template <typename T>
bool OthersZero(T copy, void (*clear)(T&)) {
  clear(copy);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&copy);
  for (size_t i = 0; i < sizeof(T); ++i)
    if (p[i] != 0) return false;
  return true;
}

void ClearParamsFields(UPDATER_PARAMS& r) {
  r.size = 0;
  std::memset(r.server, 0, sizeof r.server);
  std::memset(r.failSafeServer, 0, sizeof r.failSafeServer);
  r.useProxy = 0;
  std::memset(r.proxyHost, 0, sizeof r.proxyHost);
  r.proxyPort = 0;
  std::memset(r.proxyUserName, 0, sizeof r.proxyUserName);
  std::memset(r.proxyPassword, 0, sizeof r.proxyPassword);
  r.mirror = nullptr;
  r.callback = nullptr;
  r.userData = nullptr;
  std::memset(r.settingsPath, 0, sizeof r.settingsPath);
  r.languageId = 0;
  r.channel = 0;
}

void ClearMirrorFields(UPDATER_MIRROR_PARAMS& r) {
  r.enabled = 0;
  r.callback = nullptr;
  r.userData = nullptr;
  std::memset(r.mirrorFolder, 0, sizeof r.mirrorFolder);
  r.options = 0;
  r.reservedValue = 0;
  std::memset(r.mirrorServer, 0, sizeof r.mirrorServer);
  r.levelUpdatesOnly = 0;
  r.fileFormat = 0;
}

void RecordParams(const UPDATER_PARAMS& p) {
  Record("params.size=" + std::to_string(p.size));
  Record("params.server=" + Text(p.server, sizeof p.server));
  Record("params.failSafeServer=" + Text(p.failSafeServer, sizeof p.failSafeServer));
  Record("params.userName=" + Text(p.userName, sizeof p.userName));
  Record("params.password=" + Text(p.password, sizeof p.password));
  Record("params.useProxy=" + std::to_string(p.useProxy));
  Record("params.proxyHost=" + Text(p.proxyHost, sizeof p.proxyHost));
  Record("params.proxyPort=" + std::to_string(p.proxyPort));
  Record("params.proxyUserName=" + Text(p.proxyUserName, sizeof p.proxyUserName));
  Record("params.proxyPassword=" + Text(p.proxyPassword, sizeof p.proxyPassword));
  Record("params.confirmDownloadSize=" + std::to_string(p.confirmDownloadSize));
  Record("params.settingsPath=" + Text(p.settingsPath, sizeof p.settingsPath));
  Record("params.languageId=" + std::to_string(p.languageId));
  Record("params.channel=" + std::to_string(p.channel));
  Record(std::string("params.callback=") + (p.callback ? "set" : "null"));
  Record("params.othersZero=" + std::to_string(OthersZero<UPDATER_PARAMS>(p, ClearParamsFields)));
  if (p.mirror == nullptr) {
    Record("params.mirror=null");
    return;
  }
  const UPDATER_MIRROR_PARAMS& m = *p.mirror;
  Record("mirror.enabled=" + std::to_string(m.enabled));
  Record(std::string("mirror.callback=") +
         (m.callback == nullptr ? "null" : m.callback == p.callback ? "same" : "other"));
  Record(std::string("mirror.userData=") + (m.userData == p.userData ? "same" : "other"));
  Record("mirror.mirrorFolder=" + Text(m.mirrorFolder, sizeof m.mirrorFolder));
  Record("mirror.options=" + std::to_string(m.options));
  Record("mirror.networkUserName=" + Text(m.networkUserName, sizeof m.networkUserName));
  Record("mirror.networkPassword=" + Text(m.networkPassword, sizeof m.networkPassword));
  Record("mirror.reservedValue=" + std::to_string(m.reservedValue));
  Record("mirror.mirrorServer=" + Text(m.mirrorServer, sizeof m.mirrorServer));
  Record("mirror.levelUpdatesOnly=" + std::to_string(m.levelUpdatesOnly));
  Record("mirror.fileFormat=" + std::to_string(m.fileFormat));
  Record("mirror.othersZero=" +
         std::to_string(OthersZero<UPDATER_MIRROR_PARAMS>(m, ClearMirrorFields)));
}

// Leaves a settings file behind as the real library does, so the host's clean-up shows.
void WriteSettings(const UPDATER_PARAMS& p) {
  const char* mode = std::getenv("FAKE_UPDATER_SETTINGS");
  std::string how = mode ? mode : "file";
  std::string url = Text(p.settingsPath, sizeof p.settingsPath);
  if (how == "none" || url.rfind("file://", 0) != 0) return;
  std::string path = url.substr(7);
  if (how == "dir") {
    mkdir(path.c_str(), 0755);
    std::string inner = path + "/keep";
    if (FILE* f = std::fopen(inner.c_str(), "w")) std::fclose(f);
    return;
  }
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs("[Settings]\n", f);
    std::fclose(f);
  }
}

void SendEvent(const UPDATER_PARAMS& p, const std::string& item) {
  if (item.size() < 2) return;
  const char target = item[0];
  std::string rest = item.substr(1);
  std::string arg;
  bool hasArg = false;
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    arg = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
    hasArg = true;
  }
  const uint32_t event = static_cast<uint32_t>(ParseNumber(rest));
  UpdaterCallback cb = p.callback;
  void* user = p.userData;
  if (target == 'm' && p.mirror != nullptr) {
    cb = p.mirror->callback;
    user = p.mirror->userData;
  }
  const std::string key = "event." + std::string(1, target) + std::to_string(event);
  if (cb == nullptr) {
    Record(key + "=no callback");
    return;
  }

  if (hasArg && arg == "null") {
    int32_t answer = cb(event, nullptr, user);
    Record(key + "=answer " + std::to_string(answer) + " untouched 1");
    return;
  }

  // A buffer large enough for every record; the part the event owns is prepared below.
  std::vector<unsigned char> buf(8192, 0xAB);
  size_t used = buf.size();
  switch (event) {
    case 0:
    case 6:
    case 7: {
      int32_t code = static_cast<int32_t>(ParseNumber(arg));
      std::memcpy(buf.data(), &code, sizeof code);
      used = sizeof code;
      break;
    }
    case 1:
    case 10: {
      std::memset(buf.data(), 0, sizeof(MirrorComponentRecord));
      uint32_t value = static_cast<uint32_t>(ParseNumber(arg));
      std::memcpy(buf.data() + 8, &value, sizeof value);
      used = sizeof(MirrorComponentRecord);
      break;
    }
    case 2: {
      ProgressRecord r{};
      r.unit = 1;
      r.total = static_cast<uint64_t>(ParseNumber(arg));
      std::memcpy(buf.data(), &r, sizeof r);
      used = sizeof r;
      break;
    }
    case 3: {
      ProgressTextRecord r{};
      r.unit = 1;
      std::string text = Unescape(arg);
      std::strncpy(r.text, text.c_str(), sizeof r.text - 1);
      std::memcpy(buf.data(), &r, sizeof r);
      used = sizeof r;
      break;
    }
    case 4:
      std::memset(buf.data(), 0, UPD_UPDATE_HASH_SIZE);
      used = UPD_UPDATE_HASH_SIZE;
      break;
    case 15: {
      UserAgentRecord r{};
      r.mirrorMode = 1;
      std::memcpy(buf.data(), &r, sizeof r);
      used = sizeof r;
      break;
    }
    case 20: {
      ConfirmRecord r{};
      r.totalBytes = static_cast<uint32_t>(ParseNumber(arg));
      std::memcpy(buf.data(), &r, sizeof r);
      used = sizeof r;
      break;
    }
    default:
      break;
  }
  const std::vector<unsigned char> before = buf;
  int32_t answer = cb(event, buf.data(), user);
  bool untouched = buf == before;
  Record(key + "=answer " + std::to_string(answer) + " untouched " + (untouched ? "1" : "0"));
  if (event == 4) Record("digest=" + Hex(buf.data(), UPD_UPDATE_HASH_SIZE));
  if (event == 15) Record("useragent=" + Text(reinterpret_cast<const char*>(buf.data()), 512));
  // Nothing past the event's own record may be written.
  if (!std::equal(buf.begin() + static_cast<long>(used), buf.end(),
                  before.begin() + static_cast<long>(used)))
    Record(key + ".overrun=1");
}

}  // namespace

extern "C" {

UPD_EXPORT struct CUpdaterContext* UpdInitialize2(const char* workFolder, const char* modulesFolder,
                                                  const char* appVersion, const char* reserved,
                                                  int32_t reservedValue) {
  Record(std::string("init.workFolder=") + (workFolder ? workFolder : "(null)"));
  Record(std::string("init.modulesFolder=") + (modulesFolder ? modulesFolder : "(null)"));
  Record(std::string("init.appVersion=") + (appVersion ? appVersion : "(null)"));
  Record(std::string("init.reserved=") + (reserved ? reserved : "(null)"));
  Record("init.reservedValue=" + std::to_string(reservedValue));
  if (std::getenv("FAKE_UPDATER_INIT_NULL") != nullptr) return nullptr;
  if (workFolder == nullptr || *workFolder == 0 || modulesFolder == nullptr || *modulesFolder == 0)
    return nullptr;
  auto* h = new FakeHandle{kHandleMagic, workFolder};
  return reinterpret_cast<CUpdaterContext*>(h);
}

UPD_EXPORT void UpdUninitialize(struct CUpdaterContext* handle) {
  if (handle == nullptr) {
    Record("uninit=null");
    return;
  }
  auto* h = reinterpret_cast<FakeHandle*>(handle);
  Record(std::string("uninit=") + (h->magic == kHandleMagic ? "ok" : "bad handle"));
  h->magic = 0;
  delete h;
}

#ifndef FAKE_UPDATER_NO_MIRROR
UPD_EXPORT int32_t UpdPerformMirror(struct CUpdaterContext* handle, UPDATER_PARAMS* params) {
#else
// Built, but not exported: this library lacks UpdPerformMirror.
int32_t FakePerformMirrorNotExported(struct CUpdaterContext* handle, UPDATER_PARAMS* params) {
#endif
  Record("mirror.call=1");
  if (handle == nullptr) return UPD_ERR_NOT_INITIALIZED;
  if (reinterpret_cast<FakeHandle*>(handle)->magic != kHandleMagic) Record("mirror.handle=bad");
  if (params == nullptr) return UPD_ERR_NO_PARAMS;
  RecordParams(*params);
  WriteSettings(*params);
  if (const char* events = std::getenv("FAKE_UPDATER_EVENTS")) {
    std::string all = events;
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find(';', start);
      if (end == std::string::npos) end = all.size();
      SendEvent(*params, all.substr(start, end - start));
      start = end + 1;
    }
  }
  if (const char* only = std::getenv("FAKE_UPDATER_RESULT_FOR")) {
    const std::string rule = only;
    const size_t equals = rule.rfind('=');
    if (equals != std::string::npos &&
        Text(params->failSafeServer, sizeof params->failSafeServer).find(rule.substr(0, equals)) !=
            std::string::npos)
      return static_cast<int32_t>(ParseNumber(rule.substr(equals + 1)));
  }
  const char* result = std::getenv("FAKE_UPDATER_RESULT");
  return result ? static_cast<int32_t>(ParseNumber(result)) : 0;
}

UPD_EXPORT int32_t UpdPerformUpdate(struct CUpdaterContext*, UPDATER_PARAMS*, uint32_t*) {
  Record("update.call=1");
  return UPD_ERR_NOT_IMPLEMENTED;
}

UPD_EXPORT int32_t UpdPerformFullMirror(UPDATER_PARAMS*) {
  Record("fullmirror.call=1");
  return UPD_ERR_NOT_IMPLEMENTED;
}

#ifndef FAKE_UPDATER_NO_SWITCH
UPD_EXPORT int32_t UpdSwitchUpdateGroup(struct CUpdaterContext*, UPDATER_PARAMS*, const char*,
                                        int32_t) {
  Record("switch.call=1");
  return UPD_ERR_NOT_IMPLEMENTED;
}
#endif

}  // extern "C"
