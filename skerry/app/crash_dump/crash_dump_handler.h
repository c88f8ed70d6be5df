// Crash-dump handler family: writes a minidump when the process crashes and carries annotation texts into it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Products::Common::Orm::CrashDump {

class ICrashDumpHandler {
 public:
  virtual ~ICrashDumpHandler() = default;
  // Folder that later dumps are written to.
  virtual void SetDumpDirectory(const std::string& directory) = 0;
  // Replaces the environment text: "ORM_MINIDUMP=1" and one "key=value" line per pair.
  virtual void SetEnvironment(const std::map<std::string, std::string>& values) = 0;
  // Replaces the lines of one section of the information text.
  virtual void AddInformation(const std::vector<std::pair<uint64_t, std::string>>& entries,
                              const std::string& section) = 0;
};

// Installs nothing: crashes produce no dump.
class CDummyCrashDumpHandler : public ICrashDumpHandler {
 public:
  void SetDumpDirectory(const std::string&) override {}
  void SetEnvironment(const std::map<std::string, std::string>&) override {}
  void AddInformation(const std::vector<std::pair<uint64_t, std::string>>&,
                      const std::string&) override {}
};

// The platform part: installs the crash handling and copies registered memory into dumps.
class ICrashDumpHandlerInternal {
 public:
  virtual ~ICrashDumpHandlerInternal() = default;
  virtual void SetDumpDirectory(const std::string& directory) = 0;
  virtual void RegisterMemory(const void* address, size_t length) = 0;
  virtual void UnregisterMemory(const void* address) = 0;
};

// Installs minidump writing for every crash signal of the process on
// construction, uninstalls it on destruction. A dump goes to the dump folder
// as "<random id>.dmp" (created new, mode 0600), and "Created mini-dump:
// <path>" or "Failed to create mini-dump" goes to standard output.
class CCrashDumpHandler : public ICrashDumpHandler {
 public:
  // Reads the dump folder from the environment now (see DumpDirectory).
  // Throws when the crash handling cannot be installed.
  CCrashDumpHandler();
  ~CCrashDumpHandler() override;

  void SetDumpDirectory(const std::string& directory) override;
  void SetEnvironment(const std::map<std::string, std::string>& values) override;
  void AddInformation(const std::vector<std::pair<uint64_t, std::string>>& entries,
                      const std::string& section) override;

  // The texts currently registered (for the owner's checks).
  std::string GetEnvironmentText() const;
  std::string GetInformationText() const;

 private:
  std::string m_environment;
  std::unique_ptr<ICrashDumpHandlerInternal> m_platform;
  std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> m_sections;
  std::string m_information;
};

// The process-wide dump folder. A CCrashDumpHandler reads it when it is
// installed from TMPDIR, TMP, TEMP or TEMPDIR (the first one set), else
// "/tmp", and SetDumpDirectory replaces it while the handler lives. With no
// handler installed this is the folder the environment names now. When that
// folder does not exist or is no folder, a message goes to standard error and
// "/tmp" is used.
std::string DumpDirectory();

// The handler main installs: a CDummyCrashDumpHandler when the environment
// variable ORM_DISABLE_CRASHDUMP exists (any value), else a CCrashDumpHandler.
// Made once per process and kept until it exits.
std::shared_ptr<ICrashDumpHandler> InstallCrashDumpHandler();

namespace Platform::Linux {

class CCrashDumpHandlerLinux : public ICrashDumpHandlerInternal {
 public:
  // Installs the signal handlers (on an alternate stack) for the directory.
  // Throws std::runtime_error when another instance is installed already or
  // the handling cannot be set up.
  explicit CCrashDumpHandlerLinux(const std::string& directory);
  ~CCrashDumpHandlerLinux() override;

  void SetDumpDirectory(const std::string& directory) override;
  void RegisterMemory(const void* address, size_t length) override;
  void UnregisterMemory(const void* address) override;
};

// Called once a dump was attempted, inside the crashed process: writes the
// outcome line to standard output with raw writes. Returns succeeded.
bool OnMinidumpWritten(const char* path, bool succeeded);

}  // namespace Platform::Linux

}  // namespace Products::Common::Orm::CrashDump
