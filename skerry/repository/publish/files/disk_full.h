// Write failures of a repository run that keep their cause, and the words that say a run's disk is full.
#pragma once

#include <stdexcept>
#include <string>

namespace Skerry {

// A file the run could not write, with the errno that stopped it: the caller
// knows which of the run's folders the file belongs to and names it when the
// cause is a full disk.
class FileWriteError : public std::runtime_error {
 public:
  FileWriteError(const std::string& text, int code) : std::runtime_error(text), m_code(code) {}
  int Code() const { return m_code; }

 private:
  int m_code;
};

// A write that failed for lack of room, its text naming the disk's folder
// (DiskFullText). Trying the same write again cannot succeed, so a run does
// not.
class DiskFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system's text for an errno value; for EMFILE it names the limit on
// open files and says to raise it.
std::string ErrnoText(int code);

// True for the errno values of a disk without room (no space, quota used up).
bool IsDiskFullCode(int code);

// "The disk holding the <what> '<folder>' is full (No space left on device): <detail>",
// folder shown with its control characters replaced.
std::string DiskFullText(const std::string& what, const std::string& folder, const std::string& detail);

// Throws DiskFullError with DiskFullText(what, folder, text) when code says
// the disk is full, else FileWriteError(text, code).
[[noreturn]] void ThrowWriteFailure(const std::string& text, int code, const std::string& what,
                                    const std::string& folder);

// Throws (ThrowWriteFailure) "Unable to <operation> '<path>' Error:<cause>",
// path shown with its control characters replaced: how a step of a publish
// that failed on the disk is said, the disk named as the <what> '<folder>'
// (the output directory, or the folder a disk mounted in it is reached at).
[[noreturn]] void ThrowUnableTo(const std::string& operation, const std::string& path, int code,
                                const std::string& what, const std::string& folder);

}  // namespace Skerry
