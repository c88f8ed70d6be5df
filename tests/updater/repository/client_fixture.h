// A repository client under test: a handle, a local repository served over HTTP with signed metadata3 documents, a host that answers the client's questions, and the host's request lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "tests/support/update_kit/kit_options.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"
#include "updater/net/download/download_manager.h"
#include "updater/repository/repository_client.h"
#include "updater/repository/support_policy.h"

namespace repotest {

// a.b.c.d packed as the repository writes version ids.
constexpr int64_t V4(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  return static_cast<int64_t>(a << 48 | b << 32 | c << 16 | d);
}

// The host: answers events 20, 30 and 31 as told and records what it saw.
struct Host {
  bool answerDealId = false;
  std::string dealId;
  bool answerOsInfo = false;
  OsInfoRecord osInfo{};
  int32_t confirmAnswer = 1;

  std::vector<uint32_t> events;
  std::vector<ConfirmRecord> confirms;
  std::vector<ProgressRecord> progress;

  static int32_t Callback(uint32_t event, void* data, void* user);
};

// Texts the host owns, as ApiStrings: inline up to 15 bytes, else pointing
// into a copy kept here.
class HostStrings {
 public:
  ApiString Make(const std::string& text);
  // Stores Make(text) at `at` (a member of a packed record).
  void Put(void* at, const std::string& text);

 private:
  std::deque<std::string> kept_;
};

// The host's lists of one request.
struct HostRequest {
  HostStrings strings;
  std::vector<APP_COMPONENT> products;
  std::vector<APP_EULA_STATE> accepted;
  std::vector<APP_EULA_TARGET> slots;
  ApiString eulaAppId{};
  ApiString eulaTag{};

  HostRequest();
  void AddProduct(const std::string& appId, int32_t format, const std::string& version);
  void AddAccepted(const std::string& collectionHash, const std::string& documentHash,
                   const std::string& tag, const std::string& version);
  void AddSlot(const std::string& tag, const std::string& version, const std::string& language);
  void SetEula(const std::string& appId, const std::string& tag);

  ApiVector Products() { return List(products); }
  ApiVector Accepted() { return List(accepted); }
  ApiVector Slots() { return List(slots); }

  template <typename T>
  static ApiVector List(std::vector<T>& entries) {
    return ApiVector{entries.empty() ? nullptr : entries.data(), entries.size(), entries.size(),
                     nullptr};
  }
};

// Everything SelectApplicationPackages hands back.
struct Selection {
  std::vector<ApplicationInfo> candidates;
  std::vector<ApplicationInfo> productUpdates;
  ApplicationInfo eula[2];
  std::vector<ApplicationInfo> all;
  std::vector<SupportPolicy> policies;
};

// The references of records made by App() and Collection(), in order.
std::vector<std::string> Ids(const std::vector<ApplicationInfo>& records);

// The identifier App() and Collection() give their records: PutMetadata
// replaces it with the identifier of the document they are put in.
inline constexpr char kDocumentAppId[] = "@document-app-id@";

// metadata3 texts: a tree that offers `references` to everyone, and resources.
std::string OfferAll(const std::vector<std::string>& references);
// An "application" resource: the document's id (kDocumentAppId),
// display_name = reference, the format, version_id and a version text; `more`
// adds members (begin it with ", ").
std::string App(const std::string& reference, int32_t format, int64_t versionId,
                const std::string& more = "");
// A "collection" resource of a licence collection (format 322).
std::string Collection(const std::string& reference, const std::string& version,
                       const std::string& tags, const std::string& more = "");
// The document: the tree's top switch, the resources, and further members.
std::string Document(const std::string& topSwitch, const std::vector<std::string>& resources,
                     const std::string& extra = "");

// A repository served from a temporary folder by a local folder server that
// logs every request and answers scripted failures.
class ServedRepositoryBench : public ::testing::Test {
 public:
  ServedRepositoryBench();

  // http://127.0.0.1:<port>/repository/v1/
  std::string BaseUrl() const;
  // Writes the signed metadata3 document of appId into the served tree.
  void PutMetadata(const std::string& appId, const std::string& json,
                   const kit::SignOptions& options = {});
  // Writes a file below the repository base ("a/b/c/x.bin").
  void PutFile(const std::string& relative, const std::string& bytes);
  // Makes the server answer `status` for the path below the repository base.
  void FailPath(const std::string& relative, int status);
  // Makes the server answer the path below the repository base with a fault
  // of the folder server ("cut 10", "endless 0 1048576", ...).
  void FaultPath(const std::string& relative, const std::string& fault);
  // Takes every fault out again.
  void ClearFaults();
  // The served requests: "<method> <path> <status>" lines.
  std::vector<std::string> Served();
  // The caller's record as the hosts of these tests fill it: this server,
  // "en-US", "com.vorn.product" at 2.0.0.0, application code 77.
  void FillParams(UPDATER_PARAMS& params, decltype(UPDATER_PARAMS::callback) callback, void* userData) const;

  test::TempDir site;
  test::HttpTestPeer peer;
  std::string controlLines;
};

class RepositoryClientBench : public ServedRepositoryBench {
 protected:
  RepositoryClientBench();
  ~RepositoryClientBench() override;

  // Requests of the peer, raw.
  std::vector<std::string> Requests() { return peer.Requests(); }

  // A client over the handle; `formats` are the accepted formats.
  std::unique_ptr<CRepositoryClient> MakeClient(std::vector<uint32_t> formats = {});
  int Select(CRepositoryClient& client, HostRequest& request, Selection& out);

  // The kit's root stands for the built-in certifier of the signing keys.
  kit::ScopedCertifier certifier;
  test::TempDir work;
  Host host;
  UPDATER_PARAMS params = {};
  CUpdaterContext handle;
  CDownloadManager manager;
  std::vector<uint32_t> formatStorage;

};

}  // namespace repotest
