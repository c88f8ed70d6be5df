// CRepository: URL resolution, ETag downloads, package downloads and checks, the signature check, the package list and the product order.
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "skerry/repository/offline/repository.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_keys.h"
#include "tests/skerry/repository/metadata/metadata_processor_v3_fixture.h"
#include "tests/support/update_kit/signed_content.h"
#include "tests/support/update_kit/update_tree.h"

namespace {

using namespace Orm::Common::Repository;
using test::HttpAnswer;

// A processor that answers every query with a fixed list and records its synchronisations.
class ListProcessor : public CAbstractMetadataProcessor {
 public:
  // The base processor gets null for both of its arguments; every query and synchronisation below
  // is answered by this class's own overrides.
  ListProcessor() : CAbstractMetadataProcessor(nullptr, nullptr) {}
  void QueryProductInfos(const CProductCondition&, ProductInfoList& result) override {
    // Appends rather than assigns, so a caller's list keeps what it held and each query adds the
    // pointers of products in their stored order.
    result.insert(result.end(), products.begin(), products.end());
  }
  void Synchronize(const std::string& baseUrl, const std::string& indexUrl, int mode) override {
    syncs.push_back(baseUrl + " " + indexUrl + " " + std::to_string(mode));
  }
  void SynchronizeUrls(const std::string&, const std::string&, const std::set<std::string>&, int) override {}
  std::vector<std::string> GetKeys() override { return {}; }

  // Tests set this before a query; the repository gets it back unfiltered from each
  // QueryProductInfos.
  ProductInfoList products;
  std::vector<std::string> syncs;
};

// ProductID is always set; each other slot is written only when its argument is non-null, so
// Product("none", nullptr) leaves VersionID unset.
ProductInfoPtr Product(const char* id, const char* versionId, const char* language = nullptr,
                       const char* path = nullptr) {
  ProductInfoPtr product(new CProductInfo);
  product->Get<std::string>(Slot::ProductID) = id;
  if (versionId != nullptr) product->Get<std::string>(Slot::VersionID) = versionId;
  if (language != nullptr) product->Get<std::string>(Slot::Language) = language;
  if (path != nullptr) product->Get<std::string>(Slot::Path) = path;
  return product;
}

// True when text is pattern with every '#' standing for a lower-case hexadecimal digit.
bool MatchesHex(const std::string& text, const std::string& pattern) {
  // Comparing sizes first keeps index i valid in both strings. For example "a1-f" matches "##-#",
  // while "A1-f" does not, because only lower-case digits are in the set.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '#' ? std::string("0123456789abcdef").find(text[i]) == std::string::npos
                          : text[i] != pattern[i])
      return false;
  }
  return true;
}

std::vector<std::string> Ids(const ProductInfoList& products) {
  std::vector<std::string> ids;
  for (const ProductInfoPtr& product : products) ids.push_back(product->Get<std::string>(Slot::ProductID));
  return ids;
}

// Serves every request of every connection with the next answer of a list
// (the last one once the list is used up).
class Server {
 public:
  explicit Server(std::vector<std::string> answers) : answers_(std::move(answers)) {
    peer_.SetDefault([this](test::PeerConnection& connection) {
      // Keeps serving one kept-alive connection until ReadRequest returns nothing, and gives up on
      // it as soon as a send fails.
      while (!connection.ReadRequest().empty()) {
        // The atomic post-increment hands each request of any connection a distinct index; the min
        // repeats the last answer afterwards. With three answers the fourth request gets min(3, 2)
        // = 2.
        const size_t index = std::min(next_++, answers_.size() - 1);
        if (!connection.Send(answers_[index])) return;
      }
    });
  }
  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(peer_.port()) + path;
  }
  std::vector<std::string> Requests() { return peer_.Requests(); }

 private:
  // Declared before the peer: its threads use them until it stops.
  std::vector<std::string> answers_;
  // Shared by the peer's connection threads, hence atomic.
  std::atomic<size_t> next_{0};
  test::HttpTestPeer peer_;
};

