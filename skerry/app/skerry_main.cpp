// SkerryMain: start-up, road choice and exit status of the program.
#include "skerry/app/skerry_main.h"

#include <Poco/Exception.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/net/tls/ssl_stream.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/safe_path.h"
#include "skerry/app/command_line_checks.h"
#include "skerry/app/crash_dump/crash_dump_handler.h"
#include "skerry/app/interrupt_watch.h"
#include "skerry/app/log_text.h"
#include "skerry/app/logging_setup.h"
#include "skerry/app/mirror_folder_locks.h"
#include "skerry/app/program_arguments.h"
#include "skerry/app/temporary_folder.h"
#include "skerry/app/update_list_getter.h"
#include "skerry/app/updater_driver.h"
#include "skerry/repository/metadata/maker_values.h"
#include "skerry/repository/offline/repository_mirror_creator.h"
#include "skerry/repository/publish/place/repository_publisher.h"
#include "skerry/repository/publish/files/run_lock.h"

namespace Skerry {

namespace {

constexpr const char* kMakerNotice = "offline mirrors of module updates and offline repositories";

// Names users type and see (left) against the names of the products list (right).
const std::pair<const char*, const char*> kProductLineNames[] = {{"rk4", "v4"}, {"rk5", "v5"}};

const std::map<std::string, std::string> kProductPathAliases = {
    {"vorn_upd/rk6", "vorn_upd/rk6.6"}};

std::string ListNameOf(const std::string& name) {
  for (const auto& [user, list] : kProductLineNames)
    if (name == user) return list;
  return name;
}

std::string UserNameOf(const std::string& name) {
  for (const auto& [user, list] : kProductLineNames)
    if (name == list) return user;
  return name;
}

std::string LastPart(const std::string& key) {
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// "'a', 'b'" of the names (as given) that name no product of the list.
std::string UnknownProductNames(const std::set<std::string>& keys, const std::vector<std::string>& names) {
  std::set<std::string> products;
  for (const std::string& key : keys) products.insert(LastPart(key));
  std::string unknown;
  for (const std::string& name : names) {
    if (products.count(ListNameOf(name)) != 0) continue;
    if (!unknown.empty()) unknown += ", ";
    unknown += "'" + name + "'";
  }
  return unknown;
}

// The products list comes from a server: only a plain name may become a
// folder under the output folder. On top of the shared check for outside
// names, a product folder name keeps to a small character set.
bool IsSafeFolderName(const std::string& name) {
  if (!PathIsSafeRelative(name.c_str(), name.size())) return false;
  for (const char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::string Join(const std::string& base, std::initializer_list<std::string> parts) {
  boost::filesystem::path path(base);
  for (const std::string& part : parts) path /= part;
  return path.string();
}

// The proxy port as a valid TCP port: a port outside 1..65535 would be cut
// to another port silently further down.
int32_t ProxyPort(const CProgramArguments& arguments) {
  if (!arguments.IsArgumentSet(ArgType::ProxyPort)) throw std::runtime_error("Proxy port is missing");
  const int32_t port = arguments.GetProxyPort();
  if (port < 1 || port > 65535)
    throw std::runtime_error("Proxy port " + std::to_string(port) +
                             " is out of range: use a port from 1 to 65535");
  return port;
}

// Holds the process-wide TLS library from the start of the work to the end of
// the road, whichever way the road ends.
class TlsUse {
 public:
  TlsUse() { SslGlobalInitAcquire(0); }
  ~TlsUse() { SslGlobalInitRelease(0); }
  TlsUse(const TlsUse&) = delete;
  TlsUse& operator=(const TlsUse&) = delete;
};

constexpr const char* kOutputLeftAsItWas = "the output directory was left as it was";

constexpr const char* kOutputNotWhole =
    "the output directory is not as it was before the interrupted publish of an earlier run: the entries named "
    "above could not be put back (each line says where what it held before is kept, or that it is gone); the "
    "next run that publishes makes the served tree whole";

constexpr const char* kOutputNotPutBack =
    "the output directory could not be put back as it was: what the entries named above held before is kept "
    "where each line says, until the next run that publishes puts it back, before its first request";

// What a failed offline repository run did to its output.
enum class OutputAfterFailure {
  kLeftAsItWas,
  kPublished,   // the new tree went in; only removing what it no longer holds failed
  kNotPutBack,  // the publish failed and its undo could not put everything back
  kNotWhole,    // an earlier run's interrupted publish could not all be put back
  kNotServed,   // the new tree went in, but the output no longer served it once it stood
};

// The last line of an offline repository run that failed: what became of its output.
std::string FailedRepositoryRunEnding(OutputAfterFailure output) {
  if (output == OutputAfterFailure::kPublished)
    return "The offline repository was published, but the entries named above that it no longer holds are "
           "still in the output directory";
  if (output == OutputAfterFailure::kNotPutBack)
    return std::string("The offline repository was not created, and ") + kOutputNotPutBack;
  if (output == OutputAfterFailure::kNotWhole)
    return std::string("The offline repository was not created, and ") + kOutputNotWhole;
  if (output == OutputAfterFailure::kNotServed)
    return "The offline repository was published, but the output directory does not serve it: the files named "
           "above changed while it went in, and what it no longer holds was left in place";
  return std::string("The offline repository was not created: ") + kOutputLeftAsItWas;
}

// What a run that did not publish left in its output: as it was, unless
// putting back an earlier run's interrupted publish left entries changed.
OutputAfterFailure OutputBeforeThePublish(const CRepositoryMirrorCreator& creator) {
  return creator.PutBackLeftChanges() ? OutputAfterFailure::kNotWhole : OutputAfterFailure::kLeftAsItWas;
}

enum class RoadEnd {
  Done,     // all work done: "Mirror created successfully"
  Empty,    // nothing to do, and no failure; already logged
  Failed,   // some work failed; already logged
  Refused,  // the road did not start; already logged
};

struct Proxy {
  bool set = false;
  bool credentials = false;
  std::string host;
  int32_t port = 0;
};

// `output` tells what a failed run did to its output. `namedOutput` is the
// output folder the command line named, which a dry run only reads.
RoadEnd RunRepositoryRoad(const CProgramArguments& arguments, const Proxy& proxy, spdlog::logger& logger,
                          const std::string& namedOutput, OutputAfterFailure& output) {
  CRepositoryMirrorCreator creator;
  if (!arguments.IsArgumentSet(ArgType::IntermediateRepositoryDirectory) ||
      !arguments.IsArgumentSet(ArgType::OutputRepositoryDirectory))
    throw std::runtime_error(
        "Offline respository reqeuires intermediate and output directory to be specified");
  creator.SetRepositoryLocations(arguments.GetIntermediateRepositoryDirectory(),
                                 arguments.GetRepositoryServer(),
                                 arguments.GetOutputRepositoryDirectory());
  if (proxy.set) {
    creator.SetProxy(proxy.host, proxy.port);
    if (proxy.credentials)
      creator.SetProxyCredentials(arguments.GetProxyUsername(), arguments.GetProxyPassword());
  }
  if (arguments.IsArgumentSet(ArgType::TrustDownloadedFilesInRepositoryTemp))
    creator.SetTrustDownloadedFiles(true);
  // Its form was checked before the run began.
  if (arguments.IsArgumentSet(ArgType::CompatibilityVersion))
    creator.SetCompatibilityVersion(arguments.GetCompatibilityVersion());
  if (arguments.IsArgumentSet(ArgType::DryRun)) {
    creator.SetDryRunFile(arguments.GetDryRun());
    creator.SetDryRunNamedOutput(namedOutput);
  }
  if (arguments.IsArgumentSet(ArgType::FilterFilePath))
    creator.SetFilterFilePath(arguments.GetFilterFilePath());
  // The file the run logs into, as SetupLogging opened it (both options:
  // none): the publish must not remove it.
  const bool namedLog = arguments.IsArgumentSet(ArgType::LogFilename);
  if (namedLog != arguments.IsArgumentSet(ArgType::LogIntoStandardPath))
    creator.SetLogFile(namedLog ? arguments.GetLogFilename() : std::string(kStandardLogPath));
  try {
    // A stop by SIGINT or SIGTERM removes the run's staging folder first.
    const CInterruptWatch watch(spdlog::default_logger(), [] {
      switch (RemoveStagingFoldersForExit()) {
        case StagingExit::kPublished: return std::string("the new repository was published before the stop");
        case StagingExit::kNotPutBack: return std::string(kOutputNotPutBack);
        case StagingExit::kNotWhole: return std::string(kOutputNotWhole);
        case StagingExit::kNotPublished: break;
      }
      return std::string(kOutputLeftAsItWas);
    });
    creator.CreateMirror();
  } catch (const RepositoryRunFailure& failure) {
    // One log line for each package or document that failed.
    for (const std::string& line : failure.Lines()) logger.error("{}", LogText(line));
    output = failure.NotServed()   ? OutputAfterFailure::kNotServed
             : failure.Published() ? OutputAfterFailure::kPublished
                                   : OutputBeforeThePublish(creator);
    return RoadEnd::Failed;
  } catch (const OutputNotRestoredError& failure) {
    logger.error("{}", LogText(failure.what()));
    output = OutputAfterFailure::kNotPutBack;
    return RoadEnd::Failed;
  } catch (...) {
    output = OutputBeforeThePublish(creator);
    throw;
  }
  if (creator.HasPlatformRestrictions())
    logger.warn(
        "The provided product filter contains platform restrictions. Installation tasks for "
        "computers running the filtered platforms may fail.");
  return RoadEnd::Done;
}

RoadEnd RunMirrorRoad(const CProgramArguments& arguments, const Proxy& proxy,
                      CUpdaterDriver& driver, CUpdateListGetter& getter, spdlog::logger& logger) {
  bool missing = false;
  if (!arguments.IsArgumentSet(ArgType::MirrorType)) {
    logger.error("Error: option '--mirrorType' was not specified.");
    missing = true;
  }
  if (!arguments.IsArgumentSet(ArgType::OutputDirectory)) {
    logger.error("Error: option '--outputDirectory' was not specified.");
    missing = true;
  }
  if (arguments.IsArgumentSet(ArgType::NetworkDriveUsername) ||
      arguments.IsArgumentSet(ArgType::NetworkDrivePassword) ||
      (arguments.IsArgumentSet(ArgType::OutputDirectory) &&
       IsShareLikeOutputFolder(arguments.GetOutputDirectory()))) {
    logger.error("Error: outputDirectory to the SMB Share is currently not supported on this OS.");
    return RoadEnd::Refused;
  }
  if (!arguments.IsArgumentSet(ArgType::IntermediateUpdateDirectory)) {
    logger.error("Error: option '--intermediateUpdateDirectory' was not specified.");
    missing = true;
  }
  if (missing) {
    logger.info("{}", arguments.GetHelpText());
    logger.flush();
    return RoadEnd::Refused;
  }

  const int mirrorType = arguments.GetMirrorType();
  const std::string& outputFolder = arguments.GetOutputDirectory();
  const std::string& intermediateFolder = arguments.GetIntermediateUpdateDirectory();

  // A stop by SIGINT or SIGTERM removes the run's lock files first.
  const CInterruptWatch watch(spdlog::default_logger(), [] {
    RemoveRunLockFilesForExit();
    return std::string();
  });
  // One run per output and per work folder, for all product paths of the
  // run: two runs on one output would each place Kups that the other's list
  // does not name, and two on one work folder share the updater's files.
  const CMirrorFolderLocks locks(outputFolder, intermediateFolder);

  std::vector<std::string> excluded;
  if (arguments.IsArgumentSet(ArgType::ExcludedProducts))
    for (const std::string& name : arguments.GetExcludedProducts()) excluded.push_back(name);

  const bool fromLink = arguments.IsArgumentSet(ArgType::UpdateServer);
  std::vector<MirrorJob> jobs;
  if (fromLink) {
    jobs.push_back({"unknown", arguments.GetUpdateServer(), outputFolder, mirrorType});
  } else {
    const std::string base = GetUrlScheme(arguments) + UpdateHost() + "/";
    const std::set<std::string> keys = getter.GetProductsList(base + "meta/lists.txt");
    // A list without products is an answer, not a failure; but nothing was
    // mirrored, and the log must not say that a mirror was created.
    if (keys.empty()) {
      logger.warn("The products list names no product: no mirror was created.");
      return RoadEnd::Empty;
    }
    const std::string unknown = UnknownProductNames(keys, excluded);
    if (!unknown.empty())
      logger.warn(
          "Ignored in --excludedProducts: {} (no product of the products list has that name; "
          "--listUpdatableProducts shows the names)",
          LogText(unknown));
    jobs = BuildMirrorJobs(keys, mirrorType, base, outputFolder, excluded);
  }

  driver.Load();
  size_t failed = 0;
  for (const MirrorJob& job : jobs) {
    if (fromLink)
      logger.info("Creating mirror directly from link: {}", LogUrl(arguments.GetUpdateServer()));
    else
      logger.info("Creating mirror for product: {}", LogText(job.productName));
    driver.SetProductName(job.productName);
    driver.SetMirrorPaths(intermediateFolder, job.mirrorType, job.serverUrl, job.outputFolder);
    if (proxy.set) {
      driver.SetProxy(proxy.host, proxy.port);
      if (proxy.credentials)
        driver.SetProxyCredentials(arguments.GetProxyUsername(), arguments.GetProxyPassword());
    }
    if (arguments.IsArgumentSet(ArgType::MirrorOnlyLevelUpdates)) driver.SetMirrorOnlyLevelUpdates();
    // The legacy product lines have one format only: an earlier product's choice must not leak in.
    if (job.productName == "v4" || job.productName == "v5")
      driver.ResetMirrorFileFormat();
    else if (arguments.IsArgumentSet(ArgType::MirrorFileFormat))
      driver.SetMirrorFileFormat(arguments.GetMirrorFileFormat());
    try {
      driver.PerformMirror();
    } catch (const std::exception& e) {
      logger.error("{}", LogText(e.what()));
      ++failed;
    }
  }
  if (failed != 0) {
    logger.error("Mirror creation failed for {} of {} products.", failed, jobs.size());
    return RoadEnd::Failed;
  }
  return RoadEnd::Done;
}

}  // namespace

std::string GetUrlScheme(const CProgramArguments& arguments) {
  return arguments.IsArgumentSet(ArgType::UseSecureConnection) ? "https://" : "http://";
}

bool IsShareLikeOutputFolder(const std::string& folder) {
  static const boost::regex smb(R"(^(smb\:)(\/\/)([\w\.\-_]+))", boost::regex::ECMAScript);
  static const boost::regex unc(R"(^(\\)([\w\.\-_]+){1,})", boost::regex::ECMAScript);
  return boost::regex_search(folder, smb) || boost::regex_search(folder, unc);
}

void RemoveTemporaryRepositoryDirectories(const CProgramArguments& arguments) {
  for (const std::string& folder : arguments.GetDryRunFolders()) {
    try {
      boost::system::error_code ec;
      boost::filesystem::remove_all(folder, ec);
      if (ec)
        spdlog::default_logger()->error("Cannot remove temporary folder '{}': {}", LogText(folder),
                                        ec.message());
    } catch (...) {
      // Clean-up runs while a failure may be on its way out: it must not add another.
    }
  }
}

std::vector<MirrorJob> BuildMirrorJobs(const std::set<std::string>& keys, int mirrorType,
                                       const std::string& base, const std::string& outputFolder,
                                       const std::vector<std::string>& excludedProducts) {
  std::vector<std::string> excluded;
  for (const std::string& name : excludedProducts) excluded.push_back(ListNameOf(name));

  std::vector<MirrorJob> jobs;
  for (const std::string& key : keys) {
    const std::string name = LastPart(key);
    if (!IsSafeFolderName(name)) {
      spdlog::default_logger()->warn(
          "Skipping product '{}' of the products list: its name cannot be used as a folder name",
          LogText(key));
      continue;
    }
    const auto alias = kProductPathAliases.find(key);
    const std::string path = alias != kProductPathAliases.end() ? alias->second : key;
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    switch (mirrorType) {
      case 1:
        jobs.push_back({name, base + path + "/pre/", Join(outputFolder, {"vorn_upd", name, "pre"}),
                        1});
        break;
      case 2:
        if (name == "v4") {
          std::cout << "\n\nDeferred is not supported in v4, regular mirror is done" << std::endl;
          // As the message says: the legacy line has no deferred channel.
          jobs.push_back({name, base + "vorn_upd/v4/",
                          Join(outputFolder, {"deferred", "vorn_upd", "v4"}), 0});
        } else {
          jobs.push_back({name, base + "deferred/" + path,
                          Join(outputFolder, {"deferred", "vorn_upd", name}), 2});
        }
        break;
      default:
        jobs.push_back({name, base + path, Join(outputFolder, {"vorn_upd", name}), 0});
        break;
    }
  }
  return jobs;
}

std::string BuildProductListing(const std::set<std::string>& keys) {
  std::string text = "List of product versions:\n";
  for (const std::string& key : keys) text += LogText(UserNameOf(LastPart(key))) + "\n";
  return text + "End.";
}

namespace {

// The first lines of the log: the banner, the note on TMPDIR and what the
// logging set-up had to say (`message` at `level`). Returns the exit status
// where the run ends there: a refused logging option, or the help shown.
std::optional<int> LogStart(const CProgramArguments& arguments, const std::string& message, int level,
                            const std::string& tmpdirNote, spdlog::logger& logger) {
  logger.info("Skerry v{}, {}", kProgramVersion, kMakerNotice);
  if (!tmpdirNote.empty()) logger.warn("{}", LogText(tmpdirNote));
  if (level != spdlog::level::off && !message.empty()) {
    logger.log(static_cast<spdlog::level::level_enum>(level), "{}", message);
    if (level == spdlog::level::err) {
      logger.flush();
      return 1;
    }
  }
  if (arguments.IsArgumentSet(ArgType::Help)) {
    logger.info("{}", arguments.GetHelpText());
    logger.flush();
    return 0;
  }
  return std::nullopt;
}

// Logs the refusals of CommandLineRefusals and returns true (the run ends
// there, exit 1); where there is none, logs the warnings of the options the
// road ignores and returns false.
bool LogRefusalsOrWarnings(const CProgramArguments& arguments, Road road, const std::vector<std::string>& refusals,
                           spdlog::logger& logger) {
  if (!refusals.empty()) {
    // Refusals echo values of the command line, which may hold a password
    // option's word or be the password's text typed into another option.
    for (const std::string& refusal : refusals) logger.error("{}", LogText(arguments.Secrets().Mask(refusal)));
    logger.flush();
    return true;
  }
  for (const std::string& warning : IgnoredOptionWarnings(arguments, road)) logger.warn("{}", LogText(warning));
  return false;
}

// The proxy of the command line, checked, and set on the products-list
// getter. Throws std::runtime_error for a missing or bad port and for a
// user name without a password.
Proxy SetUpProxy(const CProgramArguments& arguments, CUpdateListGetter& getter) {
  Proxy proxy;
  proxy.set = arguments.IsArgumentSet(ArgType::ProxyHost);
  proxy.credentials = proxy.set && arguments.IsArgumentSet(ArgType::ProxyUsername);
  if (!proxy.set) return proxy;
  proxy.host = arguments.GetProxyHost();
  proxy.port = ProxyPort(arguments);
  if (proxy.credentials && !arguments.IsArgumentSet(ArgType::ProxyPassword))
    throw std::runtime_error("Proxy password is missing");
  if (arguments.IsArgumentSet(ArgType::ProxyUsername))
    getter.SetProxy(proxy.host, proxy.port, arguments.GetProxyUsername(), arguments.GetProxyPassword());
  else
    getter.SetProxy(proxy.host, proxy.port);
  return proxy;
}

// What the work of a road came to.
struct WorkEnd {
  int status = 1;
  bool early = false;  // ended before its work was done (the listing, a refused road): nothing more to log
  bool threw = false;  // stopped on an error, logged
  OutputAfterFailure repositoryOutput = OutputAfterFailure::kLeftAsItWas;
};

// The road's work, from the first request to its end; an error that stops
// it is logged here.
WorkEnd RunRoad(CProgramArguments& arguments, Road road, spdlog::logger& logger) {
  WorkEnd end;
  try {
    // A host the download client cannot reach is refused before any request.
    Skerry::RefuseBracketedIpv6Hosts(arguments.IsArgumentSet(ArgType::RepositoryServer)
                                         ? &arguments.GetRepositoryServer()
                                         : nullptr);
    CUpdaterDriver driver(kProgramVersion);
    CUpdateListGetter getter(kProgramVersion);
    // Released before the getter and the driver go.
    const TlsUse tls;
    const Proxy proxy = SetUpProxy(arguments, getter);

    if (road == Road::Listing) {
      const std::string url = GetUrlScheme(arguments) + UpdateHost() + "/meta/lists.txt";
      logger.info("{}", BuildProductListing(getter.GetProductsList(url)));
      end.status = 0;
      end.early = true;
      return end;
    }
    // A dry run works in folders of its own, and only reads the output named.
    const std::string namedOutput = arguments.IsArgumentSet(ArgType::OutputRepositoryDirectory)
                                        ? arguments.GetOutputRepositoryDirectory()
                                        : std::string();
    if (arguments.IsArgumentSet(ArgType::DryRun)) arguments.PrepareDryRun();

    const RoadEnd roadEnd = road == Road::Repository
                                ? RunRepositoryRoad(arguments, proxy, logger, namedOutput, end.repositoryOutput)
                                : RunMirrorRoad(arguments, proxy, driver, getter, logger);
    if (roadEnd == RoadEnd::Refused) {
      end.early = true;
      return end;
    }
    if (roadEnd == RoadEnd::Done) logger.info("Mirror created successfully");
    if (roadEnd == RoadEnd::Done || roadEnd == RoadEnd::Empty) end.status = 0;
  } catch (const Poco::Exception& e) {
    // what() of a Poco exception is only its class's name; the text that
    // says what went wrong (such as the loader's message) is in displayText.
    logger.error("{}", LogText(e.displayText()));
    end.status = 1;
    end.threw = true;
  } catch (const std::exception& e) {
    logger.error("{}", LogText(e.what()));
    end.status = 1;
    end.threw = true;
  }
  return end;
}

// The last line says how the run ended, so that a log read from its end
// cannot take a failed run for one that only stopped logging.
void LogEnding(const CProgramArguments& arguments, Road road, const WorkEnd& end, spdlog::logger& logger) {
  const bool dryRun = arguments.IsArgumentSet(ArgType::DryRun);
  if (road == Road::Repository && dryRun && end.status == 0)
    logger.info("Dry run finished: the products an offline repository run would download are listed in '{}'",
                LogText(arguments.GetDryRun()));
  else if (road == Road::Repository && dryRun)
    logger.error("The dry run failed: '{}' was not written", LogText(arguments.GetDryRun()));
  else if (road == Road::Repository && end.status != 0)
    logger.error("{}", FailedRepositoryRunEnding(end.repositoryOutput));
  else if (road == Road::Mirror && end.threw)
    // A failed product path ends with its own count line; this is a run that stopped.
    logger.error("Mirror creation failed: the run ended on the error above.");
}

// Everything after the logging set-up; returns the exit status. `refusals`
// are those of CommandLineRefusals for the road the command line takes.
int RunLogged(CProgramArguments& arguments, const std::string& message, int level,
              const std::string& tmpdirNote, const std::vector<std::string>& refusals,
              const std::shared_ptr<spdlog::logger>& logger) {
  if (const std::optional<int> status = LogStart(arguments, message, level, tmpdirNote, *logger)) return *status;
  const Road road = ChooseRoad(arguments);
  if (LogRefusalsOrWarnings(arguments, road, refusals, *logger)) return 1;
  const WorkEnd end = RunRoad(arguments, road, *logger);
  if (end.early) {
    logger->flush();
    return end.status;
  }
  if (arguments.IsArgumentSet(ArgType::DryRun)) {
    logger->info("Cleaning up.");
    RemoveTemporaryRepositoryDirectories(arguments);
  }
  LogEnding(arguments, road, end, *logger);
  logger->flush();
  return end.status;
}

// What stops the log file from being opened, each told before opening it
// empties the file or makes it: a log made, and then lost, inside the
// folder the run publishes into; a log that the dry run's list would
// replace; a log that would take the place of a file the program reads.
std::vector<std::string> LogFileRefusals(const CProgramArguments& arguments) {
  std::vector<std::string> refusals;
  if (!arguments.IsArgumentSet(ArgType::LogIntoStandardPath)) refusals.push_back(LogFileInOutputRefusal(arguments));
  refusals.push_back(DryRunListIsLogRefusal(arguments));
  std::erase(refusals, std::string());
  for (std::string& refusal : LogIsReadFileRefusals(arguments)) refusals.push_back(std::move(refusal));
  return refusals;
}

}  // namespace

int SkerryMain(int argc, const char* const* argv) {
  // The caller's descriptors were noted when the program was loaded. A
  // standard stream the caller closed gets /dev/null, so that neither the log
  // nor a lock or socket opened later takes its number and receives the
  // console's lines. Nothing to report where that fails: no stream is there.
  (void)OsOpenNullOnClosedStandardDescriptors();

  // Then, while this is the only thread: the crash-dump set-up and the
  // updater library take their folder from TMPDIR as it stands, and a TMPDIR
  // that names no folder is then told once, by the run's own warning.
  const std::string tmpdirNote = ReplaceUnusableTmpdir();

  try {
    Products::Common::Orm::CrashDump::InstallCrashDumpHandler();
  } catch (const std::exception& e) {
    // Crash dumps help after the fact; the run itself does not need them.
    std::cerr << "Crash dumps are not available: " << e.what() << std::endl;
  }

  CProgramArguments arguments;
  std::string error;
  arguments.Parse(argc, argv, error);
  if (!error.empty()) {
    std::cerr << error << std::endl;
    return 1;
  }

  const CSecretWords& secrets = arguments.Secrets();
  const std::vector<std::string> logRefusals = LogFileRefusals(arguments);
  if (!logRefusals.empty()) {
    for (const std::string& refusal : logRefusals) std::cerr << LogText(secrets.Mask(refusal)) << std::endl;
    return 1;
  }

  // A refused command line makes nothing, not even the folders of its log
  // file (such as a new output or work folder, or the standard log folder):
  // without them the refusals go to standard error.
  const std::vector<std::string> refusals = CommandLineRefusals(arguments, ChooseRoad(arguments));
  if (!refusals.empty() && LogFileNeedsNewFolder(arguments)) {
    for (const std::string& refusal : refusals) std::cerr << LogText(secrets.Mask(refusal)) << std::endl;
    return 1;
  }

  std::string message;
  int level = spdlog::level::off;
  try {
    SetupLogging(arguments, message, level);
  } catch (const std::exception& e) {
    std::cerr << secrets.Mask(e.what()) << std::endl;
    return 1;
  }
  const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  int status = RunLogged(arguments, message, level, tmpdirNote, refusals, logger);
  // A log that could not be written is a run that did not leave its record:
  // the user is told on standard error, and the status says so.
  logger->flush();
  if (LogFileWriteFailed()) status = 1;
  return status;
}

}  // namespace Skerry
