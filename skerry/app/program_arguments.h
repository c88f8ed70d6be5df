// CProgramArguments: the program's command-line options, their parsing, help text and values.
#pragma once

#include <boost/program_options.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "skerry/app/secret_words.h"

namespace Skerry {

// One member per declared option, used to ask whether an option was given.
enum class ArgType {
  MirrorType,
  IntermediateUpdateDirectory,
  UpdateServer,
  OutputDirectory,
  ProxyHost,
  ProxyPort,
  ProxyUsername,
  ProxyPassword,
  NetworkDriveUsername,
  NetworkDrivePassword,
  ExcludedProducts,
  ListUpdatableProducts,
  RepositoryServer,
  IntermediateRepositoryDirectory,
  OutputRepositoryDirectory,
  TrustDownloadedFilesInRepositoryTemp,
  MirrorOnlyLevelUpdates,
  MirrorFileFormat,
  CompatibilityVersion,
  FilterFilePath,
  DryRun,
  LogLevel,
  LogFilename,
  LogIntoStandardPath,
  UseSecureConnection,
  Help,
};

// The declared name of an option ("mirrorType"); throws std::runtime_error
// "Unknown 'has argument' type." for a value outside the enumeration.
const char* ArgumentName(ArgType option);

// Options are long only ("--name value" or "--name=value"), matched without
// regard to case, and unambiguous abbreviations are accepted. Getters read the
// stored value and throw boost::bad_any_cast for an option that was not given:
// ask IsArgumentSet first.
class CProgramArguments {
 public:
  CProgramArguments() = default;

  // Declares, parses and stores. Never throws: a failure sets errorText to
  // "Program arguments error: <reason>" (cleared on success). A value in a
  // word of its own that is itself an option ("--name" or "--name=..." of a
  // declared option, as the parser would match it) is a missing value of the
  // option before it, and the reason names the option it was taken for (a
  // password shown as "***"); any other value that begins with '-' is taken,
  // and so is every value attached with '=' ("--proxyPassword=--upd"). The
  // reason never shows a password (Secrets().Mask), nor what follows the '='
  // or ':' of a word the parser does not know ("unrecognised option
  // '--proxy:***'", Secrets().ShownOptionWord). A long option typed with
  // one dash is named as typed, with the form it takes after it
  // ("unrecognised option '-help'; did you mean '--help'?").
  void Parse(int argc, const char* const* argv, std::string& errorText);

  // The name the program was started by (argv[0] given to Parse); empty
  // when there was none.
  const std::string& ProgramName() const { return m_programName; }

  // What of the command line given to Parse must never be shown.
  const CSecretWords& Secrets() const { return m_secrets; }

  // The options described under the caption "Allowed options", with a line end.
  std::string GetHelpText() const;

  // True when the option has a value (given, or filled in by PrepareDryRun).
  bool IsArgumentSet(ArgType option) const;

  // Points both repository folder options at new, not yet created, uniquely
  // named folders under the temporary folder (TemporaryFolder: "/tmp" when
  // the environment names no usable one), replacing given values, and
  // remembers them as the folders a dry run may remove.
  void PrepareDryRun();

  // The folders PrepareDryRun named; empty before it ran.
  const std::vector<std::string>& GetDryRunFolders() const { return m_dryRunFolders; }

  const std::string& GetUpdateServer() const;
  const std::string& GetOutputDirectory() const;
  const std::string& GetProxyHost() const;
  const std::string& GetProxyUsername() const;
  const std::string& GetProxyPassword() const;
  const std::string& GetRepositoryServer() const;
  const std::string& GetMirrorFileFormat() const;
  const std::string& GetIntermediateUpdateDirectory() const;
  const std::string& GetIntermediateRepositoryDirectory() const;
  const std::string& GetOutputRepositoryDirectory() const;
  std::string GetCompatibilityVersion() const;
  std::string GetFilterFilePath() const;
  std::string GetDryRun() const;
  std::string GetLogFilename() const;
  int32_t GetProxyPort() const;
  const std::vector<std::string>& GetExcludedProducts() const;
  // Lower-case copy of logLevel.
  std::string GetLogLevel() const;
  // regular 0, pre-release 1, delayed 2 (any case); std::runtime_error
  // "Unknown mirror type" for any other text.
  int32_t GetMirrorType() const;

 private:
  const std::string& Text(const char* name) const;

  boost::program_options::variables_map m_variables;
  std::shared_ptr<boost::program_options::options_description> m_description;
  std::vector<std::string> m_dryRunFolders;
  std::string m_programName;
  CSecretWords m_secrets;
};

}  // namespace Skerry
