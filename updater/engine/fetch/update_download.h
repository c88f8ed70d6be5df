// The update run's download pass: every wanted package of the update list and the channel lists fetched into the update-files folder under a fresh local name.
#pragma once

#include <cstdint>

class CListBase;
class CLocalList;
class CDownloadManager;
struct CUpdaterContext;

// One pass over the handle's lists; lives on the stack of one call. The
// handle must have its list set and download manager built.
class CUpdateDownloadJob {
 public:
  explicit CUpdateDownloadJob(CUpdaterContext* handle);

  // Downloads every record that the update run wants and that has no local
  // copy yet, in list order, into `folder` under a fresh "kalv%08X.kup" name.
  // Each record handled gets bit 0x200 and its `file` becomes the local path;
  // local records of the same slot (category, type, platform, level, channel)
  // are marked removed first. A failed record gets 0x40000, loses its partial
  // file, and ends the pass with the failure's code; 0x1002 when no local
  // name can be made. 0 when nothing is left to fetch.
  [[nodiscard]] int32_t DownloadList(CListBase& list, const char* folder, const char* channel);
  // DownloadList of a channel list into the update-files folder's sub-folder
  // of the same name.
  [[nodiscard]] int32_t DownloadContinuous();
  [[nodiscard]] int32_t DownloadPreliminary();
  [[nodiscard]] int32_t DownloadReverse();
  // The update list ("level"), then continuous, preliminary and reverse; the
  // first failure ends the pass.
  [[nodiscard]] int32_t DownloadAll();

  // Bytes still to fetch over the four lists (sizes not given count 0).
  uint64_t GetTotalSize() const;
  // Engine packages (category 3) downloaded so far by this pass.
  uint32_t GetEngineCount() const { return engineCount_; }

 private:
  [[nodiscard]] int32_t DownloadChannel(CListBase& list, const char* word);

  CUpdaterContext* handle_;
  CDownloadManager* downloadManager_;
  CListBase& updateList_;
  CListBase& continuousList_;
  CListBase& preliminaryList_;
  CListBase& reverseList_;
  CLocalList& localList_;
  uint32_t engineCount_ = 0;
};

// The download pass of an update run. With a host callback it first reports
// the total (event 2, bytes) and asks the host to allow it when it passes the
// threshold (compared in 64 bits); a refusal gives 0x2107 and nothing is
// fetched. Then DownloadAll; on success with engine packages among the
// downloads the host gets event 32 with the folder URL of the list's server.
// Always closes the kept-alive connections and deletes the files of the
// superseded local records (0x400). Returns 0 or the first failure's code.
[[nodiscard]] int32_t DownloadUpdateFiles(CUpdaterContext* handle);
