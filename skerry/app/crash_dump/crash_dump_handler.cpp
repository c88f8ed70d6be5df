// CCrashDumpHandler: the dump folder and the annotation texts registered with the platform handler.
#include "skerry/app/crash_dump/crash_dump_handler.h"

#include <boost/algorithm/string/trim.hpp>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include "skerry/app/temporary_folder.h"

namespace Products::Common::Orm::CrashDump {

namespace {

// Serialises every annotation change and folder change, so the platform part
// never holds a registration of text that was already freed.
std::mutex g_mutex;

// The folder the environment names now: TMPDIR, TMP, TEMP or TEMPDIR, else
// "/tmp"; "/tmp" too when that folder is unusable.
std::string TemporaryFolder() {
  std::string unusable;
  std::string folder = Skerry::TemporaryFolder(&unusable);
  if (!unusable.empty())
    std::cerr << "Crash dumps go to /tmp: the temporary folder is not usable (" << unusable << ")"
              << std::endl;
  return folder;
}

// The folder of the installed handler. It is read when a handler is
// installed, not once per process, so a handler always writes where the
// environment of its own installation pointed (or where SetDumpDirectory
// moved it), never into a folder a handler before it was given.
std::optional<std::string> g_directory;

}  // namespace

std::string DumpDirectory() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_directory) return *g_directory;
  }
  return TemporaryFolder();
}

CCrashDumpHandler::CCrashDumpHandler() {
  const std::string directory = TemporaryFolder();
  m_platform = std::make_unique<Platform::Linux::CCrashDumpHandlerLinux>(directory);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_directory = directory;
}

CCrashDumpHandler::~CCrashDumpHandler() {
  // Uninstall first, so no crash can read the texts while they go.
  m_platform.reset();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_directory.reset();
}

void CCrashDumpHandler::SetDumpDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> lock(g_mutex);
  m_platform->SetDumpDirectory(directory);
  g_directory = directory;
}

void CCrashDumpHandler::SetEnvironment(const std::map<std::string, std::string>& values) {
  std::string text = "ORM_MINIDUMP=1\n";
  for (const auto& [key, value] : values) text += key + "=" + value + "\n";
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!m_environment.empty()) m_platform->UnregisterMemory(m_environment.data());
  boost::algorithm::trim_if(text, [](char c) { return c == ' ' || c == '\n'; });
  m_environment = std::move(text);
  if (!m_environment.empty()) m_platform->RegisterMemory(m_environment.data(), m_environment.size());
}

void CCrashDumpHandler::AddInformation(const std::vector<std::pair<uint64_t, std::string>>& entries,
                                       const std::string& section) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!m_information.empty()) m_platform->UnregisterMemory(m_information.data());
  m_sections[section] = entries;
  std::string text = "*** Vorn crash dump ***\n";
  for (const auto& [name, lines] : m_sections)
    for (const auto& entry : lines) text += entry.second + "\n";
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  m_information = std::move(text);
  if (!m_information.empty()) m_platform->RegisterMemory(m_information.data(), m_information.size());
}

std::string CCrashDumpHandler::GetEnvironmentText() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return m_environment;
}

std::string CCrashDumpHandler::GetInformationText() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return m_information;
}

std::shared_ptr<ICrashDumpHandler> InstallCrashDumpHandler() {
  static const std::shared_ptr<ICrashDumpHandler> handler =
      std::getenv("ORM_DISABLE_CRASHDUMP") != nullptr
          ? std::shared_ptr<ICrashDumpHandler>(std::make_shared<CDummyCrashDumpHandler>())
          : std::shared_ptr<ICrashDumpHandler>(std::make_shared<CCrashDumpHandler>());
  return handler;
}

}  // namespace Products::Common::Orm::CrashDump
