// The application-update workers' test bench: handle, served repository, host, request and result records.
#include "tests/updater/repository/app_update_bench.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

#include "tests/support/package_source/download_package_source.h"
#include "tests/support/update_kit/kit_keys.h"
#include "tests/support/update_kit/update_tree.h"
#include "updater/engine/support/api_strings.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"
#include "updater/repository/app_request_entries.h"
#include "updater/repository/app_update_records.h"
#include "updater/repository/pcu_manager.h"

namespace apptest {

// Both counters are process-wide and shared by every result record that uses the counting table.
// The bench constructor calls Reset(), so each test starts with zero allocations and no refusal,
// and a test may call Reset again to arm a refusal.
int CountingAllocator::allocations = 0;
int CountingAllocator::refuse = 0;

namespace {

// The count goes up before the refusal test, so allocations are numbered from 1. With refuse set
// to 2, the first request is served, the second returns null and the third is served again, so
// counting goes on past a refusal. A refuse of 0 never matches because the count is already at
// least 1 here.
void* CountingAllocate(size_t bytes) {
  ++CountingAllocator::allocations;
  if (CountingAllocator::allocations == CountingAllocator::refuse) return nullptr;
  return std::malloc(bytes);
}

// Pairs with the std::malloc in CountingAllocate; ReleaseVector also frees vector storage with
// std::free for the same reason.
void CountingFree(void* block) { std::free(block); }

// The first slot is left null; Table() hands out this table's address so that result vectors grown
// through it are counted and can be refused.
ApiAllocator gCountingTable = {nullptr, CountingAllocate, CountingFree};

// Views a std::vector as an ApiVector whose count and capacity both equal its size, with a null
// allocator slot; an empty vector gives a null items pointer. The view borrows the vector's
// storage, so it is valid only while the vector stays alive and unmodified.
template <typename T>
ApiVector List(std::vector<T>& entries) {
  return ApiVector{entries.empty() ? nullptr : entries.data(), entries.size(), entries.size(),
                   nullptr};
}

// Writes through memcpy at a byte offset, so the write depends neither on the declared type nor on
// the alignment of the field at that offset.
template <typename Record, typename T>
void Put(Record& record, size_t offset, const T& value) {
  std::memcpy(reinterpret_cast<uint8_t*>(&record) + offset, &value, sizeof(T));
}

template <typename T>
T Get(const void* record, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(T));
  return value;
}

// Makes an empty string of the library's default table at an address that may not be aligned for
// ApiString, working through WithAlignedCopy.
void InitEmpty(void* at) {
  WithAlignedCopy<ApiString>(at, [](ApiString* s) { ApiStringInitEmpty(s, ApiDefaultAllocator()); });
}

void Release(void* at) {
  WithAlignedCopy<ApiString>(at, [](ApiString* s) { ApiStringRelease(s); });
}

// One list drives both InitSupport and ReleaseSupport, so the four date strings that are
// initialized are exactly the ones released.
constexpr size_t kSupportDates[] = {
    offsetof(SUPPORT_STATUS, fullSupportStartDate), offsetof(SUPPORT_STATUS, limitedSupportStartDate),
    offsetof(SUPPORT_STATUS, extendedSupportStartDate), offsetof(SUPPORT_STATUS, endOfSupportDate)};

// The seven text strings of APP_UPDATE_RESULT; the PerformResult constructor and destructor walk
// this same list, keeping init and release paired.
constexpr size_t kResultTexts[] = {
    offsetof(APP_UPDATE_RESULT, eulaUrl),     offsetof(APP_UPDATE_RESULT, eulaHash),
    offsetof(APP_UPDATE_RESULT, eulaDocumentHash), offsetof(APP_UPDATE_RESULT, changelogUrl),
    offsetof(APP_UPDATE_RESULT, eulaTag),     offsetof(APP_UPDATE_RESULT, eulaVersion),
    offsetof(APP_UPDATE_RESULT, eulaEffectiveDate)};

void InitSupport(uint8_t* support) {
  for (size_t offset : kSupportDates) InitEmpty(support + offset);
}

void ReleaseSupport(uint8_t* support) {
  for (size_t offset : kSupportDates) Release(support + offset);
}

// Reads the vector header at `at`. When `items` is set, it destroys each of the count entries as
// an APP_UPDATE_ITEM, then frees the storage with std::free to match the counting table's malloc.
// A null items pointer (never grown) is passed to std::free unchanged.
void ReleaseVector(void* at, bool items) {
  ApiVector v = Get<ApiVector>(at, 0);
  if (items) {
    auto* entries = static_cast<APP_UPDATE_ITEM*>(v.items);
    for (uint64_t i = 0; i < v.count; ++i) DestroyUpdateItem(entries + i);
  }
  std::free(v.items);
}

}  // namespace