class Repository : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log lines go into log_ as "[level] message", so a test searches for text such as "[info]
    // Cache is up to date - skipping sync".
    logger_ = std::make_shared<spdlog::logger>("repository", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    logger_->set_pattern("[%l] %v");
    // Debug and every level above it reach log_, so a check that some text is absent does not pass
    // merely because its level was filtered out.
    logger_->set_level(spdlog::level::debug);
    processor_ = boost::shared_ptr<ListProcessor>(new ListProcessor);
  }
  std::unique_ptr<CRepository> Make(const std::string& url) {
    // Each repository uses dir_ as its local folder and shares processor_, so a test sets
    // processor_->products before querying and reads processor_->syncs afterwards.
    auto repository = std::make_unique<CRepository>(url, dir_.path(), processor_);
    repository->SetLogger(logger_);
    // The repository reads time only from now_, so a test moves time by adding to now_ rather than
    // sleeping.
    repository->SetClock([this] { return now_; });
    return repository;
  }
  std::string Log() {
    // Flushed first so that every message logged so far is in log_ when it is read.
    logger_->flush();
    return log_.str();
  }
  ProductInfoList Query(CRepository& repository) {
    ProductInfoList result;
    repository.GetProductInfos(CProductCondition(), result);
    return result;
  }

  test::TempDir dir_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> logger_;
  boost::shared_ptr<ListProcessor> processor_;
  // Starts one hour past the steady clock's epoch; tests only ever move it forward.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// ---- URL and small helpers ---------------------------------------------------

TEST_F(Repository, AutoSelectIsTheDefaultUrlInExactlyThatSpelling) {
  // Unset first so that AUTOSELECT resolves to the built-in default.
  unsetenv("SKERRY_REPOSITORY_URL");
  EXPECT_EQ(CRepository::ResolveUrl("AUTOSELECT"), "http://repository.skerry.example/v1/");
  setenv("SKERRY_REPOSITORY_URL", "http://127.0.0.1:9/repo", 1);
  // With the variable set, AUTOSELECT resolves to it, both through ResolveUrl and in a constructed
  // repository's GetUrl.
  EXPECT_EQ(CRepository::ResolveUrl("AUTOSELECT"), "http://127.0.0.1:9/repo");
  EXPECT_EQ(Make("AUTOSELECT")->GetUrl(), "http://127.0.0.1:9/repo");
  unsetenv("SKERRY_REPOSITORY_URL");
  // Only the exact upper-case spelling is special; any other text, lower case or a real URL, comes
  // back unchanged.
  EXPECT_EQ(CRepository::ResolveUrl("autoselect"), "autoselect");
  EXPECT_EQ(CRepository::ResolveUrl("http://x/"), "http://x/");
  // Built with an explicit length of 2 because the leading zero byte would otherwise end the
  // literal; each byte gives two lower-case digits, so 0x00 0xab gives "00ab".
  EXPECT_EQ(CRepository::ToHexString(std::string("\x00\xab", 2)), "00ab");
}

TEST_F(Repository, SynchronizeHandsTheInfoFileUrlToTheProcessorWithOneSlash) {
  // A base with or without its final '/' names the same folder.
  for (const std::string base : {"http://vendor.skerry.example/v1/", "http://vendor.skerry.example/v1"}) {
    processor_->syncs.clear();
    auto repository = Make(base);
    repository->Synchronize();
    // Whichever form the base has, the index URL has exactly one '/' before info.meta, while the
    // processor is handed the base exactly as given, with mode 1.
    EXPECT_EQ(repository->GetIndexUrl(), "http://vendor.skerry.example/v1/info.meta");
    EXPECT_EQ(processor_->syncs, (std::vector<std::string>{base + " http://vendor.skerry.example/v1/info.meta 1"}));
  }
}

