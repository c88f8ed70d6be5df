// CDownloadManager: URL splitting, host checks, the transfer loop with validators and redirects, retries with the resume cache.
#include "updater/net/download/download_manager.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/platform/text/base64.h"
#include "common/platform/settings/ini_file.h"
#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/os/os_socket.h"
#include "common/platform/os/safe_path.h"
#include "common/platform/text/strings.h"
#include "updater/net/download/cache_tags.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/net/transport/connection/host_port.h"
#include "updater/net/transport/connection/net_result.h"
#include "updater/net/trust/engine/server_cert_check.h"
#include "updater/net/transport/http/url_text.h"

namespace {

// A resume that brings less than this counts as small; this many small ones
// in a row end the download with the transfer error.
constexpr int64_t kMinResumeGain = 64 * 1024;
// Small resumes are counted only from the second attempt on, in DownloadFile.
constexpr int kMaxSmallResumes = 8;

// Prefixes are upper case and matched without case. The prefix length also marks where the host
// starts.
struct SchemeEntry {
  const char* prefix;
  uint32_t kind;
};

// Searched in this order.
constexpr SchemeEntry kSchemes[] = {
    {"FTP://", kSchemeFtp},
    {"HTTP://", kSchemeHttp},
    {"HTTPS://", kSchemeHttps},
    {"FILE:", kSchemeFile},
};

// An empty text counts as not ending with a slash, so an empty base gets one appended.
bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

// True when the text begins with a URI scheme of two or more characters and
// its ":" ("FILE:/etc/x", "mailto:x"): an absolute reference, never a name to
// be joined to the current directory. One letter before the ":" is a drive.
bool HasSchemeName(const char* text) {
  const char* p = text;
  if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
  // Any character before the colon other than a letter, digit, '+', '-' or '.' means no scheme, so
  // "a/b:c" is a relative name.
  for (++p; *p != '\0' && *p != ':'; ++p) {
    const char c = *p;
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '+' || c == '-' || c == '.';
    if (!allowed) return false;
  }
  // For "c:/x" the loop stops at ':' after one character, so p - text is 1: a drive, not a scheme.
  // For "http:x" it is 4.
  return *p == ':' && p - text >= 2;
}

// A Location that names HTTP or HTTPS, or no scheme at all.
bool IsHttpLocation(const char* location) {
  // A relative Location passes here. Fetch checks the scheme again after resolving it.
  if (!HasSchemeName(location)) return true;
  return StrNICmp(location, "http://", 7) == 0 || StrNICmp(location, "https://", 8) == 0;
}

// Scheme kind, host name (without brackets) and port of a split HTTP(S) URL:
// where its credentials belong.
struct Origin {
  uint32_t kind = kSchemeNone;
  char host[256] = {};
  uint32_t port = 0;

  // A port that is 0 or absent in hostText takes the scheme default. So "h" and "h:443" are the
  // same HTTPS origin.
  static Origin Of(uint32_t kind, const char* hostText) {
    Origin o;
    o.kind = kind;
    o.port = ParseHostPort(hostText, o.host, sizeof o.host);
    if (o.port == 0) o.port = kind == kSchemeHttps ? 443 : 80;
    return o;
  }
  // Hosts compare without case, while scheme and port must match exactly. An HTTPS-to-HTTP
  // redirect on the same host is therefore a different origin.
  bool Same(const Origin& other) const {
    return kind == other.kind && port == other.port && StrICmp(host, other.host) == 0;
  }
};

}  // namespace

// ---- URL texts -------------------------------------------------------------