ApiAllocator* CountingAllocator::Table() { return &gCountingTable; }

// Zeroes the count and arms the refusal index; Reset(0) turns refusal off.
void CountingAllocator::Reset(int refuseAt) {
  allocations = 0;
  refuse = refuseAt;
}

// `user` is the AppHost registered through FillParams. Every event number is logged in arrival
// order before it is handled. The return value is the host's answer: 1 grants size consent and
// declines deal id and OS info, installAnswer is the answer to an install, and any other event
// gets 0.
int32_t AppHost::Callback(uint32_t event, void* data, void* user) {
  auto* self = static_cast<AppHost*>(user);
  self->events.push_back(event);
  switch (event) {
    case UPD_EVENT_PROGRESS:
      // Copied by value so the record can still be checked after the call has returned.
      self->progress.push_back(*static_cast<ProgressRecord*>(data));
      return 0;
    case UPD_EVENT_CONFIRM_SIZE:
      self->confirms.push_back(*static_cast<ConfirmRecord*>(data));
      return 1;
    case UPD_EVENT_DEAL_ID:
    case UPD_EVENT_OS_INFO:
      return 1;  // not supplied
    case UPD_EVENT_INSTALL_PACKAGE: {
      Handover seen;
      // `data` points to a C string pointer. A null path is recorded as an empty path, and the
      // file is read at once, while it still exists.
      const char* path = *static_cast<const char* const*>(data);
      seen.path = path != nullptr ? path : "";
      seen.content = test::ReadFile(seen.path);
      self->handovers.push_back(seen);
      return self->installAnswer;
    }
    default:
      return 0;
  }
}

// Builds one JSON member. The hash is the SHA-1 hex of `bytes` and the size is its length, so the
// served file must hold exactly `bytes`; for example, "agent 2.1" gives "size": 9. The date is
// fixed at 1700000100, and `more` is spliced in before the closing braces.
std::string Package(const std::string& ref, const std::string& id, int32_t format,
                    int64_t versionId, const std::string& version, const std::string& path,
                    const std::string& bytes, const std::string& more) {
  return "\"" + ref + R"(": {"application": {"id": ")" + id + R"(", "path": ")" + path +
         R"(", "hash": ")" + test::Sha1Hex(bytes) + R"(", "size": )" +
         std::to_string(bytes.size()) + R"(, "format": )" + std::to_string(format) +
         R"(, "version_id": )" + std::to_string(versionId) + R"(, "version": ")" + version +
         R"(", "date": 1700000100)" + more + "}}";
}

// The folder is "eula/<ref>" and the hash is "hash-<ref>"; for example, ref "lic-2" serves its
// manifest under .../eula/lic-2/ and reports the hash "hash-lic-2".
std::string LicenceCollection(const std::string& ref, const std::string& id,
                              const std::string& version, int64_t versionId,
                              const std::string& tags) {
  return "\"" + ref + R"(": {"collection": {"id": ")" + id + R"(", "path": "eula/)" + ref +
         R"(", "hash": "hash-)" + ref + R"(", "format": 322, "version": ")" + version +
         R"(", "version_id": )" + std::to_string(versionId) + R"(, "tags": )" + tags + "}}";
}

std::string LicenceManifest(int32_t format, const std::string& path, const std::string& hash,
                            const std::string& date) {
  return R"([{"document": {"type": 15, "format": )" + std::to_string(format) +
         R"(, "language": ["en-US"], "path": ")" + path + R"(", "hash": ")" + hash +
         R"(", "effective_date": ")" + date + R"("}}])";
}

