// Update-list retrieval: which server is asked in which order, the signed list and its check, the cache copies and conditional requests, redirects, and the list fragments that entries point to.
#pragma once

#include <cstdint>
#include <string>

#include "updater/interface/updater_api.h"

struct CUpdaterContext;
class CDefServersArray;

// Results decided here besides the download stack's (updater_api.h, net_result.h).
enum : int32_t {
  kVerErrFragmentTemp = 0x1002,   // no temporary file for list fragments
  kVerErrCopyToList = 0x101A,     // the cache copy cannot be copied to the list path
  kVerErrBadLink = 0x1203,        // a server, redirect or cache path the list may not use
  kVerErrNoAutoServer = 0x1204,   // an "auto" redirect found no server that delivered the list
};

// The state of the handle's update-list retrieval (one per handle). Every
// operation takes the handle, whose params, download manager, list set and
// path slots it works with.
class CVerFileState {
 public:
  CVerFileState() = default;
  ~CVerFileState() = default;
  CVerFileState(const CVerFileState&) = delete;
  CVerFileState& operator=(const CVerFileState&) = delete;

  // Clears both marks.
  void Reset();

  // The main list into the pair in use (updVerPath / lastUpdVerPath), kind 3.
  [[nodiscard]] int32_t DownloadUpdateVer(CUpdaterContext* handle, bool rotation, int attempts);
  // The mirror's lists into their fixed pairs: "upd.ver" / "lastupd.ver"
  // (kind 3), "upd_dll.ver" / "lastupd_dll.ver" from the sub-folder "dll"
  // (kind 4), "upd_dylib.ver" / "lastupd_dylib.ver" from "dylib" (kind 5).
  [[nodiscard]] int32_t DownloadMirrorUpdateVer(CUpdaterContext* handle, bool rotation, int attempts);
  [[nodiscard]] int32_t DownloadMirrorUpdateVerDll(CUpdaterContext* handle, bool rotation, int attempts);
  [[nodiscard]] int32_t DownloadMirrorUpdateVerDylib(CUpdaterContext* handle, bool rotation,
                                                     int attempts);

  // Fetches the list of `kind` (3, 4 or 5: also the category it must carry)
  // from `subFolder` (empty for the main list) into `newPath`, follows its
  // "VER" redirect and copies it over `keptPath`. With rotation, a list that
  // names other servers than the one it came from is fetched again from them
  // (up to `attempts` fetches), and a verified list's servers are stored as
  // the default servers. Every result is also kept in the handle's
  // lastVerFileResult. 0, or the code of the failing step.
  [[nodiscard]] int32_t DownloadVerFile(CUpdaterContext* handle, const char* newPath,
                                        const char* keptPath, const char* subFolder, uint32_t kind,
                                        bool rotation, int attempts);

  // One retrieval from `server` (null: the params' server). A server text
  // other than "AUTOSELECT" / "auto" (any case) is asked for "update.ver"
  // without a signature check; otherwise the default servers (with rotation)
  // and then the fallback server are tried for "update.ver.signed", which
  // must pass the update-list signature check, or for "update.ver" when a
  // server has no signed list. 0 with the list at `newPath`.
  [[nodiscard]] int32_t FetchVerFile(CUpdaterContext* handle, const char* newPath,
                                     const char* subFolder, uint32_t kind, bool rotation,
                                     const char* server);

  // Follows the "ver" key of section "VER" of the list at `newPath`: a server
  // URL is fetched from (0x1203 when the list may not name it), "auto" picks
  // among the servers the list names until one delivers (0x1204 when none
  // does). 0 without a redirect.
  [[nodiscard]] int32_t FollowRedirect(CUpdaterContext* handle, const char* newPath,
                                       const char* subFolder, uint32_t kind, bool rotation);

  // Set after a successful retrieval whose content did not come from the
  // cache copy.
  bool newFile = false;
  // Set after a successful retrieval in which the server said the list had
  // not changed and the cache copy was used.
  bool unchanged = false;

  // True when the list last fetched passed the signature check. Only such a
  // list's servers are stored or rotated to: clients updating from a mirror
  // read unsigned lists, whose servers nobody vouches for.
  bool verified() const { return verified_; }

 private:
  int32_t FetchExplicit(CUpdaterContext* handle, const char* newPath, const char* subFolder,
                        const char* server, bool spreadControl, bool* notModified,
                        std::string* cachePath);
  int32_t FetchAutomatic(CUpdaterContext* handle, const char* newPath, const char* subFolder,
                         bool rotation, bool spreadControl, bool* notModified,
                         std::string* cachePath);
  int32_t FinishFetch(CUpdaterContext* handle, const char* newPath, uint32_t kind, bool notModified,
                      const std::string& cachePath);

  bool verified_ = false;
};

// True when the list at `path` has sections but none whose "category" names
// the kind's category (3 "engine", 4 "dll", 5 "dylib") and no section "LB".
// A list that cannot be loaded does not lack content.
bool VerFileLacksContent(const char* path, uint32_t kind);

// The worker of UpdDownloadVERFile: while another call runs on the handle it
// waits for the handle and returns that call's last retrieval result;
// otherwise, holding the handle, 0x2107 when updates are stopped, else the
// main list with rotation under `params` (the handle's own record is put
// back afterwards).
[[nodiscard]] int32_t DownloadVerFileForHandle(CUpdaterContext* handle, UPDATER_PARAMS* params,
                                               int attempts);

// Fetches the list fragments that entries of the handle's update list point
// to (reference entries, whose file holds the fragment's URL), each URL at
// most once per call: re-reads those entries, in the update, continuous,
// preliminary and reverse lists, from their fragment, cuts their sections out
// of the kept copy, resolves their files against the fragment's folder and
// appends the fragment to the kept copy. Entries still marked as references
// afterwards (their fragment lacked them, or could not be fetched) are
// dropped. 0; 0x2107 when aborted; 0x1002 without a temporary file. Other
// failures end the fragment fetches with 0.
[[nodiscard]] int32_t FetchReferencedVerFiles(CUpdaterContext* handle);

// The index of the default server to try first: entry i with the running sum
// of weights `sums` is chosen with a chance proportional to its own weight,
// by this thread's generator (seeded once from the system's random device).
// -1 for an empty array or a total of 0.
int64_t DrawDefaultServer(const CDefServersArray& sums);