bool SplitDownloadUrl(CDownloadManager* manager, const char* url) {
  if (manager == nullptr || url == nullptr) return false;
  char buffer[4112];
  buffer[0] = '\0';
  // Texts starting with two slashes or two backslashes, or with one character and ':', get "FILE:"
  // in front. "C:\dir\f" becomes "FILE:C:/dir/f".
  const bool shareOrDrive = (url[0] == '\\' && url[1] == '\\') || (url[0] == '/' && url[1] == '/') ||
                            (url[0] != '\0' && url[1] == ':');
  if (shareOrDrive) StrCopy(buffer, sizeof buffer, "FILE:");
  StrAppend(buffer, sizeof buffer, url);
  // Backslashes become slashes everywhere, in HTTP URLs too, before the scheme is matched.
  StrReplaceChar(buffer, '\\', '/');

  const SchemeEntry* scheme = nullptr;
  for (const SchemeEntry& entry : kSchemes) {
    if (StrNICmp(buffer, entry.prefix, std::strlen(entry.prefix)) == 0) {
      scheme = &entry;
      break;
    }
  }
  // An unknown scheme leaves host_, path_ and fileName_ as they were.
  if (scheme == nullptr) return false;
  manager->schemeKind_ = scheme->kind;
  char* rest = buffer + std::strlen(scheme->prefix);

  manager->fileName_[0] = '\0';
  if (char* last = std::strrchr(rest, '/')) {
    StrCopy(manager->fileName_, sizeof manager->fileName_, last + 1);
    last[1] = '\0';
  }
  // A FILE URL has no host: the directory part, slash included, becomes the path.
  if (scheme->kind == kSchemeFile) {
    manager->host_[0] = '\0';
    StrCopy(manager->path_, sizeof manager->path_, rest);
    return true;
  }
  manager->path_[0] = '\0';
  // The first slash starts the path. Rest "h/a/" gives host "h" and path "/a/", and a bare host
  // leaves the path empty.
  if (char* first = std::strchr(rest, '/')) {
    StrCopy(manager->path_, sizeof manager->path_, first);
    *first = '\0';
  }
  StrCopy(manager->host_, sizeof manager->host_, rest);
  return true;
}

bool UrlToCachePath(const char* base, const char* url, const char* suffix, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (url == nullptr) return false;
  const size_t length = std::strlen(url);
  std::string rest;
  const char* colon = std::strchr(url, ':');
  // A drive path "C:\x\f" becomes "C\x\f": the letter stays and the colon is dropped.
  if (colon == url + 1 && (colon[1] == '\\' || colon[1] == '/')) {
    // A drive path keeps its letter as the first folder.
    rest.assign(1, url[0]);
    rest += colon + 1;
  } else if (colon != nullptr) {
    if (length < static_cast<size_t>(colon - url) + 3) return false;
    rest = colon + 3;
  } else {
    // Without a colon, only a share path with two leading slashes or backslashes is accepted.
    // "//srv/d/f" gives "srv/d/f".
    if (length < 2 || !((url[0] == '/' && url[1] == '/') || (url[0] == '\\' && url[1] == '\\'))) {
      return false;
    }
    rest = url + 2;
  }
  // The suffix is joined with exactly one slash between it and the URL part.
  if (suffix != nullptr && suffix[0] != '\0') {
    if (!EndsWithSlash(rest)) rest += '/';
    rest += suffix;
  }
  // Only the part taken from the URL is changed: the base names a real folder.
  for (char& c : rest) {
    // Colons such as a port separator become '_', so "h:8080/a" gives "h_8080/a".
    if (c == ':') c = '_';
  }
  return PathJoinUnder(base, rest.c_str(), out, size);
}

HostAddressList* ResolveHostAddresses(const char* host) {
  char name[256];
  const uint32_t port = ParseHostPort(host, name, sizeof name);
  OsAddress* addresses = OsResolveAddress(name, static_cast<int32_t>(port), kOsResolveStream);
  if (addresses == nullptr) return nullptr;
  uint64_t count = 0;
  // A first pass counts the addresses, so one calloc holds the header and all entries. The caller
  // releases the list with free.
  for (OsAddress* a = addresses; a != nullptr; a = OsAddressNext(a)) ++count;
  auto* list = static_cast<HostAddressList*>(
      std::calloc(1, sizeof(HostAddressList) + count * sizeof(HostAddressEntry)));
  if (list == nullptr) {
    OsAddressListFree(addresses);
    return nullptr;
  }
  list->count = count;
  uint64_t filled = 0;
  for (OsAddress* a = addresses; a != nullptr; a = OsAddressNext(a)) {
    HostAddressEntry& entry = list->entries[filled];
    // Addresses of other families are skipped but still counted, so the last count minus filled
    // entries stay zeroed with length 0.
    if (OsAddressFamily(a) == kOsFamilyIPv4) {
      entry.family = 2;
      entry.length = 4;
      std::memcpy(entry.address, OsAddressIPv4(a, nullptr), 4);
    } else if (OsAddressFamily(a) == kOsFamilyIPv6) {
      entry.family = 10;
      entry.length = 16;
      std::memcpy(entry.address, OsAddressIPv6(a, nullptr), 16);
    } else {
      continue;
    }
    ++filled;
  }
  OsAddressListFree(addresses);
  return list;
}

