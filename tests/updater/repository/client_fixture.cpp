// The repository client's test bench: handle, served repository, host and request lists.
#include "tests/updater/repository/client_fixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tests/support/update_kit/kit_keys.h"
#include "tests/support/update_kit/update_tree.h"

namespace repotest {

// The user pointer must be the Host given as userData, as RepositoryClientBench does with &host.
// Every event is appended to events before it is handled. Progress and confirm records are copied
// out of data by value. UPD_EVENT_CONFIRM_SIZE returns confirmAnswer. UPD_EVENT_DEAL_ID and
// UPD_EVENT_OS_INFO return 1 and leave data untouched unless the matching answer flag is set;
// otherwise they fill data and return 0. Any other event returns 0.
int32_t Host::Callback(uint32_t event, void* data, void* user) {
  auto* self = static_cast<Host*>(user);
  self->events.push_back(event);
  switch (event) {
    case UPD_EVENT_PROGRESS:
      self->progress.push_back(*static_cast<ProgressRecord*>(data));
      return 0;
    case UPD_EVENT_CONFIRM_SIZE:
      self->confirms.push_back(*static_cast<ConfirmRecord*>(data));
      return self->confirmAnswer;
    case UPD_EVENT_DEAL_ID:
      if (!self->answerDealId) return 1;
      // snprintf writes at most 127 characters plus the terminating null, so a longer dealId
      // reaches the client cut short.
      std::snprintf(static_cast<char*>(data), 128, "%s", self->dealId.c_str());
      return 0;
    case UPD_EVENT_OS_INFO:
      if (!self->answerOsInfo) return 1;
      // The whole OsInfoRecord is copied byte for byte, so data must point at storage at least
      // that large.
      std::memcpy(data, &self->osInfo, sizeof self->osInfo);
      return 0;
    default:
      return 0;
  }
}

// Texts of 15 bytes or fewer are copied into inlineText with capacity 15; longer ones are copied
// into kept_, and heapText points at that copy, with capacity equal to the length. For example,
// "en-US" (5 bytes) stays inline, while "/var/lib/product/eula.txt" (25 bytes) goes to kept_ with
// capacity 25. push_back on a deque keeps earlier elements in place, so pointers handed out before
// stay valid, but only while this HostStrings lives.
ApiString HostStrings::Make(const std::string& text) {
  ApiString s{};
  s.length = text.size();
  if (text.size() <= 15) {
    std::memcpy(s.text.inlineText, text.data(), text.size());
    s.capacity = 15;
  } else {
    kept_.push_back(text);
    s.text.heapText = kept_.back().data();
    s.capacity = text.size();
  }
  return s;
}

// The ApiString is stored with memcpy because `at` is a byte offset inside a packed record, so the
// store does not depend on that member's alignment.
void HostStrings::Put(void* at, const std::string& text) {
  const ApiString s = Make(text);
  std::memcpy(at, &s, sizeof s);
}

// Both EULA texts start as empty inline strings, so Select passes empty values when SetEula is
// never called.
HostRequest::HostRequest() {
  eulaAppId = strings.Make("");
  eulaTag = strings.Make("");
}

// The record is zeroed, stamped with its own size, and each string is written at its member's
// offset. The install path is always "/opt/product". The heap texts live in this request's
// strings, so the request must outlive every use of products.
void HostRequest::AddProduct(const std::string& appId, int32_t format, const std::string& version) {
  APP_COMPONENT entry{};
  entry.size = sizeof entry;
  auto* bytes = reinterpret_cast<uint8_t*>(&entry);
  strings.Put(bytes + offsetof(APP_COMPONENT, id), appId);
  entry.format = static_cast<uint32_t>(format);
  strings.Put(bytes + offsetof(APP_COMPONENT, version), version);
  strings.Put(bytes + offsetof(APP_COMPONENT, path), "/opt/product");
  products.push_back(entry);
}

// The two hashes go into the reserved area: the collection hash in its first ApiString and the
// document hash in the next one.
void HostRequest::AddAccepted(const std::string& collectionHash, const std::string& documentHash,
                              const std::string& tag, const std::string& version) {
  APP_EULA_STATE entry{};
  entry.size = sizeof entry;
  auto* bytes = reinterpret_cast<uint8_t*>(&entry);
  strings.Put(bytes + offsetof(APP_EULA_STATE, reserved), collectionHash);
  strings.Put(bytes + offsetof(APP_EULA_STATE, reserved) + sizeof(ApiString), documentHash);
  strings.Put(bytes + offsetof(APP_EULA_STATE, tag), tag);
  strings.Put(bytes + offsetof(APP_EULA_STATE, version), version);
  accepted.push_back(entry);
}

// Every slot gets documentFormat 136 and the same target path; only the tag, version and language
// vary.
void HostRequest::AddSlot(const std::string& tag, const std::string& version,
                          const std::string& language) {
  APP_EULA_TARGET entry{};
  entry.size = sizeof entry;
  entry.documentFormat = 136;
  auto* bytes = reinterpret_cast<uint8_t*>(&entry);
  strings.Put(bytes + offsetof(APP_EULA_TARGET, targetPath), "/var/lib/product/eula.txt");
  strings.Put(bytes + offsetof(APP_EULA_TARGET, tag), tag);
  strings.Put(bytes + offsetof(APP_EULA_TARGET, version), version);
  strings.Put(bytes + offsetof(APP_EULA_TARGET, language), language);
  slots.push_back(entry);
}

// The earlier values are overwritten; any long texts they used stay in kept_.
void HostRequest::SetEula(const std::string& appId, const std::string& tag) {
  eulaAppId = strings.Make(appId);
  eulaTag = strings.Make(tag);
}

// Each record gives its display_name, or, when that is empty, its path after the first '/'. For
// example, a Collection record with path "eula/c1" gives "c1". When the path has no '/', find
// returns npos, npos + 1 wraps to 0, and the whole path is taken.
std::vector<std::string> Ids(const std::vector<ApplicationInfo>& records) {
  std::vector<std::string> ids;
  for (const ApplicationInfo& r : records) {
    ids.push_back(r.display_name.empty() ? r.path.substr(r.path.find('/') + 1) : r.display_name);
  }
  return ids;
}

// For {"t", "l"} this yields {"var": "os.type", "cases": [{"file": [{"reference": "t"},
// {"reference": "l"}]}]}. An empty list gives an empty file array, so nothing is offered.
std::string OfferAll(const std::vector<std::string>& references) {
  std::string files;
  for (const std::string& r : references) {
    if (!files.empty()) files += ", ";
    files += R"({"reference": ")" + r + R"("})";
  }
  return R"({"var": "os.type", "cases": [{"file": [)" + files + "]}]}";
}

// The reference serves as the JSON key and the display name, and it forms the path
// "<reference>.bin" and the hash "h-<reference>". `more` is appended straight after version_id
// with no separator.
std::string App(const std::string& reference, int32_t format, int64_t versionId,
                const std::string& more) {
  return "\"" + reference + R"(": {"application": {"id": ")" + std::string(kDocumentAppId) +
         R"(", "display_name": ")" + reference + R"(", "path": ")" + reference +
         R"(.bin", "hash": "h-)" + reference +
         R"(", "format": )" + std::to_string(format) + R"(, "version_id": )" +
         std::to_string(versionId) + more + "}}";
}

// Tags are inserted as raw JSON, so the caller passes an array text such as ["lic"]. The path is
// always "eula/<reference>", the hash "c-<reference>" and version_id 1.
std::string Collection(const std::string& reference, const std::string& version,
                       const std::string& tags, const std::string& more) {
  return "\"" + reference + R"(": {"collection": {"id": ")" + std::string(kDocumentAppId) +
         R"(", "path": "eula/)" +
         reference + R"(", "hash": "c-)" + reference + R"(", "format": 322, "version": ")" +
         version + R"(", "version_id": 1, "tags": )" + tags + more + "}}";
}

// Each resource and the extra text become further top-level members after "root", joined with ",
// ". An empty extra adds nothing, so Document(OfferAll({}), {}) is just the manifest and an empty
// tree.
std::string Document(const std::string& topSwitch, const std::vector<std::string>& resources,
                     const std::string& extra) {
  std::string text = R"({"manifest": {"version": 3}, "root": {"decision_tree": {"revision": 1, "switch": )" +
                     topSwitch + "}}";
  for (const std::string& r : resources) text += ", " + r;
  if (!extra.empty()) text += ", " + extra;
  return text + "}";
}

// The control file is created empty before the server starts, so it begins with no faults. Every
// request is logged to served.log.
ServedRepositoryBench::ServedRepositoryBench() {
  test::FolderOptions options;
  options.controlFile = site / "control.txt";
  options.logFile = site / "served.log";
  test::WriteFile(options.controlFile, "");
  peer.SetDefault(test::ServeFolder(site.path(), options));
}

// Every text field is written with snprintf bounded by its array size, so overlong values are cut
// short and stay null-terminated.
void ServedRepositoryBench::FillParams(UPDATER_PARAMS& params, decltype(UPDATER_PARAMS::callback) callback,
                                       void* userData) const {
  params.size = sizeof params;
  params.callback = callback;
  params.userData = userData;
  std::snprintf(params.server, sizeof params.server, "%s", BaseUrl().c_str());
  std::snprintf(params.language, sizeof params.language, "en-US");
  std::snprintf(params.applicationId, sizeof params.applicationId, "com.vorn.product");
  std::snprintf(params.baseVersion, sizeof params.baseVersion, "2.0.0.0");
  params.appCode = 77;
}

// Events reach `host` because FillParams wires Host::Callback with &host. The handle keeps raw
// pointers to params and manager, which are members and so live as long as the bench. The sleeper
// is replaced by one that returns at once, so any wait it is asked for takes no time.
RepositoryClientBench::RepositoryClientBench() {
  FillParams(params, Host::Callback, &host);
  std::snprintf(handle.appVersion, sizeof handle.appVersion, "2.0.0.0");
  handle.params = &params;
  handle.downloadManager = &manager;
  std::snprintf(handle.updFilesFolder(), kUpdaterPathSize, "%s/updfiles/", work.path().c_str());
  mkdir(handle.updFilesFolder(), 0700);
  manager.Initialize((work / "cache").c_str());
  manager.TcpProtocol()->SetSleeper([](int32_t) {});
}

// The peer is stopped before the download manager is uninitialized.
RepositoryClientBench::~RepositoryClientBench() {
  peer.Stop();
  manager.Uninitialize();
}

std::string ServedRepositoryBench::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(peer.port()) + "/repository/v1/";
}

