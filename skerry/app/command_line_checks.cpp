// Command-line checks: the road, the refusals before any work, the warnings for ignored options, the log file in the output.
#include "skerry/app/command_line_checks.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "common/crypto/pgp/pgp_certifier.h"
#include "common/net/tls/ssl_host_check.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/safe_path.h"
#include "skerry/app/logging_setup.h"
#include "skerry/app/program_arguments.h"
#include "skerry/app/program_files.h"
#include "skerry/app/temporary_folder.h"
#include "skerry/app/updater_driver.h"
#include "skerry/repository/publish/place/publish_walk.h"
#include "skerry/repository/publish/place/repository_publisher.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;

using TextGetter = const std::string& (CProgramArguments::*)() const;

struct TextOption {
  ArgType type;
  TextGetter get;
};

// The folder options of each road.
constexpr TextOption kRepositoryFolders[] = {
    {ArgType::IntermediateRepositoryDirectory, &CProgramArguments::GetIntermediateRepositoryDirectory},
    {ArgType::OutputRepositoryDirectory, &CProgramArguments::GetOutputRepositoryDirectory}};
constexpr TextOption kMirrorFolders[] = {
    {ArgType::OutputDirectory, &CProgramArguments::GetOutputDirectory},
    {ArgType::IntermediateUpdateDirectory, &CProgramArguments::GetIntermediateUpdateDirectory}};

// What only the module mirror reads.
constexpr ArgType kMirrorOnly[] = {
    ArgType::MirrorType,           ArgType::IntermediateUpdateDirectory, ArgType::UpdateServer,
    ArgType::OutputDirectory,      ArgType::NetworkDriveUsername,        ArgType::NetworkDrivePassword,
    ArgType::ExcludedProducts,     ArgType::MirrorOnlyLevelUpdates,      ArgType::MirrorFileFormat};
// What only the offline repository reads (--dryRun is refused on the mirror road).
constexpr ArgType kRepositoryOnly[] = {
    ArgType::IntermediateRepositoryDirectory, ArgType::OutputRepositoryDirectory,
    ArgType::TrustDownloadedFilesInRepositoryTemp, ArgType::CompatibilityVersion,
    ArgType::FilterFilePath};
// What the product listing reads besides the logging options.
constexpr ArgType kListingReads[] = {ArgType::ProxyHost,     ArgType::ProxyPort,
                                     ArgType::ProxyUsername, ArgType::ProxyPassword,
                                     ArgType::UseSecureConnection, ArgType::ListUpdatableProducts,
                                     ArgType::LogLevel,      ArgType::LogFilename,
                                     ArgType::LogIntoStandardPath, ArgType::Help};

std::string Flag(ArgType type) { return std::string("--") + ArgumentName(type); }

// "--a, --b" of the options given among `types`, in the order given there.
std::string GivenFlags(const CProgramArguments& arguments, std::span<const ArgType> types) {
  std::string flags;
  for (const ArgType type : types) {
    if (!arguments.IsArgumentSet(type)) continue;
    if (!flags.empty()) flags += ", ";
    flags += Flag(type);
  }
  return flags;
}