void StopAllTransfers() { OsWakeupSocketSignal(); }

int32_t ExtractIniDataFile(const char* section, const char* target, const char* iniPath) {
  if (section == nullptr || target == nullptr || iniPath == nullptr) return kNetErrIniMissing;
  std::string text;
  {
    // The ini cache is touched only under the lock. The lines are copied into text, so the lock is
    // released before decoding and writing.
    IniLock lock;
    const CIniFile* ini = IniCacheFind(iniPath);
    if (ini == nullptr || !ini->IsLoaded()) return kNetErrIniMissing;
    try {
      // Keys data0000, data0001 and so on are read in order until the first missing or empty one.
      // A gap ends the data, and no data0000 gives an empty text.
      for (int count = 0;; ++count) {
        char key[32];
        StrFormat(key, sizeof key, "data%04d", count);
        const char* value = ini->GetString(section, key, "");
        if (value == nullptr || value[0] == '\0') break;
        text += value;
      }
    } catch (const std::bad_alloc&) {
      return kNetErrNoMemory;
    }
  }

  // Decoded base64 is never longer than its text, so text.size() + 1 bytes are enough. The extra
  // byte keeps the allocation non-zero for an empty text.
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[text.size() + 1]);
  if (data == nullptr) return kNetErrNoMemory;
  uint64_t decoded = 0;
  if (!Base64Decode(text.data(), text.size(), data.get(), text.size() + 1, &decoded)) {
    return kNetErrBadBase64;
  }
  // Written aside and renamed over the target: no half-written file is left,
  // and a failed write keeps an earlier target as it was.
  OsFileSave* save = OsFileSaveBegin(target);
  if (save == nullptr) return kNetErrTargetCreate;
  // An empty decode skips the write and goes straight to the commit.
  if (decoded > 0 &&
      OsFileWrite(OsFileSaveHandle(save), data.get(), decoded) != static_cast<int64_t>(decoded)) {
    const int32_t r = AdjustFileError(kNetErrFileWrite);
    OsFileSaveAbort(save);
    return r;
  }
  // The commit writes out what the stream still holds.
  return OsFileSaveCommit(save) == 0 ? kNetOk : AdjustFileError(kNetErrFileWrite);
}

// ---- The manager -------------------------------------------------------------

CDownloadManager::CDownloadManager() = default;

// A set tcpProtocol_ means Initialize ran and Uninitialize has not, since Uninitialize resets it.
CDownloadManager::~CDownloadManager() {
  if (tcpProtocol_ != nullptr) Uninitialize();
}

// The members that use the transports dereference them without a check, so this must run first. A
// failed cache open is ignored, leaving an empty index.
void CDownloadManager::Initialize(const char* cacheFolder) {
  (void)cache_.Open(cacheFolder);
  tcpProtocol_ = std::make_unique<CTcpProtocol>();
  httpTransport_ = std::make_unique<CHttpTransport>(tcpProtocol_.get(), false);
  sslProtocol_ = std::make_unique<CSslProtocol>();
  httpsTransport_ = std::make_unique<CHttpTransport>(sslProtocol_.get(), true);
  fileTransport_ = std::make_unique<CSmbTransport>();
  // No handshake of this manager runs without the check.
  InstallCertificateCheck();
  host_[0] = '\0';
  path_[0] = '\0';
  fileName_[0] = '\0';
  hostVerdicts_.clear();
  flags_ = 0;
  schemeKind_ = kSchemeNone;
  OsWakeupSocketOpen();
}

void CDownloadManager::Uninitialize() {
  // The wakeup socket is closed first. Each transport is then reset before the protocol object
  // whose pointer it was given.
  OsWakeupSocketClose();
  hostVerdicts_.clear();
  fileTransport_.reset();
  httpsTransport_.reset();
  sslProtocol_.reset();
  httpTransport_.reset();
  tcpProtocol_.reset();
}

void CDownloadManager::InstallCertificateCheck() {
  // The HTTPS transport is passed as the callback's context.
  sslProtocol_->SetVerifyCallback(VerifyServerCertificate, httpsTransport_.get());
}