// The loop searches again from the start after each replacement, until no quoted kDocumentAppId is
// left. The text is then signed with the shared kit keys and written at the document's metadata3
// path below repository/v1/.
void ServedRepositoryBench::PutMetadata(const std::string& appId, const std::string& json,
                                        const kit::SignOptions& options) {
  // Records made by App() and Collection() carry the identifier of the
  // document they are put in, as a repository's records do.
  std::string text = json;
  const std::string mark = std::string("\"") + kDocumentAppId + "\"";
  for (size_t at; (at = text.find(mark)) != std::string::npos;) {
    text.replace(at, mark.size(), "\"" + appId + "\"");
  }
  test::WriteFileMakingFolders(site / ("repository/v1/" + kit::Metadata3Path(appId)),
                               kit::SignedMetadata3(kit::KitKeys::Shared(), text, false, options));
}

void ServedRepositoryBench::PutFile(const std::string& relative, const std::string& bytes) {
  test::WriteFileMakingFolders(site / ("repository/v1/" + relative), bytes);
}

void ServedRepositoryBench::FailPath(const std::string& relative, int status) {
  FaultPath(relative, std::to_string(status));
}

// Faults accumulate: every call appends a line and rewrites the whole control file. For example,
// FailPath("com/vorn/lib/lib.bin", 404) adds "/repository/v1/com/vorn/lib/lib.bin 404".
void ServedRepositoryBench::FaultPath(const std::string& relative, const std::string& fault) {
  controlLines += "/repository/v1/" + relative + " " + fault + "\n";
  test::WriteFile(site / "control.txt", controlLines);
}