// The strings live in strings_ for the builder's lifetime, but the entry is copied into
// components_. A later Add may reallocate that vector and invalidate views taken by an earlier
// Check or Perform.
void RequestBuilder::AddComponent(const ComponentSpec& spec) {
  APP_COMPONENT entry{};
  entry.size = sizeof entry;
  entry.appCode = spec.appCode;
  entry.format = spec.format;
  auto* bytes = reinterpret_cast<uint8_t*>(&entry);
  strings_.Put(bytes + offsetof(APP_COMPONENT, id), spec.id);
  strings_.Put(bytes + offsetof(APP_COMPONENT, version), spec.version);
  strings_.Put(bytes + offsetof(APP_COMPONENT, path), spec.path);
  components_.push_back(entry);
}

// The reserved area gets two empty strings, one at its start and one an ApiString further on, so
// those slots hold empty strings rather than zero bytes.
void RequestBuilder::AddAgreed(const std::string& tag, const std::string& version) {
  APP_EULA_STATE entry{};
  entry.size = sizeof entry;
  auto* bytes = reinterpret_cast<uint8_t*>(&entry);
  strings_.Put(bytes + offsetof(APP_EULA_STATE, reserved), "");
  strings_.Put(bytes + offsetof(APP_EULA_STATE, reserved) + sizeof(ApiString), "");
  strings_.Put(bytes + offsetof(APP_EULA_STATE, tag), tag);
  strings_.Put(bytes + offsetof(APP_EULA_STATE, version), version);
  agreed_.push_back(entry);
}

void RequestBuilder::AddTarget(const TargetSpec& spec) {
  APP_EULA_TARGET entry{};
  entry.size = sizeof entry;
  entry.documentFormat = spec.documentFormat;
  auto* bytes = reinterpret_cast<uint8_t*>(&entry);
  strings_.Put(bytes + offsetof(APP_EULA_TARGET, targetPath), spec.path);
  strings_.Put(bytes + offsetof(APP_EULA_TARGET, tag), spec.tag);
  strings_.Put(bytes + offsetof(APP_EULA_TARGET, version), spec.version);
  strings_.Put(bytes + offsetof(APP_EULA_TARGET, language), spec.language);
  targets_.push_back(entry);
}

// Lists and strings are borrowed views of this builder, so it must outlive the call that uses the
// record. acceptedFormats is always an empty view, and listAll is narrowed to 0 or 1.
APP_UPDATE_REQUEST RequestBuilder::Check(CUpdaterContext* handle, UPDATER_PARAMS* params) {
  APP_UPDATE_REQUEST r{};
  r.handle = handle;
  r.params = params;
  r.listAll = listAll ? 1 : 0;
  Put(r, offsetof(APP_UPDATE_REQUEST, components), List(components_));
  Put(r, offsetof(APP_UPDATE_REQUEST, agreedEulas), List(agreed_));
  Put(r, offsetof(APP_UPDATE_REQUEST, productId), strings_.Make(productId));
  Put(r, offsetof(APP_UPDATE_REQUEST, eulaTag), strings_.Make(eulaTag));
  Put(r, offsetof(APP_UPDATE_REQUEST, eulaTargets), List(targets_));
  Put(r, offsetof(APP_UPDATE_REQUEST, acceptedFormats), ApiArrayView{nullptr, 0});
  return r;
}

// Built the same way as Check, with the perform-only fields added: the requested version and
// severity, the two skip flags and EULA acceptance.
APP_UPDATE_REQUEST3 RequestBuilder::Perform(CUpdaterContext* handle, UPDATER_PARAMS* params) {
  APP_UPDATE_REQUEST3 r{};
  r.handle = handle;
  r.params = params;
  Put(r, offsetof(APP_UPDATE_REQUEST3, components), List(components_));
  Put(r, offsetof(APP_UPDATE_REQUEST3, agreedEulas), List(agreed_));
  Put(r, offsetof(APP_UPDATE_REQUEST3, requestedVersion), strings_.Make(requestedVersion));
  r.requestedSeverity = requestedSeverity;
  r.skipApplication1 = skipApplication1;
  r.skipApplication2 = skipApplication2;
  r.eulaAccepted = eulaAccepted;
  Put(r, offsetof(APP_UPDATE_REQUEST3, productId), strings_.Make(productId));
  Put(r, offsetof(APP_UPDATE_REQUEST3, eulaTag), strings_.Make(eulaTag));
  Put(r, offsetof(APP_UPDATE_REQUEST3, eulaTargets), List(targets_));
  Put(r, offsetof(APP_UPDATE_REQUEST3, acceptedFormats), ApiArrayView{nullptr, 0});
  return r;
}