// Forgets the host verdicts, so each host is asked again. It also undoes Abort: the shared socket
// abort flag and each protocol's cancel and tunnel state.
void CDownloadManager::Reset(bool forgetUserAgent) {
  hostVerdicts_.clear();
  OsSocketAbortFlag.exchange(0);
  tcpProtocol_->SetCancel(false);
  tcpProtocol_->SetTunnel(false);
  httpTransport_->Reset(forgetUserAgent);
  OsSocketAbortFlag.exchange(0);
  sslProtocol_->SetCancel(false);
  sslProtocol_->SetTunnel(false);
  httpsTransport_->Reset(forgetUserAgent);
  fileTransport_->ClearAbort();
}

// Returns the socket abort flag as it was before this call, so the caller can tell whether an
// abort was already pending.
uint8_t CDownloadManager::Abort() {
  fileTransport_->SetAbort();
  httpsTransport_->SetAbort();
  const uint8_t previous = OsSocketAbortFlag.exchange(1);
  sslProtocol_->SetCancel(true);
  httpTransport_->SetAbort();
  OsSocketAbortFlag.exchange(1);
  tcpProtocol_->SetCancel(true);
  return previous;
}

void CDownloadManager::CloseConnections() {
  tcpProtocol_->Close();
  sslProtocol_->Close();
}

void CDownloadManager::ExpireCache() { (void)cache_.Expire(); }

// The folder gets a trailing slash before it is handed to the HTTPS transport, and the check is
// installed again afterwards.
void CDownloadManager::SetCertificateCacheDir(const char* folder) {
  char text[4096];
  StrCopy(text, sizeof text, folder);
  OsPathAddSlash(text, sizeof text);
  httpsTransport_->SetCertificateCacheDir(text);
  InstallCertificateCheck();
}

SchemePrefix CDownloadManager::GetSchemePrefix() const {
  for (const SchemeEntry& entry : kSchemes) {
    if (entry.kind == schemeKind_) return {entry.prefix, true};
  }
  return {nullptr, false};
}

bool CDownloadManager::CheckHostAllowed(const UPDATER_PARAMS* params, const char* url) {
  if (params == nullptr || params->callback == nullptr) return false;
  // Freed on every way out, a host callback that throws included.
  struct Free {
    void operator()(HostAddressList* list) const { std::free(list); }
  };
  // It is host_ that is resolved, not url, so SplitDownloadUrl must already have run on that url.
  const std::unique_ptr<HostAddressList, Free> owned(ResolveHostAddresses(host_));
  HostAddressList* list = owned.get();
  std::array<uint8_t, 16> key{};
  // Verdicts are keyed by the first address's 16 bytes; an IPv4 entry fills four, and calloc left
  // the rest zero. A host that does not resolve is never cached, and the callback is asked each
  // time with a null list.
  const bool keyed = list != nullptr && list->count > 0 && list->entries[0].length != 0;
  if (keyed) {
    std::memcpy(key.data(), list->entries[0].address, 16);
    auto found = hostVerdicts_.find(key);
    if (found != hostVerdicts_.end()) return found->second.refused != 0;
  }
  ServerCheckRecord record{};
  record.address = list;
  StrCopy(record.url, sizeof record.url, url);
  // The callback refuses a host only by returning exactly 1; any other value allows it.
  const bool refused = params->callback(UPD_EVENT_SERVER_CHECK, &record, params->userData) == 1;
  if (keyed) hostVerdicts_[key] = Verdict{list->entries[0], static_cast<uint8_t>(refused ? 1 : 0)};
  return refused;
}

int32_t CDownloadManager::Download(const char* url, const char* target,
                                   const UPDATER_PARAMS* params, int32_t progressId,
                                   bool conditional, const char* mirrorBase,
                                   const char* resumePath, CBuffer* out, bool spreadControl,
                                   bool skipHead, const char* domain, std::string* localPath,
                                   uint64_t sizeLimit) {
  HttpResponseInfo info;
  return Fetch(url, target, params, progressId, conditional, mirrorBase, resumePath, out,
               spreadControl, skipHead, domain, localPath, &info, sizeLimit);
}