void ServedRepositoryBench::ClearFaults() {
  controlLines.clear();
  test::WriteFile(site / "control.txt", controlLines);
}

// The log is read fresh on every call, so the result holds every request served since the bench
// started.
std::vector<std::string> ServedRepositoryBench::Served() {
  std::vector<std::string> lines;
  std::istringstream in(test::ReadFile(site / "served.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The formats are kept in formatStorage so the view handed to the client stays valid. The next
// call replaces that storage, and an earlier client's view then no longer refers to live data. An
// empty list is passed as nullptr with size 0.
std::unique_ptr<CRepositoryClient> RepositoryClientBench::MakeClient(std::vector<uint32_t> formats) {
  formatStorage = std::move(formats);
  const ApiArrayView view{formatStorage.empty() ? nullptr : formatStorage.data(), formatStorage.size()};
  return std::make_unique<CRepositoryClient>(&handle, false, view);
}

// The ApiVectors point into the request's own vectors, so the request must not change during the
// call. The client's return code is passed back unchanged.
int RepositoryClientBench::Select(CRepositoryClient& client, HostRequest& request, Selection& out) {
  return client.SelectApplicationPackages(request.Products(), request.Accepted(), request.eulaAppId,
                                          request.eulaTag, request.Slots(), out.candidates,
                                          out.productUpdates, out.eula, out.all, out.policies);
}

}  // namespace repotest