bool IsHttpUrl(const std::string& url) {
  static constexpr char kScheme[] = "http://";
  if (url.size() < sizeof kScheme - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kScheme; ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
}

// True for a version text whose every number is 0: it names no version, and
// the run would take it for no option at all.
bool IsZeroVersion(const std::string& text) {
  for (const char c : text)
    if (c != '0' && c != '.') return false;
  return true;
}

bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

void RefuseEmptyFolders(const CProgramArguments& arguments, std::span<const TextOption> folders,
                        std::vector<std::string>& refusals) {
  for (const TextOption& folder : folders)
    if (arguments.IsArgumentSet(folder.type) && (arguments.*folder.get)().empty())
      refusals.push_back("Invalid option: " + Flag(folder.type) + " is empty: give a folder");
}

void RefuseProxyOptions(const CProgramArguments& arguments, std::vector<std::string>& refusals) {
  if (arguments.IsArgumentSet(ArgType::ProxyHost)) {
    const std::string& host = arguments.GetProxyHost();
    if (host.empty())
      refusals.push_back("Invalid option: --proxyHost is empty: give the proxy's host name or address");
    else if (IsBlank(host))
      // No host name holds only blanks: the run would fail later, naming the server rather than the proxy.
      refusals.push_back("Invalid option: --proxyHost is blank: give the proxy's host name or address");
    return;
  }
  static constexpr ArgType kProxyDetails[] = {ArgType::ProxyPort, ArgType::ProxyUsername,
                                              ArgType::ProxyPassword};
  const std::string orphans = GivenFlags(arguments, kProxyDetails);
  if (!orphans.empty())
    refusals.push_back("Invalid option: " + orphans +
                       " given without --proxyHost: name the proxy with --proxyHost, or leave them out");
}

void RefuseRepositoryOptions(const CProgramArguments& arguments, std::vector<std::string>& refusals) {
  RefuseEmptyFolders(arguments, kRepositoryFolders, refusals);
  if (arguments.IsArgumentSet(ArgType::DryRun) && arguments.GetDryRun().empty())
    refusals.push_back("Invalid option: --dryRun is empty: give the path of the CSV file to write");
  for (std::string& refusal : DryRunListIsReadFileRefusals(arguments)) refusals.push_back(std::move(refusal));
  if (arguments.IsArgumentSet(ArgType::CompatibilityVersion)) {
    const std::string version = arguments.GetCompatibilityVersion();
    if (!IsVersionText(version))
      refusals.push_back("Invalid option: --compatibilityVersion '" + version +
                         "' is not a version: give one to four numbers from 0 to 65535 separated by "
                         "dots, such as 7.1");
    else if (IsZeroVersion(version))
      refusals.push_back("Invalid option: --compatibilityVersion '" + version +
                         "' names no product version: leave the option out to mirror every version");
  }
}

void RefuseMirrorOptions(const CProgramArguments& arguments, std::vector<std::string>& refusals) {
  RefuseEmptyFolders(arguments, kMirrorFolders, refusals);
  // A dry run must change nothing; the module mirror has none, and would
  // mirror for real.
  if (arguments.IsArgumentSet(ArgType::DryRun))
    refusals.push_back(
        "Invalid option: --dryRun needs --repositoryServer: a dry run lists what an offline "
        "repository run would download, and the module mirror has no dry run");
  if (arguments.IsArgumentSet(ArgType::MirrorFileFormat) &&
      !MirrorFileFormatOf(arguments.GetMirrorFileFormat()))
    refusals.push_back("Invalid option: --mirrorFileFormat '" + arguments.GetMirrorFileFormat() +
                       "' is not a file format: use dll, dat or dylib");
}

// True when `written`, a file not made yet, would be made as `file`: the
// same path with every link resolved, or the same name in one folder that
// the two paths reach under two names (a bind mount of it), told by the
// folder's device and inode.
bool MadeAsTheSameFile(const std::string& written, const std::string& file) {
  const fs::path resolvedWritten = ResolvedPath(written);
  const fs::path resolvedFile = ResolvedPath(file);
  if (resolvedWritten == resolvedFile) return true;
  if (resolvedWritten.filename() != resolvedFile.filename()) return false;
  OsPathStamp writtenFolder;
  OsPathStamp fileFolder;
  return OsGetPathStamp(resolvedWritten.parent_path().c_str(), true, &writtenFolder) == 0 &&
         OsGetPathStamp(resolvedFile.parent_path().c_str(), true, &fileFolder) == 0 &&
         writtenFolder.device == fileFolder.device && writtenFolder.inode == fileFolder.inode;
}

// True when a dry run's list saved at `written`, or a log opened there,
// would take the place of `file`: one file under two names (a link, a hard
// link, a descriptor name, a bind mount of a folder or of the file), told by
// device and inode, or, where the files are not there yet, made as the same
// file. A stream (a terminal, /dev/null, a pipe) is written into where it
// stands and takes the place of nothing.
bool TakesThePlaceOf(const std::string& written, const std::string& file) {
  OsPathStamp writtenStamp;
  OsPathStamp fileStamp;
  const bool writtenThere = OsGetPathStamp(written.c_str(), true, &writtenStamp) == 0;
  if (writtenThere && !writtenStamp.regular) return false;
  const bool fileThere = OsGetPathStamp(file.c_str(), true, &fileStamp) == 0;
  // Two files that are there are one file only by their identity.
  if (writtenThere && fileThere)
    return writtenStamp.device == fileStamp.device && writtenStamp.inode == fileStamp.inode;
  return MadeAsTheSameFile(written, file);
}

// True when `written`, saved or opened as a file, names an entry of
// `folder`, where the TLS library looks certificates up by name: a
// certificate there or its hash-named link, by its name in the folder or
// through links that lead to such a name, the folder reached under any name
// (a link, a bind mount), told by its device and inode. Judged by folder and
// name, never by what the folder holds: a certificates folder holds hundreds
// of entries, which every start would list and stamp. A name the folder
// lacks is a file of the run's own, and a stream takes the place of nothing.
bool NamesAnEntryOf(const std::string& written, const std::string& folder) {
  OsPathStamp writtenStamp;
  OsPathStamp folderStamp;
  if (OsGetPathStamp(written.c_str(), true, &writtenStamp) != 0 || !writtenStamp.regular ||
      OsGetPathStamp(folder.c_str(), true, &folderStamp) != 0)
    return false;
  fs::path at = written;
  // A loop of links ends the walk where it stands.
  for (int hops = 0; hops < 40; ++hops) {
    const fs::path parent = at.has_parent_path() ? at.parent_path() : fs::path(".");
    OsPathStamp parentStamp;
    if (OsGetPathStamp(parent.c_str(), true, &parentStamp) == 0 && parentStamp.device == folderStamp.device &&
        parentStamp.inode == folderStamp.inode)
      return true;
    std::error_code error;
    const fs::path target = fs::read_symlink(at, error);
    if (error) return false;
    at = target.is_absolute() ? target : parent / target;
  }
  return false;
}

// The settings that name a file the program reads, with what the file is.
// The CA roots are the updater library's.
constexpr std::pair<const char*, const char*> kReadFileSettings[] = {
    {kPgpCertifierKeyVariable, "certifier key file"},
    {"SKERRY_CA_ROOTS", "CA roots file"},
};

// A file the run reads, or a folder whose entries it reads (a trusted
// certificates folder), with the words that name it in a refusal.
struct ReadPlace {
  std::string path;
  std::string named;
  bool folder = false;
};

// The TLS library's trust store, which it reads on every https connection:
// the file that SSL_CERT_FILE names and the folders of SSL_CERT_DIR (a
// colon-separated list), and for either that is not set, the library's own
// default. A setting that is set takes the default's place, even empty.
// Where the library cannot be loaded, no connection is made and nothing
// reads the defaults.
void AddTrustStore(std::vector<ReadPlace>& places) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* folders = std::getenv("SSL_CERT_DIR");
  std::optional<SslTrustStorePaths> defaults;
  if (file == nullptr || folders == nullptr) defaults = SslLibraryDefaultTrustStore();
  if (file != nullptr && *file != '\0')
    places.push_back({file, std::string("the trusted certificates file of SSL_CERT_FILE ('") + file + "')"});
  else if (file == nullptr && defaults && !defaults->file.empty())
    places.push_back(
        {defaults->file, "the TLS library's default trusted certificates file ('" + defaults->file + "')"});
  // "a file in the <head><tail> ('<list>')", where a list of several folders
  // also names the one among them after <head>.
  const auto addFolders = [&places](const std::string& list, const std::string& head, const std::string& tail) {
    std::vector<std::string> each;
    for (size_t from = 0; from <= list.size();) {
      const size_t colon = std::min(list.find(':', from), list.size());
      if (colon > from) each.push_back(list.substr(from, colon - from));
      from = colon + 1;
    }
    for (const std::string& folder : each)
      places.push_back({folder,
                        "a file in the " + head + (each.size() > 1 ? " '" + folder + "'" : "") + tail + " ('" +
                            list + "')",
                        true});
  };
  if (folders != nullptr)
    addFolders(folders, "trusted certificates folder", " of SSL_CERT_DIR");
  else if (defaults)
    addFolders(defaults->folder, "TLS library's default trusted certificates folder", "");
}

