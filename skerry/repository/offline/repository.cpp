// CRepository: synchronisation, filtered and sorted product queries, and the file traffic of one repository.
#include "skerry/repository/offline/repository.h"

#include <boost/lexical_cast.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "common/crypto/bytes/input_stream.h"
#include "common/crypto/pgp/pgp_certifier.h"
#include "common/crypto/hash/sha1.h"
#include "common/crypto/hash/sha2.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/os/safe_path.h"
#include "common/platform/text/strings.h"
#include "skerry/net/bounded_string_buf.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/metadata/maker_values.h"
#include "skerry/repository/metadata/metadata_processor_v3.h"
#include "skerry/repository/metadata/repository_url.h"
#include "skerry/repository/publish/files/local_files.h"

namespace Orm::Common::Repository {

namespace {

namespace fs = std::filesystem;
using Library::GetFile::CGetFile;
using Library::GetFile::IGetFile;
using Library::GetFile::ShownText;
using Library::GetFile::ShownUrl;
using Skerry::RandomHexName;

// Joined to the repository URL by JoinRepositoryUrl to give the version-1 index that GetIndexUrl
// returns and Synchronize hands to the processor.
constexpr char kInfoFileSuffix[] = "/info.meta";
// Joined to the repository URL by GetPackageList; the text found there becomes the package-list
// filter that GetProductInfos applies.
constexpr char kPackageListSuffix[] = "/PackageList.data";
// RandomHexName fills each '%' with a hexadecimal digit, giving one fresh folder per download,
// such as "3f0a-91c2-07be-d4e5".
constexpr char kUniqueFolderPattern[] = "%%%%-%%%%-%%%%-%%%%";
// Sixteen '%' become sixteen hexadecimal digits; TemporaryPath appends the URL's extension when
// the result is still a plain name.
constexpr char kSingleFilePattern[] = "orm.repository.%%%%%%%%%%%%%%%%";
// Takes the place of a server file name that is empty, "." or ".." or otherwise not a plain
// relative name.
constexpr char kFallbackFileName[] = "file.dat";
// RefreshPackageListFilter skips a refresh while m_clock() shows at most this long since the last
// one.
constexpr auto kPackageListLifetime = std::chrono::seconds(900);
// Documents (metadata, manifests, package lists, companion documents) are
// read whole into memory: a server must not be able to make that unbounded.
constexpr uint64_t kMaxDocumentSize = 64ull << 20;

// Sets a progress check on the client for one transfer and takes it off again.
class ScopedProgressCheck {
 public:
  // The callback may throw to cut the transfer short, as the size checks in DownloadWithETag do.
  ScopedProgressCheck(IGetFile& client, Library::GetFile::ProgressCallback check) : m_client(client) {
    m_client.SetProgressCallback(std::move(check));
  }
  // Taken off again so that a callback which captures locals by reference does not stay on a
  // client that outlives the scope.
  ~ScopedProgressCheck() { m_client.SetProgressCallback(nullptr); }
  // Not copyable, so exactly one guard clears the callback.
  ScopedProgressCheck(const ScopedProgressCheck&) = delete;
  ScopedProgressCheck& operator=(const ScopedProgressCheck&) = delete;