// Zeroed first so that every field not set below reads as 0. The items vector starts empty on the
// counting table, so any growth made while filling it can be counted or refused. The support dates
// start as empty strings.
CheckResult::CheckResult() {
  std::memset(static_cast<void*>(&info), 0, sizeof info);
  info.size = sizeof info;
  Put(info, offsetof(APP_UPDATE_INFO, items), ApiVector{nullptr, 0, 0, CountingAllocator::Table()});
  InitSupport(reinterpret_cast<uint8_t*>(&info) + offsetof(APP_UPDATE_INFO, support));
}

CheckResult::~CheckResult() {
  ReleaseVector(reinterpret_cast<uint8_t*>(&info) + offsetof(APP_UPDATE_INFO, items), true);
  ReleaseSupport(reinterpret_cast<uint8_t*>(&info) + offsetof(APP_UPDATE_INFO, support));
}

// Puts one entry, carrying only an id, in front of anything the library appends. The local item is
// destroyed after the push, while the pushed entry is released by the destructor through
// ReleaseVector.
void CheckResult::AddExisting(const std::string& id) {
  APP_UPDATE_ITEM item;
  InitUpdateItem(&item);
  EXPECT_EQ(ApiStringAppendAt(reinterpret_cast<uint8_t*>(&item) + offsetof(APP_UPDATE_ITEM, id),
                              id.data(), id.size()),
            1);
  EXPECT_EQ(PushUpdateItem(reinterpret_cast<uint8_t*>(&info) + offsetof(APP_UPDATE_INFO, items),
                           &item),
            1);
  DestroyUpdateItem(&item);
}

// Turns each raw entry into an Item, reading strings by their offsets, so tests can compare plain
// values after the record is released.
std::vector<Item> CheckResult::Items() {
  const ApiVector v = Get<ApiVector>(&info, offsetof(APP_UPDATE_INFO, items));
  std::vector<Item> items;
  for (uint64_t i = 0; i < v.count; ++i) {
    const auto* e = static_cast<const APP_UPDATE_ITEM*>(v.items) + i;
    const auto* at = reinterpret_cast<const uint8_t*>(e);
    Item item;
    item.size = e->size;
    item.appCode = e->appCode;
    item.id = ReadApiStringAt(at + offsetof(APP_UPDATE_ITEM, id));
    item.version = ReadApiStringAt(at + offsetof(APP_UPDATE_ITEM, version));
    item.eulaUrl = ReadApiStringAt(at + offsetof(APP_UPDATE_ITEM, eulaUrl));
    item.eulaHash = ReadApiStringAt(at + offsetof(APP_UPDATE_ITEM, eulaHash));
    item.eulaDocumentHash = ReadApiStringAt(at + offsetof(APP_UPDATE_ITEM, eulaDocumentHash));
    item.changelogUrl = ReadApiStringAt(at + offsetof(APP_UPDATE_ITEM, changelogUrl));
    item.eulaTag = ReadApiStringAt(at + offsetof(APP_UPDATE_ITEM, eulaTag));
    item.eulaVersion = ReadApiStringAt(at + offsetof(APP_UPDATE_ITEM, eulaVersion));
    item.eulaEffectiveDate = ReadApiStringAt(at + offsetof(APP_UPDATE_ITEM, eulaEffectiveDate));
    item.severity = e->severity;
    item.date = e->date;
    item.packageSize = e->packageSize;
    item.eulaState = e->eulaState;
    items.push_back(item);
  }
  return items;
}

// `offset` is relative to the SUPPORT_STATUS block, not to the whole record.
std::string CheckResult::SupportDate(size_t offset) {
  return ReadApiStringAt(reinterpret_cast<uint8_t*>(&info) + offsetof(APP_UPDATE_INFO, support) +
                         offset);
}

// Used by gtest in failure messages. std::dec is restored before kind, so a step with result
// 0x500C and kind 3 prints as {0x500c, 3}.
void PrintTo(const Step& step, std::ostream* out) {
  *out << "{0x" << std::hex << step.result << ", " << std::dec << step.kind << "}";
}

PerformResult::PerformResult() {
  std::memset(static_cast<void*>(&result), 0, sizeof result);
  result.size = sizeof result;
  auto* bytes = reinterpret_cast<uint8_t*>(&result);
  for (size_t offset : kResultTexts) InitEmpty(bytes + offset);
  Put(result, offsetof(APP_UPDATE_RESULT, steps), ApiVector{nullptr, 0, 0, CountingAllocator::Table()});
  InitSupport(bytes + offsetof(APP_UPDATE_RESULT, support));
}