int32_t CDownloadManager::Fetch(const char* url, const char* target, const UPDATER_PARAMS* params,
                                int32_t progressId, bool conditional, const char* mirrorBase,
                                const char* resumePath, CBuffer* out, bool spreadControl,
                                bool skipHead, const char* domain, std::string* localPath,
                                HttpResponseInfo* info, uint64_t sizeLimit) {
  // info must not be null. out is cleared even when the URL turns out to be bad.
  info->Clear();
  if (out != nullptr) out->Clear();
  if (!SplitDownloadUrl(this, url)) return kNetErrBadUrl;
  char local[4096];
  if (!UrlToCachePath(mirrorBase, url, nullptr, local, sizeof local)) return kNetErrBadUrl;
  if (localPath != nullptr) *localPath = local;

  std::string etag;
  std::string lastModified;
  // Validators go out only on a conditional HTTP(S) fetch whose mirror file exists, so a deleted
  // local copy forces a full body. They are reloaded for each redirect target.
  auto loadValidators = [&] {
    etag.clear();
    lastModified.clear();
    if (conditional && (schemeKind_ == kSchemeHttp || schemeKind_ == kSchemeHttps) &&
        FileExists(local)) {
      LoadVerFileCacheTags(host_, path_, fileName_, params, &etag, &lastModified);
    }
  };
  loadValidators();

  // FILE URLs need localSources_. host_ is overwritten with the directory, and target and out go
  // to the file transport.
  if (schemeKind_ == kSchemeFile) {
    if (!localSources_) return kNetErrBadUrl;
    StrCopy(host_, sizeof host_, path_);
    std::string source = std::string(path_) + fileName_;
    return fileTransport_->ReadFile(params, source.c_str(), target, flags_, progressId, out);
  }
  if (schemeKind_ != kSchemeHttp && schemeKind_ != kSchemeHttps) return kNetErrBadUrl;
  const bool asksHost = params != nullptr && params->callback != nullptr;
  // A refused host gives the connect error before any request is sent.
  if (asksHost && CheckHostAllowed(params, url)) return kNetErrConnect;

  // The update credentials belong to the first server only.
  const Origin origin = Origin::Of(schemeKind_, host_);
  bool credentials = params != nullptr;
  int redirects = 0;
  int32_t r;
  for (;;) {
    // The transport is chosen anew on each pass, since a redirect may switch between HTTP and
    // HTTPS.
    CHttpTransport* transport =
        schemeKind_ == kSchemeHttp ? httpTransport_.get() : httpsTransport_.get();
    HttpDownloadRequest request;
    request.host = host_;
    request.path = path_;
    request.fileName = fileName_;
    request.etag = etag.c_str();
    request.lastModified = lastModified.c_str();
    request.params = params;
    request.user = credentials ? params->userName : nullptr;
    request.password = credentials ? params->password : nullptr;
    request.managerFlags = flags_;
    request.progressId = progressId;
    request.spreadControl = spreadControl;
    request.skipHead = skipHead;
    request.domain = domain;
    request.resumePath = resumePath;
    request.bodyLimit = sizeLimit;
    r = out != nullptr ? transport->DownloadToBuffer(request, out, info)
                       : transport->DownloadToFile(request, target, info);
    // Any result other than the redirect code, success or error alike, ends the loop.
    if (r != kNetErrRedirect) break;

    // kMaxRedirects redirects are followed, and the one after them gives the unexpected-answer
    // code.
    if (++redirects > kMaxRedirects) {
      r = kNetErrUnexpectedAnswer;
      break;
    }
    const SchemePrefix prefix = GetSchemePrefix();
    std::string root = std::string(prefix.present ? prefix.text : "") + host_;
    std::string base = root + path_;
    if (!EndsWithSlash(base)) base += '/';
    // "FILE:/etc/x" and other schemes would otherwise pass for a relative name.
    if (!IsHttpLocation(info->location)) return kNetErrBadUrl;
    char next[4096];
    StrCopy(next, 1024, info->location);
    // A cut URL would name some other file.
    if (!ResolveRelativeUrl(next, sizeof next, base.c_str(), root.c_str())) return kNetErrBadUrl;
    // Splitting the new URL replaces host_, path_ and fileName_. The next request, host check,
    // origin check and validators then all use it.
    if (!SplitDownloadUrl(this, next)) return kNetErrBadUrl;
    // Only HTTP and HTTPS answers may redirect, and only to HTTP or HTTPS.
    if (schemeKind_ != kSchemeHttp && schemeKind_ != kSchemeHttps) return kNetErrBadUrl;
    if (!UrlToCachePath(mirrorBase, next, nullptr, local, sizeof local)) return kNetErrBadUrl;
    if (asksHost && CheckHostAllowed(params, next)) return kNetErrConnect;
    // Once the chain leaves the first origin, credentials stay off, even if a later redirect comes
    // back.
    if (!Origin::Of(schemeKind_, host_).Same(origin)) credentials = false;
    if (localPath != nullptr) *localPath = local;
    loadValidators();
  }

  // A not-modified answer to a conditional request that carried no validators is reported as an
  // unexpected answer instead.
  if (r == kNetErrNotModified && etag.empty() && lastModified.empty() && conditional) {
    r = kNetErrUnexpectedAnswer;
  }
  // Tags are saved under the final URL after any redirects. An empty tag in the answer deletes the
  // stored one.
  if (r == kNetOk && conditional) {
    SaveVerFileCacheTags(host_, path_, fileName_, params, info->etag, info->lastModified);
  }
  return r;
}