// The files the run reads that its command line or environment names, the
// trust store of its TLS connections, and the files the program is made of
// (where they are found: a run is never refused for one that is not).
std::vector<ReadPlace> FilesTheRunReads(const CProgramArguments& arguments) {
  std::vector<ReadPlace> places;
  if (arguments.IsArgumentSet(ArgType::FilterFilePath) && !arguments.GetFilterFilePath().empty())
    places.push_back({arguments.GetFilterFilePath(),
                      "the filter file of --filterFilePath '" + arguments.GetFilterFilePath() + "'"});
  for (const auto& [variable, what] : kReadFileSettings) {
    const char* path = std::getenv(variable);
    if (path != nullptr && *path != '\0')
      places.push_back({path, std::string("the ") + what + " of " + variable + " ('" + path + "')"});
  }
  AddTrustStore(places);
  const std::string program = ProgramFile(arguments.ProgramName());
  if (!program.empty()) {
    places.push_back({program, "the program's own file ('" + program + "')"});
    const std::string updater = UpdaterLibraryIn(fs::path(program).parent_path().string());
    OsPathStamp stamp;
    if (OsGetPathStamp(updater.c_str(), true, &stamp) == 0)
      places.push_back({updater, "the updater library ('" + updater + "')"});
  }
  return places;
}