// Steps are freed without any per-entry destruction, unlike the items of CheckResult.
PerformResult::~PerformResult() {
  auto* bytes = reinterpret_cast<uint8_t*>(&result);
  for (size_t offset : kResultTexts) Release(bytes + offset);
  ReleaseVector(bytes + offsetof(APP_UPDATE_RESULT, steps), false);
  ReleaseSupport(bytes + offsetof(APP_UPDATE_RESULT, support));
}

std::vector<Step> PerformResult::Steps() {
  const ApiVector v = Get<ApiVector>(&result, offsetof(APP_UPDATE_RESULT, steps));
  std::vector<Step> steps;
  for (uint64_t i = 0; i < v.count; ++i) {
    const auto* s = static_cast<const APP_UPDATE_STEP*>(v.items) + i;
    // Each step record must declare a size of 12 bytes.
    EXPECT_EQ(s->size, 12u);
    steps.push_back(Step{s->result, s->kind});
  }
  return steps;
}

// Unlike SupportDate, `offset` here counts from the start of the whole APP_UPDATE_RESULT.
std::string PerformResult::Text(size_t offset) {
  return ReadApiStringAt(reinterpret_cast<uint8_t*>(&result) + offset);
}

// Points TMPDIR at work/tmp (mode 0700) and remembers any earlier value for the destructor. The
// counting table is then reset, and params is wired to the host callback with &host as user data.
AppUpdateBench::AppUpdateBench() {
  tempFolder = work / "tmp";
  mkdir(tempFolder.c_str(), 0700);
  if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old, hadTmp_ = true;
  setenv("TMPDIR", tempFolder.c_str(), 1);
  CountingAllocator::Reset();

  FillParams(params, AppHost::Callback, &host);

  handle = UpdInitialize2((work / "w").c_str(), (work / "modules").c_str(), "2.0.0.0", nullptr, 0);
  if (handle == nullptr) {
    ADD_FAILURE() << "no handle";
    return;
  }
  // As the exports do: the caller's record is stored in the handle for the call.
  handle->params = &params;
  // The TCP protocol's sleeper returns at once, so tests never wait wherever the protocol would
  // pause.
  handle->downloadManager->TcpProtocol()->SetSleeper([](int32_t) {});
}

// The peer is stopped before the handle is released. TMPDIR is then restored: set back if it
// existed before, unset otherwise.
AppUpdateBench::~AppUpdateBench() {
  peer.Stop();
  UpdUninitialize(handle);
  if (hadTmp_) {
    setenv("TMPDIR", oldTmp_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// Each served line is split into a method and a path. A path is skipped when its last 10
// characters are "/metadata3", so "GET /com/vorn/product/metadata3" is dropped and "GET
// /com/vorn/product/a.bin" is kept.
std::vector<std::string> AppUpdateBench::PackageRequests() {
  std::vector<std::string> paths;
  for (const std::string& line : Served()) {
    std::istringstream fields(line);
    std::string method, path;
    fields >> method >> path;
    if (path.size() >= 10 && path.compare(path.size() - 10, 10, "/metadata3") == 0) continue;
    paths.push_back(path);
  }
  return paths;
}

int32_t AppUpdateBench::Check(RequestBuilder& request, CheckResult& out) {
  const APP_UPDATE_REQUEST r = request.Check(handle, &params);
  return handle->pcuManager->CheckForAppUpdate(handle, false, r, &out.info);
}

int32_t AppUpdateBench::Perform(RequestBuilder& request, PerformResult& out) {
  const APP_UPDATE_REQUEST3 r = request.Perform(handle, &params);
  return handle->pcuManager->PerformAppUpdate(handle, false, r, &out.result);
}

std::vector<std::string> AppUpdateBench::Named(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      // rfind(prefix, 0) == 0 is a starts-with test. An empty prefix also matches "." and "..",
      // and a folder that cannot be opened gives an empty list.
      if (std::string(e->d_name).rfind(prefix, 0) == 0) names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// Keeps only the permission and special bits (07777). It gives 0 when stat fails, so 0 cannot tell
// a missing path from one with no bits set.
mode_t AppUpdateBench::ModeOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace apptest