int32_t CDownloadManager::DownloadFile(int32_t progressId, const char* url, const char* target,
                                       const UPDATER_PARAMS* params, const char* iniDataPath,
                                       const char* mirrorBase, const char* cacheKey,
                                       bool spreadControl, bool skipHead, const char* domain,
                                       uint64_t sizeLimit) {
  // A url beginning with "data" in any case names a section of the ini file, not a network
  // address.
  if (iniDataPath != nullptr && target != nullptr && url != nullptr &&
      StrNICmp(url, "data", 4) == 0) {
    return ExtractIniDataFile(url, target, iniDataPath);
  }
  HttpResponseInfo info;
  if (cacheKey == nullptr) {
    int32_t r = kNetErrInterrupted;
    // Without a cache key, an interrupted fetch is tried once more. After two interrupts the
    // interrupt code is returned.
    for (int attempt = 0; attempt < 2 && r == kNetErrInterrupted; ++attempt) {
      r = Fetch(url, target, params, progressId, false, mirrorBase, nullptr, nullptr,
                spreadControl, skipHead, domain, nullptr, &info, sizeLimit);
    }
    return r;
  }

  // The resume decision is about this URL, so split it before looking at the kind.
  (void)SplitDownloadUrl(this, url);
  // The cached partial size after the last store, or 0 before any store.
  int64_t stored = 0;
  // A server that sends a few bytes per connection would otherwise be
  // resumed for as long as it keeps sending something.
  int smallResumes = 0;
  for (int attempt = 1;; ++attempt) {
    int32_t r;
    bool grew = false;
    int64_t gained = 0;
    // An empty key or a non-HTTP(S) URL fetches without resume. grew then stays false, so the
    // second interrupt ends the loop.
    if (cacheKey[0] != '\0' && (schemeKind_ == kSchemeHttp || schemeKind_ == kSchemeHttps)) {
      char resume[4096];
      // When the lookup fails, the fetch starts from the beginning.
      const bool resumable = cache_.Lookup(cacheKey, resume, sizeof resume) == kNetOk;
      r = Fetch(url, target, params, progressId, false, mirrorBase, resumable ? resume : nullptr,
                nullptr, spreadControl, skipHead, domain, nullptr, &info, sizeLimit);
      // A body past the file's size (or one that does not decode) is no part
      // of the file: nothing is kept to be continued, and the partial file
      // this attempt started from goes too.
      if (r == kNetOk || r == kNetErrDecode) {
        (void)cache_.Remove(cacheKey);
        return r;
      }
      // Only a target this attempt wrote is a partial download; an attempt
      // that got no body keeps the entry it started from.
      if (info.bodyStarted != 0) {
        // gained is negative when the new partial is smaller or the store fails, since stored then
        // becomes 0.
        const int64_t before = stored;
        int64_t size = 0;
        stored = cache_.Store(cacheKey, target, &size) == kNetOk ? size : 0;
        grew = stored > before;
        gained = stored - before;
      }
    } else {
      r = Fetch(url, target, params, progressId, false, mirrorBase, nullptr, nullptr,
                spreadControl, skipHead, domain, nullptr, &info, sizeLimit);
    }
    if (r != kNetErrInterrupted) return r;
    // From the second attempt on, an interrupt that did not add to the cache ends the download.
    if (attempt >= 2 && !grew) return kNetErrInterrupted;
    if (attempt >= 2) {
      // Interrupts that each add 1000 bytes raise the count from attempt 2, reaching 8 and
      // stopping at attempt 9. A gain of 65536 bytes or more resets the count.
      smallResumes = gained < kMinResumeGain ? smallResumes + 1 : 0;
      if (smallResumes >= kMaxSmallResumes) return kNetErrInterrupted;
    }
  }
}