 private:
  // Held by reference: the client must outlive the guard.
  IGetFile& m_client;
};

// The byte at which the file name of a URL starts (after its last '/' or
// '\'), or npos when the URL has no separator.
size_t FileNameStart(const std::string& url) {
  const size_t separator = url.find_last_of("/\\");
  return separator == std::string::npos ? std::string::npos : separator + 1;
}

// Reads the file in large blocks and hands each to consume.
template <typename Consume>
void ReadFileBlocks(const std::string& path, Consume consume) {
  // Opens an existing file for reading; a missing or unreadable file throws before any digest work
  // is done.
  OsFile* file = OsFileOpen(path.c_str(), kOsFileRead, kOsFileOpenExisting);
  if (file == nullptr) throw RepositoryException("Failed to open file for checksum verification", 2);
  const int64_t read = OsFileReadBlocks(file, -1, [&](const uint8_t* data, size_t size) {
    consume(reinterpret_cast<const char*>(data), size);
    return true;
  });
  // Closed before the result is judged, so a failed read does not leave the handle open.
  OsFileClose(file);
  if (read < 0) throw RepositoryException("Failed to open file for checksum verification", 2);
}

// "de_DE" -> "de-de": the first '_' becomes '-', everything lower case.
std::string NormalisedLanguage(std::string language) {
  // Only the first '_' changes. For example, "zh_Hant_TW" becomes "zh-hant_tw".
  const size_t underscore = language.find('_');
  if (underscore != std::string::npos) language[underscore] = '-';
  // The cast to unsigned char keeps bytes above 0x7F out of tolower's undefined range.
  for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return language;
}

// Each product's sort key is computed once: the parsed VersionID, the normalised language and the
// product that is written back to result.
struct SortKey {
  int64_t version;
  std::string language;
  ProductInfoPtr product;
};

// Whether a goes before b: by version; for equal versions "en-us" first, then
// the languages in byte order. A product without language never goes after
// one of the same version.
bool GoesBefore(const SortKey& a, const SortKey& b) {
  // Different versions compare numerically. When the versions are equal and b has no language, a
  // never goes first, so a product without a language is never placed after another of its
  // version.
  if (a.version != b.version || b.language.empty()) return a.version < b.version;
  // At equal versions: "de-de" against "en-us" gives false, "en-us" against "de-de" gives true,
  // and "de-de" against "fr-fr" gives true.
  if (a.language == b.language || b.language == "en-us") return false;
  if (a.language == "en-us") return true;
  return a.language < b.language;
}

}  // namespace

// m_url is set in the initialiser list, so it is already resolved when ConfigureMetadataProcessor
// passes it to a new processor.
CRepository::CRepository(const std::string& server, const std::string& temporaryFolder,
                         MetadataProcessorPtr processor)
    : m_url(ResolveUrl(server)), m_temporaryFolder(temporaryFolder), m_processor(std::move(processor)) {
  // Both constructors leave m_processor non-null, which the setters and Synchronize rely on.
  if (!m_processor) ConfigureMetadataProcessor(true);
}

// m_proxyOn makes ApplyProxy put this proxy on every client, for packages and documents alike; a
// nonzero proxyFlag becomes true.
CRepository::CRepository(const std::string& server, const std::string& temporaryFolder,
                         const std::string& proxyHost, int32_t proxyPort, const std::string& proxyUser,
                         const std::string& proxyPassword, int32_t proxyFlag, MetadataProcessorPtr processor)
    : m_url(ResolveUrl(server)),
      m_temporaryFolder(temporaryFolder),
      m_proxyOn(true),
      m_proxyHost(proxyHost),
      m_proxyPort(proxyPort),
      m_proxyUser(proxyUser),
      m_proxyPassword(proxyPassword),
      m_proxyFlag(proxyFlag != 0),
      m_processor(std::move(processor)) {
  if (!m_processor) ConfigureMetadataProcessor(true);
}

std::string CRepository::ResolveUrl(const std::string& server) {
  // Only an exact match with kAutoSelect is replaced; any other text, even an empty one, is kept
  // as the URL.
  if (server == Skerry::kAutoSelect) return Skerry::DefaultRepositoryUrl();
  return server;
}

// The name and version also form the User-Agent of every client that CreateDownloader makes.
void CRepository::SetProductName(const std::string& name) {
  m_productName = name;
  m_processor->SetProductName(name);
}

void CRepository::SetProductVersion(const std::string& version) {
  m_productVersion = version;
  m_processor->SetProductVersion(version);
}

void CRepository::SetLogger(const std::shared_ptr<spdlog::logger>& logger) {
  m_logger = logger;
  m_processor->SetLogger(logger);
}

// The package list comes first, so the filter is ready before GetProductInfos is called.
void CRepository::Synchronize() {
  GetPackageList();
  m_processor->Synchronize(m_url, GetIndexUrl(), 1);
}

std::string CRepository::GetIndexUrl() const { return JoinRepositoryUrl(m_url, kInfoFileSuffix); }

void CRepository::GetProductInfos(const CProductCondition& condition, ProductInfoList& result) {
  m_processor->GetProductInfos(condition, result);
  if (m_packageListFilter) m_packageListFilter->Apply(result);
  // With fewer than two products, no VersionID is parsed, so a malformed one goes unnoticed.
  if (result.size() < 2) return;

  // Every version is converted before anything moves, so that a bad one
  // leaves the list whole; the stable sort keeps equal products in the
  // order the processor gave them.
  std::vector<SortKey> keys;
  keys.reserve(result.size());
  for (const ProductInfoPtr& product : result) {
    // A VersionID such as "1.2" throws boost::bad_lexical_cast here, while result is still
    // untouched.
    const int64_t version = boost::lexical_cast<int64_t>(product->Get<std::string>(Slot::VersionID));
    keys.push_back(SortKey{version, NormalisedLanguage(product->Get<std::string>(Slot::Language)), product});
  }
  std::stable_sort(keys.begin(), keys.end(), GoesBefore);
  // keys has exactly result's size, so the sorted products fill the same slots.
  for (size_t i = 0; i < keys.size(); ++i) result[i] = std::move(keys[i].product);
}

std::unique_ptr<CGetFile> CRepository::CreateDownloader(const TraceLoggerPtr& traceLogger) const {
  auto client = std::make_unique<CGetFile>(6, traceLogger);
  client->SetUserAgent(m_productName, m_productVersion, "", "");
  client->SetSpreadControl(false);
  // Clients made here reuse the connections that this repository's earlier downloads left open.
  client->ShareConnections(m_connections);
  return client;
}

void CRepository::ApplyProxy(IGetFile& client) const {
  if (m_proxyOn)
    client.SetProxy(m_proxyHost, static_cast<uint16_t>(m_proxyPort), m_proxyUser, m_proxyPassword,
                    m_proxyFlag);
}

bool CRepository::DownloadWithETag(IGetFile& client, const std::string& url, std::string& etag,
                                   std::string& content, ResponseHeaders& headers) const {
  // No local file: the body goes to the stream set up below.
  client.SetUrl(url, "");
  // The metadata processor's own client shares the connections as well.
  client.ShareConnections(m_connections);
  // An empty text also removes a line that an earlier call left on the client.
  client.SetExtraHeaders(etag.empty() ? std::string() : "If-None-Match: " + etag + "\r\n");
  ApplyProxy(client);
  // Builds the refusal used by both the progress check and the catch below, so a body that is too
  // large is reported the same way whichever trips first.
  const auto tooLarge = [&url] {
    return std::runtime_error("Repository: Refused document '" + ShownUrl(url) + "': larger than " +
                              std::to_string(kMaxDocumentSize) + " bytes");
  };
  // The buffer refuses writes past kMaxDocumentSize (64 MiB); when it reports that it was
  // exceeded, the client's own error is replaced by the size refusal.
  Library::GetFile::BoundedStringBuf buffer(kMaxDocumentSize);
  std::ostream stream(&buffer);
  bool downloaded = false;
  {
    // A declared length past the limit is refused at the first piece.
    const ScopedProgressCheck check(client, [&tooLarge](uint64_t, uint64_t expected) {
      if (expected > kMaxDocumentSize) throw tooLarge();
    });
    try {
      downloaded = client.DownloadToStream(stream, headers);
    } catch (const std::exception&) {
      if (buffer.Exceeded()) throw tooLarge();
      throw;
    }
  }
  // Reached only when the transfer returned; the progress check is already off the client.
  content = buffer.Take();
  const auto found = headers.find("ETag");
  // Without an ETag header the value that was sent stays. For example, an "abc" sent and an answer
  // without the header leave "abc".
  if (found != headers.end()) etag = found->second;
  return downloaded;
}

std::string CRepository::TemporaryPath(const std::string& url, bool uniqueFolder) const {
  const size_t nameStart = FileNameStart(url);
  if (uniqueFolder) {
    // A URL without a separator yields an empty name, which the check below turns into
    // kFallbackFileName.
    std::string name = nameStart == std::string::npos ? std::string() : url.substr(nameStart);
    // The name comes from the server: only a plain name may land in the
    // unique folder (an empty one, "." or ".." would name the folder or its parent).
    if (!PathIsSafeRelative(name.c_str(), name.size())) name = kFallbackFileName;
    // For example, ".../pkg/setup.msi" lands at "<temporary
    // folder>/<xxxx-xxxx-xxxx-xxxx>/setup.msi".
    return (fs::path(m_temporaryFolder) / RandomHexName(kUniqueFolderPattern) / name).string();
  }
  std::string extension;
  const size_t dot = url.rfind('.');
  if (dot != std::string::npos && (nameStart == std::string::npos || dot >= nameStart))
    extension = url.substr(dot);
  std::string name = RandomHexName(kSingleFilePattern) + extension;
  // A server extension that makes the name unsafe is dropped, leaving only the random name.
  if (!PathIsSafeRelative(name.c_str(), name.size())) name = RandomHexName(kSingleFilePattern);
  return (fs::path(m_temporaryFolder) / name).string();
}

bool CRepository::DownloadPackage(const ProductInfoPtr& product, std::string& etag, std::string& localFile,
                                  ResponseHeaders& headers, bool verify, bool uniqueFolder,
                                  const TraceLoggerPtr& traceLogger) const {
  // Without a URL, the empty text goes to the client.
  const std::string url = product->Has(Slot::URL) ? product->Get<std::string>(Slot::URL) : std::string();
  if (m_logger) m_logger->info("Repository: Downloading repository package '{}'", ShownUrl(url));

  // The declared size bounds what the transfer may write; without one the
  // ceiling does.
  const int64_t declared = product->Has(Slot::Size) ? product->Get<int>(Slot::Size) : 0;
  // A size of 0 or below counts as absent, and the ceiling applies.
  const uint64_t limit = declared > 0 ? static_cast<uint64_t>(declared) : m_unsizedPackageCeiling;
  // Built before the download because the progress lambda captures it by reference for the
  // client's lifetime.
  const std::string refusal =
      "Repository: Refused package '" + ShownUrl(url) + "': larger than " +
      (declared > 0 ? "its size of " + std::to_string(limit) + " bytes"
                    : std::to_string(limit) + " bytes, the ceiling for a package without a size");
  bool downloaded = false;
  {
    // The client lives only for this scope, so it is gone before verification reads the file.
    std::unique_ptr<CGetFile> client = CreateDownloader(traceLogger);
    client->SetExtraHeaders(etag.empty() ? std::string() : "If-None-Match: " + etag + "\r\n");
    // Set before the download, so the caller has the path even when the transfer throws; the
    // mirror creator removes its folder then.
    localFile = TemporaryPath(url, uniqueFolder);
    const fs::path folder = fs::path(localFile).parent_path();
    fs::create_directories(folder);
    client->SetUrl(url, localFile);
    ApplyProxy(*client);
    // Either bound throws. For example, with a size of 1000, a declared length of 1500 refuses the
    // transfer before the body arrives, and so does the 1001st byte received.
    client->SetProgressCallback([&refusal, limit](uint64_t received, uint64_t expected) {
      if (received > limit || expected > limit) throw std::runtime_error(refusal);
    });
    try {
      downloaded = client->Download(headers);
    } catch (...) {
      // The transfer removed its partial file; a unique folder it leaves empty goes too.
      if (uniqueFolder) {
        std::error_code ignored;
        // fs::remove deletes only an empty folder, and its error is ignored.
        fs::remove(folder, ignored);
      }
      throw;
    }
  }
  if (downloaded && m_logger)
    m_logger->info("Repository: Successfully downloaded repository package '{}' to '{}'", ShownUrl(url),
                   ShownText(localFile));
  // A "not modified" answer writes no file: there is nothing to check.
  if (!verify || !downloaded) return downloaded;

  if (m_logger)
    m_logger->info("Repository: Verifying integrity of downloaded repository package '{}'", ShownUrl(url));
  // With no digest function given, the file is read here.
  const PackageDigest digest = CheckPackageDigest(product, localFile);
  if (digest.matches) {
    if (m_logger)
      m_logger->info("Repository: Successfully verified downloaded repository package (checksum: {})",
                     digest.computed);
    return downloaded;
  }
  if (m_logger)
    m_logger->error("Repository: Downloaded repository package verification failed (computed: {}, expected: {})",
                    digest.computed, ShownText(digest.expected));
  throw RepositoryException("Package is corrupted or incomplete", 2);
}

CRepository::PackageDigest CRepository::CheckPackageDigest(const ProductInfoPtr& product,
                                                           const std::string& localFile,
                                                           const FileDigestFunction& fileDigest) {
  // SHA-256 is chosen only when Hash256 is present and non-empty; otherwise Hash decides, and it
  // is SHA-1.
  const bool useSha256 = product->Has(Slot::Hash256) && !product->Get<std::string>(Slot::Hash256).empty();
  PackageDigest digest;
  digest.expected = useSha256                  ? product->Get<std::string>(Slot::Hash256)
                    : product->Has(Slot::Hash) ? product->Get<std::string>(Slot::Hash)
                                               : std::string();
  // The digest function returns raw bytes; only the hexadecimal form is compared and logged.
  digest.computed =
      ToHexString(fileDigest ? fileDigest(localFile, useSha256) : ComputeFileDigest(localFile, useSha256));
  // Ignoring case lets upper-case hexadecimal in the metadata match the lower-case computed
  // digest.
  digest.matches = EqualIgnoringCase(digest.computed, digest.expected);
  return digest;
}

std::string CRepository::ComputeFileDigest(const std::string& path, bool sha256) {
  return sha256 ? ComputeFileSha256(path) : ComputeFileSha1(path);
}

std::string CRepository::ComputeFileSha1(const std::string& path) {
  Sha1Context context;
  Sha1Init(&context);
  ReadFileBlocks(path, [&](const char* data, size_t size) { Sha1Update(&context, data, size); });
  Sha1Final(&context);
  return std::string(reinterpret_cast<const char*>(Sha1GetDigest(&context)), kSha1DigestSize);
}

std::string CRepository::ComputeFileSha256(const std::string& path) {
  Sha256Context context;
  // Init and Final report failure with a nonzero result, which becomes a RepositoryException.
  if (Sha256Init(&context) != 0)
    throw RepositoryException("Failed to initialize SHA256 checksum verification", 2);
  ReadFileBlocks(path, [&](const char* data, size_t size) { Sha256Update(&context, data, size); });
  uint8_t digest[kSha256DigestSize];
  if (Sha256Final(&context, digest, sizeof digest) != 0)
    throw RepositoryException("Failed to finalize SHA256 checksum verification", 2);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string CRepository::ToHexString(const std::string& bytes) {
  // High nibble, then low nibble. For example, the byte 0xA7 gives "a7".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

void CRepository::VerifyFileContentSignature(const std::string& signedContent, std::string& payload) {
  static const std::string kFailure = "VerifyFileContentSignature: Failed to validate PGP signature";
  MemoryInputStream memory;
  BinaryInputStream binary;
  if (memory.Open(signedContent.data(), signedContent.size(), false) != 0 || binary.Attach(&memory) != 0)
    throw std::runtime_error(kFailure + " with code: 9");

  // The trusted certifier is a setting: a key file that cannot be used fails
  // the check, it never falls back to the built-in key.
  PgpCertifier certifier;
  // A certifier that cannot load fails the check, with its own error text.
  if (certifier.Load() != 0) throw std::runtime_error(kFailure + ": " + certifier.ErrorText());

  uint64_t offset = 0;
  uint64_t length = 0;
  const int32_t code = PgpVerifyCertifiedContent(&binary, certifier, kPgpRepositorySignerName, &offset, &length);
  switch (code) {
    case kPgpOk:
      payload = signedContent.substr(offset, length);
      return;
    case kPgpNoTrustedSigner:
      throw std::runtime_error(kFailure + ": Untrusted signer");
    case kPgpMismatch:
      throw std::runtime_error(kFailure + ": Signed hash doesn't correspond verified content");
    case kPgpMalformed:
      throw std::runtime_error(kFailure + ": Error while parsing");
    // Any other result is reported by its number.
    default:
      throw std::runtime_error(kFailure + " with code: " + std::to_string(code));
  }
}

void CRepository::GetPackageList() {
  // The maker's own repositories carry no package list.
  for (std::string_view suffix : Skerry::kMakerRepositoryDomainSuffixes) {
    // A match anywhere in the URL returns before any download, leaving the filter as it was.
    if (m_url.find(suffix) != std::string::npos) return;
  }
  // RefreshPackageListFilter is public, so a test can hand in its own download in place of this
  // one.
  RefreshPackageListFilter([this] { return DownloadText(JoinRepositoryUrl(m_url, kPackageListSuffix)); });
}

void CRepository::RefreshPackageListFilter(const std::function<std::string()>& download) {
  // On the first call m_refreshed is false, so a download always happens. With a refresh at t, a
  // call at t+900 s is skipped and one at t+901 s downloads.
  if (m_refreshed && m_clock() - m_lastRefresh <= kPackageListLifetime) {
    if (m_logger) m_logger->info("Cache is up to date - skipping sync");
    return;
  }
  try {
    const std::string text = download();
    if (m_logger) m_logger->info("Downloaded package list content: {}", ShownText(text));
    // An empty list keeps whatever filter an earlier refresh built.
    if (!text.empty()) {
      std::unordered_set<std::string> paths;
      // A parse error reaches the catch below as well and leaves no filter.
      ParsePackageList(text, paths);
      m_packageListFilter = std::make_shared<CPackageListFilter>(paths);
    }
  } catch (const std::exception& e) {
    if (m_logger)
      m_logger->error("Unable to download package list: {} Assuming all packages are available.",
                      ShownText(e.what()));
    // Without a filter, GetProductInfos keeps every product.
    m_packageListFilter.reset();
  }
  // A failed download is not tried again within the lifetime either.
  m_lastRefresh = m_clock();
  m_refreshed = true;
}

std::string CRepository::DownloadText(const std::string& url) const {
  // The client has no trace logger, and an empty etag asks for the whole document.
  std::unique_ptr<CGetFile> client = CreateDownloader(nullptr);
  std::string etag;
  std::string body;
  ResponseHeaders headers;
  (void)DownloadWithETag(*client, url, etag, body, headers);
  return body;
}

void CRepository::ConfigureMetadataProcessor(bool processEulas) {
  // The processor calls back into this object, which owns it and so outlives it.
  MetadataDownloadFunction download = [this](IGetFile& client, const std::string& url, std::string& etag,
                                             std::string& content, ResponseHeaders& headers) {
    return DownloadWithETag(client, url, etag, content, headers);
  };
  // Static, so it does not depend on this object.
  MetadataContentFunction content = [](const std::string& input, std::string& output) {
    VerifyFileContentSignature(input, output);
  };
  m_processor = MetadataProcessorPtr(
      new v3::CMetadataProcessorV3(download, download, content, m_url, processEulas));
}

}  // namespace Orm::Common::Repository