// One refusal for each file the run reads that `written`, saved or opened
// as what `option` names, would take the place of. `what` is "list" or "log".
std::vector<std::string> ReadFileRefusals(const CProgramArguments& arguments, const std::string& written,
                                          const std::string& option, const std::string& what) {
  std::vector<std::string> refusals;
  for (const ReadPlace& place : FilesTheRunReads(arguments))
    if (place.folder ? NamesAnEntryOf(written, place.path) : TakesThePlaceOf(written, place.path))
      refusals.push_back("Invalid option: " + option + " is " + place.named + ": the " + what +
                         " would take the place of a file the program reads; name another file for the " + what);
  return refusals;
}

// The log file the command line names, with the option that names it as a
// refusal shows it; nothing when it names none (or both options, which
// opens none).
std::optional<std::pair<std::string, std::string>> NamedLogFile(const CProgramArguments& arguments) {
  const bool named = arguments.IsArgumentSet(ArgType::LogFilename);
  const bool standard = arguments.IsArgumentSet(ArgType::LogIntoStandardPath);
  if (named == standard) return std::nullopt;
  const std::string log = named ? arguments.GetLogFilename() : std::string(kStandardLogPath);
  if (log.empty()) return std::nullopt;
  return std::make_pair(log, named ? "--logFilename '" + log + "'" : "--logIntoStandardPath ('" + log + "')");
}

}  // namespace

Road ChooseRoad(const CProgramArguments& arguments) {
  if (arguments.IsArgumentSet(ArgType::Help)) return Road::Help;
  if (arguments.IsArgumentSet(ArgType::ListUpdatableProducts)) return Road::Listing;
  if (arguments.IsArgumentSet(ArgType::RepositoryServer)) return Road::Repository;
  return Road::Mirror;
}

std::vector<std::string> CommandLineRefusals(const CProgramArguments& arguments, Road road) {
  std::vector<std::string> refusals;
  if (road == Road::Help) return refusals;
  RefuseProxyOptions(arguments, refusals);
  if (road == Road::Repository) RefuseRepositoryOptions(arguments, refusals);
  if (road == Road::Mirror) RefuseMirrorOptions(arguments, refusals);
  // The dry run makes its work folders there, and the updater its files.
  const bool dryRun = road == Road::Repository && arguments.IsArgumentSet(ArgType::DryRun);
  if (dryRun || road == Road::Mirror) {
    const std::string refusal = TemporaryFolderRefusal(dryRun);
    if (!refusal.empty()) refusals.push_back(refusal);
  }
  if (road == Road::Repository || road == Road::Mirror) {
    // The same setting serves the program's repository checks and the
    // updater's; both load it the same way.
    PgpCertifier certifier;
    if (certifier.Load() != 0) refusals.push_back(std::string("Invalid setting: ") + certifier.ErrorText());
  }
  return refusals;
}

std::vector<std::string> IgnoredOptionWarnings(const CProgramArguments& arguments, Road road) {
  std::vector<std::string> warnings;
  std::string ignored;
  switch (road) {
    case Road::Help:
      return warnings;
    case Road::Listing: {
      std::vector<ArgType> others;
      for (int i = 0; i <= static_cast<int>(ArgType::Help); ++i) {
        const auto type = static_cast<ArgType>(i);
        if (std::find(std::begin(kListingReads), std::end(kListingReads), type) == std::end(kListingReads))
          others.push_back(type);
      }
      ignored = GivenFlags(arguments, others);
      if (!ignored.empty())
        warnings.push_back("Ignored options (--listUpdatableProducts only lists the products): " + ignored);
      return warnings;
    }
    case Road::Repository:
      ignored = GivenFlags(arguments, kMirrorOnly);
      if (!ignored.empty())
        warnings.push_back("Ignored options of the module mirror (this is an offline repository run): " +
                           ignored);
      if (arguments.IsArgumentSet(ArgType::UseSecureConnection) &&
          IsHttpUrl(arguments.GetRepositoryServer()))
        warnings.push_back(
            "Ignored option: --useSecureConnection (--repositoryServer gives an http:// URL, which is "
            "used as given)");
      return warnings;
    case Road::Mirror:
      ignored = GivenFlags(arguments, kRepositoryOnly);
      if (!ignored.empty())
        warnings.push_back(
            "Ignored options of the offline repository (this is a module mirror run, as "
            "--repositoryServer is not given): " +
            ignored);
      if (arguments.IsArgumentSet(ArgType::UpdateServer)) {
        if (arguments.IsArgumentSet(ArgType::ExcludedProducts))
          warnings.push_back(
              "Ignored option: --excludedProducts (with --updateServer only that link is mirrored)");
        if (arguments.IsArgumentSet(ArgType::UseSecureConnection) && IsHttpUrl(arguments.GetUpdateServer()))
          warnings.push_back(
              "Ignored option: --useSecureConnection (--updateServer gives an http:// URL, which is used "
              "as given)");
      }
      return warnings;
  }
  return warnings;
}

