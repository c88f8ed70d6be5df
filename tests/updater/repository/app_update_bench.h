// The application-update workers under test: a handle from UpdInitialize2 with its parameter record stored, a served repository, a host that answers events 20, 30, 31 and 41, the request records and the result records as a host makes them.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "tests/support/update_kit/kit_options.h"
#include "tests/updater/repository/client_fixture.h"
#include "updater/interface/updater_api.h"

namespace apptest {

using repotest::V4;

// An allocator table for the caller's result vectors that refuses the
// allocation numbered `refuse` (1 the first; 0 never) and counts the others.
struct CountingAllocator {
  static ApiAllocator* Table();
  static void Reset(int refuse = 0);
  static int allocations;
  static int refuse;
};

// What the host saw of event 41, looked at while the file was still there.
struct Handover {
  std::string path;
  std::string content;
};

struct AppHost {
  int32_t installAnswer = 0;
  std::vector<uint32_t> events;
  std::vector<Handover> handovers;
  // The records of events 2 (progress) and 20 (size consent, always granted).
  std::vector<ProgressRecord> progress;
  std::vector<ConfirmRecord> confirms;

  static int32_t Callback(uint32_t event, void* data, void* user);
};

// A package resource of the product's or a component's metadata3 document:
// "<ref>": {"application": {...}} with the digest and size of `bytes`.
// `more` adds members (begin it with ", ").
std::string Package(const std::string& ref, const std::string& id, int32_t format,
                    int64_t versionId, const std::string& version, const std::string& path,
                    const std::string& bytes, const std::string& more = "");
// A licence collection resource: "<ref>": {"collection": {...}} of format 322
// with the id, the folder "eula/<ref>", the version and the tags (a JSON list).
std::string LicenceCollection(const std::string& ref, const std::string& id,
                              const std::string& version, int64_t versionId,
                              const std::string& tags);
// A licence manifest of one document of type 15 and `format` in en-US.
std::string LicenceManifest(int32_t format, const std::string& path, const std::string& hash,
                            const std::string& date);

// One entry of a host list, laid out as the host lays it out.
struct ComponentSpec {
  std::string id;
  uint32_t format = 8;
  std::string version = "1.0.0.0";
  std::string path;
  uint32_t appCode = 5;
};
struct TargetSpec {
  std::string path;
  uint32_t documentFormat = 136;
  std::string tag = "lic";
  std::string version;
  std::string language = "en-US";
};

// The request records: the host's lists and strings, kept alive here.
class RequestBuilder {
 public:
  void AddComponent(const ComponentSpec& spec);
  void AddAgreed(const std::string& tag, const std::string& version);
  void AddTarget(const TargetSpec& spec);
  std::string productId;
  std::string eulaTag;
  bool listAll = false;
  std::string requestedVersion;
  int64_t requestedSeverity = 0;
  uint8_t skipApplication1 = 0;
  uint8_t skipApplication2 = 0;
  uint8_t eulaAccepted = 0;

  APP_UPDATE_REQUEST Check(CUpdaterContext* handle, UPDATER_PARAMS* params);
  APP_UPDATE_REQUEST3 Perform(CUpdaterContext* handle, UPDATER_PARAMS* params);

 private:
  repotest::HostStrings strings_;
  std::vector<APP_COMPONENT> components_;
  std::vector<APP_EULA_STATE> agreed_;
  std::vector<APP_EULA_TARGET> targets_;
};

// An update item read back.
struct Item {
  uint32_t size = 0;
  uint32_t appCode = 0;
  std::string id, version, eulaUrl, eulaHash, eulaDocumentHash, changelogUrl, eulaTag,
      eulaVersion, eulaEffectiveDate;
  int64_t severity = 0, date = 0, packageSize = 0;
  uint32_t eulaState = 0;
};

// The result records as a host hands them over: empty strings of the
// library's default table, vectors of the counting table; released at the end.
struct CheckResult {
  CheckResult();
  ~CheckResult();
  // Pushes an item of the host's own before the call.
  void AddExisting(const std::string& id);
  std::vector<Item> Items();
  std::string SupportDate(size_t offset);
  APP_UPDATE_INFO info{};
};

struct Step {
  uint32_t result;
  uint32_t kind;
  bool operator==(const Step&) const = default;
};
void PrintTo(const Step& step, std::ostream* out);

struct PerformResult {
  PerformResult();
  ~PerformResult();
  std::vector<Step> Steps();
  std::string Text(size_t offset);
  APP_UPDATE_RESULT result{};
};

class AppUpdateBench : public repotest::ServedRepositoryBench {
 public:
  AppUpdateBench();
  ~AppUpdateBench() override;

  // Paths of the served requests that were not for metadata3 documents.
  std::vector<std::string> PackageRequests();

  int32_t Check(RequestBuilder& request, CheckResult& out);
  int32_t Perform(RequestBuilder& request, PerformResult& out);

  // Names in `folder` that begin with `prefix`.
  static std::vector<std::string> Named(const std::string& folder, const std::string& prefix);
  static mode_t ModeOf(const std::string& path);

  kit::ScopedCertifier certifier;
  test::TempDir work;
  test::TempDir installed;
  std::string tempFolder;
  AppHost host;
  UPDATER_PARAMS params = {};
  CUpdaterContext* handle = nullptr;

 private:
  std::string oldTmp_;
  bool hadTmp_ = false;
};

}  // namespace apptest