TEST_F(Repository, DownloadWithETagAsksOnlyForChanges) {
  // The three answers are a 200 with a new ETag, a 200 with none, and then a 304 for every later
  // request.
  Server server({HttpAnswer(200, {{"ETag", "\"v2\""}}, "first"), HttpAnswer(200, {}, "second"),
                 HttpAnswer(304, {})});
  auto repository = Make(server.Url());
  auto client = repository->CreateDownloader(nullptr);
  std::string etag = "\"v1\"";
  std::string content;
  ResponseHeaders headers;
  // The request carries If-None-Match "v1"; the 200 brings ETag "v2", which replaces the caller's
  // etag.
  EXPECT_TRUE(repository->DownloadWithETag(*client, server.Url("/a"), etag, content, headers));
  EXPECT_EQ(content, "first");
  EXPECT_EQ(etag, "\"v2\"");

  std::string empty;
  ResponseHeaders headers2;
  // An empty etag sends no If-None-Match header, and a 200 without an ETag header leaves it empty.
  EXPECT_TRUE(repository->DownloadWithETag(*client, server.Url("/a"), empty, content, headers2));
  EXPECT_EQ(content, "second");
  EXPECT_EQ(empty, "");

  ResponseHeaders headers3;
  // A 304 returns false, clears content and keeps the etag that was sent.
  EXPECT_FALSE(repository->DownloadWithETag(*client, server.Url("/a"), etag, content, headers3));
  EXPECT_EQ(content, "");
  EXPECT_EQ(etag, "\"v2\"");

  const std::vector<std::string> requests = server.Requests();
  // Exactly three requests means no call was repeated.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[1].find("If-None-Match"), std::string::npos) << requests[1];
  EXPECT_NE(requests[2].find("\r\nIf-None-Match: \"v2\"\r\n"), std::string::npos) << requests[2];
}

// ---- Signature check -----------------------------------------------------------