std::string LogFileInOutputRefusal(const CProgramArguments& arguments) {
  if (ChooseRoad(arguments) != Road::Repository || arguments.IsArgumentSet(ArgType::DryRun) ||
      !arguments.IsArgumentSet(ArgType::LogFilename) ||
      !arguments.IsArgumentSet(ArgType::OutputRepositoryDirectory))
    return std::string();
  const std::string log = arguments.GetLogFilename();
  const std::string& output = arguments.GetOutputRepositoryDirectory();
  if (log.empty() || output.empty()) return std::string();
  const fs::path resolvedLog = ResolvedPath(log);
  const std::string outside = ", and a publish keeps nothing there but the repository: name a log file outside it";
  const std::string inOutput = "Invalid option: --logFilename '" + log + "' lies in the output directory '" + output +
                               "' of the offline repository, which keeps nothing but the repository: name a log "
                               "file outside it";
  // An existing output as a publish walks it before its tree is known: the
  // output under any name (a bind mount, a link, ".."), and the folders,
  // disks and folder links at the names a repository has at its top, with
  // all they hold. A link below them, or at another name, may be one the new
  // tree lacks, which the publish removes, never what it leads to: the
  // publish judges the log again for its tree. One not made yet by its path
  // with every link resolved.
  std::error_code error;
  const fs::path resolvedOutput = ResolvedPath(output);
  if (!fs::is_directory(fs::status(resolvedOutput, error))) {
    const bool in = resolvedLog == resolvedOutput || PathIsInside(resolvedOutput.c_str(), resolvedLog.c_str());
    return in ? inOutput : std::string();
  }
  const std::optional<CPublishWalk::Holder> holder = OutputBeforeTheTree(resolvedOutput).HolderOf(resolvedLog);
  if (!holder) return std::string();
  if (holder->link.empty()) return inOutput;
  return "Invalid option: --logFilename '" + log + "' lies in '" + holder->target.string() +
         "', where the output directory '" + output + "' of the offline repository leads through its folder link '" +
         holder->link.string() + "'" + outside;
}

std::string DryRunListIsLogRefusal(const CProgramArguments& arguments) {
  if (ChooseRoad(arguments) != Road::Repository || !arguments.IsArgumentSet(ArgType::DryRun)) return std::string();
  const auto log = NamedLogFile(arguments);
  const std::string list = arguments.GetDryRun();
  if (!log || list.empty() || !TakesThePlaceOf(list, log->first)) return std::string();
  return "Invalid option: --dryRun '" + list + "' is the log file of " + log->second +
         ": the list would take the place of the log; name another file for one of them";
}

std::vector<std::string> DryRunListIsReadFileRefusals(const CProgramArguments& arguments) {
  if (ChooseRoad(arguments) != Road::Repository || !arguments.IsArgumentSet(ArgType::DryRun)) return {};
  const std::string list = arguments.GetDryRun();
  if (list.empty()) return {};
  return ReadFileRefusals(arguments, list, "--dryRun '" + list + "'", "list");
}

std::vector<std::string> LogIsReadFileRefusals(const CProgramArguments& arguments) {
  const auto log = NamedLogFile(arguments);
  if (!log) return {};
  return ReadFileRefusals(arguments, log->first, log->second, "log");
}

bool IsVersionText(const std::string& text) {
  size_t parts = 0;
  size_t at = 0;
  for (;;) {
    uint32_t value = 0;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      if (value > 65535) return false;
      ++digits;
      ++at;
    }
    if (digits == 0 || ++parts > 4) return false;
    if (at == text.size()) return true;
    if (text[at] != '.') return false;
    ++at;
  }
}

}  // namespace Skerry