std::string Verified(const std::string& signedContent) {
  // Turns both outcomes into one string, "payload:" plus the payload or the exception text, so
  // each case is checked with a single comparison.
  try {
    std::string payload;
    CRepository::VerifyFileContentSignature(signedContent, payload);
    return "payload:" + payload;
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

kit::SignOptions RepositorySigned() {
  kit::SignOptions options;
  options.signer = kit::Signer::kRepository;
  return options;
}

TEST(RepositorySignature, OnlyTheCertifiedRepositorySignerPasses) {
  const kit::KitKeys& keys = kit::KitKeys::Shared();
  // The check takes its certifier key file from this variable; here it is the kit's root key.
  setenv("SKERRY_PGP_CERTIFIER_KEY", keys.rootKeyFile().c_str(), 1);
  const std::string content = "{\"index\": 1}\n";
  struct Case {
    const char* what;
    void (*change)(kit::SignOptions&);
    std::string expected;
  } cases[] = {
      {"repository signer", [](kit::SignOptions&) {}, "payload:" + content},
      {"rogue root", [](kit::SignOptions& o) { o.rogueRoot = true; },
       "VerifyFileContentSignature: Failed to validate PGP signature: Untrusted signer"},
      {"flipped byte", [](kit::SignOptions& o) { o.flipContentByte = true; },
       "VerifyFileContentSignature: Failed to validate PGP signature: Signed hash doesn't correspond verified content"},
      {"one-pass first", [](kit::SignOptions& o) { o.order = kit::PacketOrder::kOnePassFirst; },
       "VerifyFileContentSignature: Failed to validate PGP signature: Error while parsing"},
      {"update signer", [](kit::SignOptions& o) { o.signer = kit::Signer::kUpdate; },
       "VerifyFileContentSignature: Failed to validate PGP signature with code: 20"},
  };
  // Each case starts from a repository-signed document and applies a single change, so each
  // expected message follows from that change alone.
  for (const Case& c : cases) {
    kit::SignOptions options;
    options.signer = kit::Signer::kRepository;
    c.change(options);
    EXPECT_EQ(Verified(kit::SignContent(keys, content, options)), c.expected) << c.what;
  }
  // Input with no signature at all fails with its own code, 9, rather than a parse message.
  EXPECT_EQ(Verified(""), "VerifyFileContentSignature: Failed to validate PGP signature with code: 9");

  // A certifier that cannot be loaded fails every check, good content too.
  test::TempDir dir;
  // Pointing the variable at a file that does not exist makes even correctly signed content fail.
  setenv("SKERRY_PGP_CERTIFIER_KEY", (dir / "missing.pgp").c_str(), 1);
  const std::string failed =
      Verified(kit::SignContent(keys, content, RepositorySigned()));
  // rfind with start 0 tests a prefix: the message begins with the generic failure text and also
  // names the missing file.
  EXPECT_EQ(failed.rfind("VerifyFileContentSignature: Failed to validate PGP signature: ", 0), 0u) << failed;
  EXPECT_NE(failed.find("missing.pgp"), std::string::npos) << failed;
  // Unset so that later tests do not inherit the certifier setting.
  unsetenv("SKERRY_PGP_CERTIFIER_KEY");
}

// ---- Product order -------------------------------------------------------------

TEST_F(Repository, ProductsAreSortedByVersionThenLanguage) {
  auto repository = Make("http://vendor.skerry.example/");
  processor_->products = {Product("ten", "10"), Product("nine", "9")};
  // Versions compare as numbers, so "9" sorts before "10" although it is the greater string.
  EXPECT_EQ(Ids(Query(*repository)), (std::vector<std::string>{"nine", "ten"}));

  processor_->products = {Product("fr", "5", "fr"), Product("de", "5", "de_DE"), Product("en", "5", "en_US"),
                          Product("old", "+4", "fr")};
  // "+4" parses as 4 and comes first; at equal version 5 the order is en_US, de_DE, fr, which is
  // not the plain alphabetical order of those strings.
  EXPECT_EQ(Ids(Query(*repository)), (std::vector<std::string>{"old", "en", "de", "fr"}));

  // Equal products keep the processor's order.
  processor_->products = {Product("b", "7", "de"), Product("a", "7", "DE"), Product("c", "7", "de")};
  // "de" and "DE" count as equal, and the sort is stable, so b, a, c keep their input order.
  EXPECT_EQ(Ids(Query(*repository)), (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(Repository, VersionThatIsNotANumberFailsWithTheListWhole) {
  auto repository = Make("http://vendor.skerry.example/");
  // A trailing letter, a leading space, an empty text and a value too large for a 64-bit integer
  // each make the version parse throw.
  for (const char* bad : {"12a", " 12", "", "99999999999999999999"}) {
    processor_->products = {Product("b", "3"), Product("c", "2"), Product("bad", bad), Product("a", "1")};
    ProductInfoList result;
    EXPECT_THROW(repository->GetProductInfos(CProductCondition(), result), boost::bad_lexical_cast) << bad;
    // On a throw the result holds every product in the processor's order, unsorted and unfiltered.
    EXPECT_EQ(Ids(result), (std::vector<std::string>{"b", "c", "bad", "a"})) << bad;
  }
  processor_->products = {Product("b", "3"), Product("none", nullptr)};
  ProductInfoList result;
  // A product whose VersionID slot is unset also makes the query throw.
  EXPECT_THROW(repository->GetProductInfos(CProductCondition(), result), boost::bad_lexical_cast);

  processor_->products = {Product("single", "12a")};
  // A lone product is never compared, so its bad version is never parsed and the query succeeds.
  EXPECT_EQ(Ids(Query(*repository)), (std::vector<std::string>{"single"}));
}

// ---- Package list --------------------------------------------------------------

TEST_F(Repository, PackageListIsReadAgainOnlyAfterItsLifetime) {
  // The body's first line ends in CR LF and its second in a space before LF; y still passes the
  // filter, so neither the CR nor the trailing space becomes part of a listed path.
  Server server({HttpAnswer(200, {}, "a/x\r\nb/y \n")});
  auto repository = Make(server.Url());
  processor_->products = {Product("x", "1", nullptr, "a/x"), Product("z", "1", nullptr, "c/z"),
                          Product("pathless", "1"), Product("y", "1", nullptr, "b/y")};
  repository->Synchronize();
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].find("GET /PackageList.data "), std::string::npos);
  // z, whose path is not listed, is dropped; the pathless product passes.
  EXPECT_EQ(Ids(Query(*repository)), (std::vector<std::string>{"x", "pathless", "y"}));

  // At 899 s the list is still fresh: no new request, and the skip is logged.
  now_ += std::chrono::seconds(899);
  repository->Synchronize();
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(Log().find("[info] Cache is up to date - skipping sync\n"), std::string::npos);

  // 901 s in total: the list is fetched again, so its lifetime ends after 899 s and no later than
  // 901 s. The processor was synchronised on all three calls, the skipping one included.
  now_ += std::chrono::seconds(2);
  repository->Synchronize();
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(processor_->syncs.size(), 3u);
}

TEST_F(Repository, PackageListOfABaseEndingInSlashIsAskedForWithOneSlash) {
  Server server({HttpAnswer(200, {}, "a/x\n")});
  // Both bases request the same path, /copy/PackageList.data; one server serves both repositories.
  for (const std::string& base : {server.Url("/copy/"), server.Url("/copy")}) {
    auto repository = Make(base);
    repository->Synchronize();
  }
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& request : requests)
    EXPECT_EQ(request.rfind("GET /copy/PackageList.data HTTP/1.1\r\n", 0), 0u) << request;
}

TEST_F(Repository, ListWithoutFinalLineFeedDropsPathlessProducts) {
  Server server({HttpAnswer(200, {}, "a/x")});
  auto repository = Make(server.Url());
  processor_->products = {Product("x", "1", nullptr, "a/x"), Product("pathless", "1")};
  repository->Synchronize();
  // Without a final line feed the listed product still passes but the pathless one is dropped,
  // unlike the case with a terminated list.
  EXPECT_EQ(Ids(Query(*repository)), (std::vector<std::string>{"x"}));
}

TEST_F(Repository, MakerRepositoryIsNeverAskedForAPackageList) {
  Server server({HttpAnswer(200, {}, "a/x\n")});
  // Although served locally, this base is treated as the maker's repository: the server gets no
  // request and no product is filtered out.
  auto repository = Make(server.Url("/copy-of.skerry.example/v1"));
  processor_->products = {Product("x", "1", nullptr, "a/x"), Product("z", "1", nullptr, "c/z")};
  repository->Synchronize();
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(Ids(Query(*repository)), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(processor_->syncs.size(), 1u);
}

TEST_F(Repository, FailedPackageListLetsEveryProductPass) {
  // The first fetch gets the list; every later request gets the 404, since the last answer
  // repeats.
  Server server({HttpAnswer(200, {}, "a/x\n"), HttpAnswer(404, {}, "gone")});
  auto repository = Make(server.Url());
  processor_->products = {Product("x", "1", nullptr, "a/x"), Product("z", "1", nullptr, "c/z")};
  repository->Synchronize();
  EXPECT_EQ(Ids(Query(*repository)), (std::vector<std::string>{"x"}));

  // Past the lifetime the fetch fails, and the filter then lets every product through instead of
  // keeping the old list.
  now_ += std::chrono::seconds(901);
  repository->Synchronize();
  EXPECT_GE(server.Requests().size(), 2u);  // the client may repeat a failed request
  EXPECT_EQ(Ids(Query(*repository)), (std::vector<std::string>{"x", "z"}));
  const std::string log = Log();
  const std::string prefix = "[error] Unable to download package list: GetFile: ";
  const size_t at = log.find(prefix);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(" Assuming all packages are available.\n", at + prefix.size()), std::string::npos) << log;
  EXPECT_EQ(processor_->syncs.size(), 2u);
}

// ---- Package downloads ---------------------------------------------------------

std::string Sha1Hex(const std::string& data) {
  // Digests computed with OpenSSL and formatted by the repository's own ToHexString, so expected
  // strings have the repository's lower-case form.
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return CRepository::ToHexString(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return CRepository::ToHexString(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string Upper(std::string text) {
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(Repository, PackagesLandInAFreshUniqueFolder) {
  const std::string body = "package bytes";
  Server server({HttpAnswer(200, {{"ETag", "\"p1\""}}, body)});
  auto repository = Make(server.Url());
  std::string first;
  // The same name is fetched twice to show that each download gets a new folder. substr(5) drops
  // "/dir/": URLs ending in "/", ".." or "." have no usable file name and are saved as file.dat.
  for (const char* path : {"/dir/pkg.bin", "/dir/pkg.bin", "/dir/", "/dir/..", "/dir/."}) {
    ProductInfoPtr product = Product("p", "1");
    product->Get<std::string>(Slot::URL) = server.Url(path);
    std::string etag;
    std::string localFile;
    ResponseHeaders headers;
    EXPECT_TRUE(repository->DownloadPackage(product, etag, localFile, headers, false, true, nullptr)) << path;
    const std::string name = std::string(path).substr(5) == "pkg.bin" ? "pkg.bin" : "file.dat";
    // With the sixth argument true, the file lies in a folder named by four groups of four
    // lower-case hex digits directly under dir_.
    EXPECT_TRUE(MatchesHex(localFile, dir_.path() + "/####-####-####-####/" + name))
        << localFile;
    EXPECT_EQ(test::ReadFile(localFile), body);
    EXPECT_NE(localFile, first);
    first = localFile;
    EXPECT_EQ(headers["ETag"], "\"p1\"");
  }

  ProductInfoPtr product = Product("p", "1");
  product->Get<std::string>(Slot::URL) = server.Url("/a.b/pkg.tar.gz");
  std::string etag;
  std::string localFile;
  ResponseHeaders headers;
  // With the sixth argument false, the file lies directly in dir_ under a generated name that
  // keeps only the last extension: pkg.tar.gz ends in ".gz".
  EXPECT_TRUE(repository->DownloadPackage(product, etag, localFile, headers, false, false, nullptr));
  EXPECT_TRUE(MatchesHex(localFile, dir_.path() + "/orm.repository.################.gz"))
      << localFile;
}

TEST_F(Repository, VerifiedDownloadChecksTheStrongestDigestGiven) {
  const std::string body = "installer";
  Server server({HttpAnswer(200, {}, body)});
  auto repository = Make(server.Url());
  // A non-empty SHA-256 is the only digest checked, in either letter case; SHA-1 is used only when
  // SHA-256 is empty, and giving neither fails.
  struct Case {
    const char* what;
    std::string hash;
    std::string hash256;
    bool good;
  } cases[] = {
      {"SHA-256", "wrong", Sha256Hex(body), true},
      {"SHA-256 upper case", "", Upper(Sha256Hex(body)), true},
      {"SHA-1 when SHA-256 is empty", Sha1Hex(body), "", true},
      {"SHA-256 wins over a good SHA-1", Sha1Hex(body), Sha1Hex(body), false},
      {"SHA-1 mismatch", Sha256Hex(body), "", false},
      {"no digest at all", "", "", false},
  };
  for (const Case& c : cases) {
    ProductInfoPtr product = Product("p", "1");
    product->Get<std::string>(Slot::URL) = server.Url("/pkg.bin");
    // The SHA-1 slot stays unset when the case has none, while the SHA-256 slot is always written,
    // possibly empty.
    if (!c.hash.empty()) product->Get<std::string>(Slot::Hash) = c.hash;
    product->Get<std::string>(Slot::Hash256) = c.hash256;
    std::string etag;
    std::string localFile;
    ResponseHeaders headers;
    if (c.good) {
      EXPECT_TRUE(repository->DownloadPackage(product, etag, localFile, headers, true, true, nullptr)) << c.what;
      continue;
    }
    try {
      repository->DownloadPackage(product, etag, localFile, headers, true, true, nullptr);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const RepositoryException& e) {
      // A failed check throws code 2 yet leaves the downloaded file on disk.
      EXPECT_EQ(std::string(e.what()), "Package is corrupted or incomplete") << c.what;
      EXPECT_EQ(e.GetCode(), 2) << c.what;
    }
    EXPECT_EQ(test::ReadFile(localFile), body) << c.what;
  }
  // This line comes from the SHA-1 mismatch case: the computed SHA-1 is compared with the SHA-256
  // text given as the expected SHA-1.
  EXPECT_NE(Log().find("[error] Repository: Downloaded repository package verification failed (computed: " +
                       Sha1Hex(body) + ", expected: " + Sha256Hex(body) + ")\n"),
            std::string::npos);
}

TEST_F(Repository, VerifiedDownloadThatIsNotModifiedChecksNothing) {
  Server server({HttpAnswer(304, {})});
  auto repository = Make(server.Url());
  ProductInfoPtr product = Product("p", "1");
  product->Get<std::string>(Slot::URL) = server.Url("/pkg.bin");
  product->Get<std::string>(Slot::Hash) = "00";
  std::string etag = "\"p1\"";
  std::string localFile;
  ResponseHeaders headers;
  // A 304 returns false and writes no file, and the digest "00", which could never match, is not
  // checked.
  EXPECT_FALSE(repository->DownloadPackage(product, etag, localFile, headers, true, true, nullptr));
  EXPECT_NE(server.Requests()[0].find("\r\nIf-None-Match: \"p1\"\r\n"), std::string::npos);
  EXPECT_FALSE(test::Exists(localFile));
  EXPECT_EQ(Log().find("Verifying"), std::string::npos);
}

TEST(RepositoryDigests, FilesThatCannotBeReadAreRepositoryErrors) {
  test::TempDir dir;
  test::WriteFile(dir / "f", std::string(5000, 'x'));
  // File digests of 5000 bytes match OpenSSL's one-shot digests of the same bytes.
  EXPECT_EQ(CRepository::ToHexString(CRepository::ComputeFileSha1(dir / "f")), Sha1Hex(std::string(5000, 'x')));
  EXPECT_EQ(CRepository::ToHexString(CRepository::ComputeFileSha256(dir / "f")), Sha256Hex(std::string(5000, 'x')));
  // Both functions report a missing file the same way: a RepositoryException with code 2.
  for (auto compute : {&CRepository::ComputeFileSha1, &CRepository::ComputeFileSha256}) {
    try {
      compute(dir / "missing");
      ADD_FAILURE() << "no error";
    } catch (const RepositoryException& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to open file for checksum verification");
      EXPECT_EQ(e.GetCode(), 2);
    }
  }
}

}  // namespace

namespace {

// ---- The repository's own processor --------------------------------------------

// A served metadata3 repository with one signed document; the repository
// reads it through its own version-3 processor.
class OwnProcessor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Signed documents are checked against the kit's root key; TearDown unsets it again.
    setenv("SKERRY_PGP_CERTIFIER_KEY", kit::KitKeys::Shared().rootKeyFile().c_str(), 1);
    // The peer serves files from dir_/srv, so Publish writes below srv/repo and Url() names /repo.
    peer_.SetDefault(test::ServeFolder(dir_ / "srv"));
  }
  void TearDown() override { unsetenv("SKERRY_PGP_CERTIFIER_KEY"); }
  // One document per registered application (an absent one would cost the
  // client's retries), each offering one package.
  void Publish(const kit::SignOptions& signing) {
    for (const Skerry::ApplicationRow& row : Skerry::Applications()) {
      const std::string id(row.identifier);
      const std::string json = test::v3::Document({test::v3::Application(id, "1.0")});
      // Each document lies at the kit's metadata3 path for its application below srv/repo; its
      // folders are created first.
      const std::string path = dir_ / ("srv/repo/" + kit::Metadata3Path(id));
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      test::WriteFile(path, kit::SignedMetadata3(kit::KitKeys::Shared(), json, false, signing));
    }
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/repo"; }

  test::TempDir dir_;
  test::HttpTestPeer peer_;
};

TEST_F(OwnProcessor, ReadsOnlyDocumentsOfTheRepositorySigner) {
  Publish(RepositorySigned());
  // With a null processor the repository reads the served documents itself.
  CRepository repository(Url(), dir_ / "tmp", nullptr);
  repository.Synchronize();
  ProductInfoList products;
  repository.GetProductInfos(CProductCondition(), products);
  // One product per registered application, since each document offers one package.
  EXPECT_EQ(products.size(), Skerry::Applications().size());
  for (const ProductInfoPtr& product : products) {
    const std::string& path = product->Get<std::string>(Slot::Path);
    // Each product's path ends in "/p/1.0.msi"; substr assumes the path has at least ten
    // characters.
    EXPECT_EQ(path.substr(path.size() - 10), "/p/1.0.msi") << path;
  }
}

TEST_F(OwnProcessor, DocumentOfAnotherSignerIsNotRead) {
  kit::SignOptions signing;
  signing.signer = kit::Signer::kUpdate;
  Publish(signing);
  CRepository repository(Url(), dir_ / "tmp", nullptr);
  ProductInfoList products;
  repository.Synchronize();
  repository.GetProductInfos(CProductCondition(), products);
  // Documents signed by the update signer yield no products at all.
  EXPECT_TRUE(products.empty());
}

}  // namespace
