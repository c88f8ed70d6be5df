// CProgramArguments: option declarations, parsing, help text, getters and the dry-run folders.
#include "skerry/app/program_arguments.h"

#include <boost/filesystem.hpp>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "skerry/app/temporary_folder.h"
#include "skerry/repository/metadata/maker_values.h"

namespace po = boost::program_options;

namespace Skerry {

namespace {

struct OptionName {
  ArgType type;
  const char* name;
};

constexpr OptionName kOptionNames[] = {
    {ArgType::MirrorType, "mirrorType"},
    {ArgType::IntermediateUpdateDirectory, "intermediateUpdateDirectory"},
    {ArgType::UpdateServer, "updateServer"},
    {ArgType::OutputDirectory, "outputDirectory"},
    {ArgType::ProxyHost, "proxyHost"},
    {ArgType::ProxyPort, "proxyPort"},
    {ArgType::ProxyUsername, "proxyUsername"},
    {ArgType::ProxyPassword, "proxyPassword"},
    {ArgType::NetworkDriveUsername, "networkDriveUsername"},
    {ArgType::NetworkDrivePassword, "networkDrivePassword"},
    {ArgType::ExcludedProducts, "excludedProducts"},
    {ArgType::ListUpdatableProducts, "listUpdatableProducts"},
    {ArgType::RepositoryServer, "repositoryServer"},
    {ArgType::IntermediateRepositoryDirectory, "intermediateRepositoryDirectory"},
    {ArgType::OutputRepositoryDirectory, "outputRepositoryDirectory"},
    {ArgType::TrustDownloadedFilesInRepositoryTemp, "trustDownloadedFilesInRepositoryTemp"},
    {ArgType::MirrorOnlyLevelUpdates, "mirrorOnlyLevelUpdates"},
    {ArgType::MirrorFileFormat, "mirrorFileFormat"},
    {ArgType::CompatibilityVersion, "compatibilityVersion"},
    {ArgType::FilterFilePath, "filterFilePath"},
    {ArgType::DryRun, "dryRun"},
    {ArgType::LogLevel, "logLevel"},
    {ArgType::LogFilename, "logFilename"},
    {ArgType::LogIntoStandardPath, "logIntoStandardPath"},
    {ArgType::UseSecureConnection, "useSecureConnection"},
    {ArgType::Help, "help"},
};

std::string Lower(const std::string& text) {
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  std::string lower = text;
  for (char& c : lower) c = ctype.tolower(c);
  return lower;
}

std::shared_ptr<po::options_description> DescribeOptions() {
  auto d = std::make_shared<po::options_description>("Allowed options", 80, 40);
  const std::string updateServerText = "[optional]\nUpdate server. (e.g.: http://" +
                                       std::string(kDefaultUpdateHost) +
                                       "/vorn_upd/rk6/) Mirror will be created in output "
                                       "directory, only specified path in server will be mirrored.";
  d->add_options()
      ("mirrorType", po::value<std::string>(),
       "[required for module update]\nType of mirror. Possible values (case insensitive): regular, "
       "pre-release, delayed.")
      ("intermediateUpdateDirectory", po::value<std::string>(),
       "[required for module update]\nFiles will be downloaded to this directory to create mirror in "
       "output directory.")
      ("updateServer", po::value<std::string>(), updateServerText.c_str())
      ("outputDirectory", po::value<std::string>(),
       "[required for module update]\nDirectory where mirror will be created.")
      ("proxyHost", po::value<std::string>(), "[optional]\nHttp proxy address (fqdn or IP).")
      ("proxyPort", po::value<int32_t>(), "[optional]\nHttp proxy port.")
      ("proxyUsername", po::value<std::string>(), "[optional]\nHttp proxy username.")
      ("proxyPassword", po::value<std::string>(), "[optional]\nHttp proxy password.")
      ("networkDriveUsername", po::value<std::string>(),
       "[optional]\nUsername used, when output directory is accessed using smb(e.g:\\\\hostname). "
       "Windows only")
      ("networkDrivePassword", po::value<std::string>(),
       "[optional]\nPassword used, when output directory is accessed using smb(e.g:\\\\hostname). "
       "Windows only")
      ("excludedProducts", po::value<std::vector<std::string>>()->multitoken(),
       "[optional]\nDisable creating mirror for specified products. Use --listUpdatableProducts to "
       "see possible values.")
      ("listUpdatableProducts",
       "Show list of all products which modules are downloaded by default.")
      ("repositoryServer", po::value<std::string>()->implicit_value("AUTOSELECT"),
       "[required for repository update]\nRepository server for repository creation.")
      ("intermediateRepositoryDirectory", po::value<std::string>(),
       "[required for repository update]\nFiles will be downloaded to this directory to create "
       "offline mirror in output directory.")
      ("outputRepositoryDirectory", po::value<std::string>(),
       "[required for repository update]\nDirectory where offline repository will be created.")
      ("trustDownloadedFilesInRepositoryTemp",
       "[optional]\nIf set, hashes on already downloaded files are not checked.")
      ("mirrorOnlyLevelUpdates",
       "[optional]\nIf set, only level upgrades will be downloaded (nano/continuous updates will "
       "not be downloaded)")
      ("mirrorFileFormat", po::value<std::string>(),
       "[optional]\nSpecifies which type of update files will be downloaded. Possible values (case "
       "insensitive): dll, dat, dylib. Parameter is ignored when creating mirror for legacy "
       "products (rk4, rk5) - only dat format is supported.")
      ("compatibilityVersion", po::value<std::string>(), "[optional]\nVersion of compatible products.")
      ("filterFilePath", po::value<std::string>(),
       "[optional]\nPath to filter file in json format. Parameter compatibilityVersion has to be "
       "higher than 7.1.0.0 to run program.")
      ("dryRun", po::value<std::string>(),
       "[optional]\nSpecifies dry run of program with path to csv file where will be saved list of "
       "products to be downloaded with current filter configuration.")
      ("logLevel", po::value<std::string>(),
       "[optional]\nSpecifies logging level - options can be: error, warning, info, debug.")
      ("logFilename", po::value<std::string>(), "[optional]\nSpecifies where to store log file.")
      ("logIntoStandardPath",
       "[optional]\nStores log file into standard path - 'ProgramData' on Windows, '/var/log' on "
       "Linux")
      ("useSecureConnection", "[optional]\nUses https connections to update servers")
      ("help", "[optional]\nDisplay this help and exit");
  return d;
}

// The option of `description` that the parser takes `value` for when it
// stands on its own: "--name" or "--name=...", the name in any letter case
// or an unambiguous abbreviation. Null when it takes it for none.
const po::option_description* OptionNamedBy(const std::string& value,
                                             const po::options_description& description) {
  if (value.size() < 3 || value.compare(0, 2, "--") != 0) return nullptr;
  const std::string name = value.substr(2, value.find('=') - 2);
  if (name.empty()) return nullptr;
  try {
    return description.find_nothrow(name, true, true, true);
  } catch (const po::ambiguous_option&) {
    return nullptr;
  }
}

// True when the first value of `option` was written in its own word, as
// "--name=value": no empty shell variable can leave an option there, so it
// is taken as written.
bool FirstValueAttached(const po::option& option) {
  return !option.original_tokens.empty() && option.original_tokens.front().compare(0, 2, "--") == 0 &&
         option.original_tokens.front().find('=') != std::string::npos;
}

// The value as a refusal may show it: a password never goes to the screen.
std::string ShownValue(const po::option& option, const std::string& value) {
  const bool secret = option.string_key == "proxyPassword" || option.string_key == "networkDrivePassword";
  return secret ? std::string("***") : value;
}

}  // namespace

void CProgramArguments::Parse(int argc, const char* const* argv, std::string& errorText) {
  errorText.clear();
  m_programName = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> names;
  for (const OptionName& entry : kOptionNames) names.push_back(entry.name);
  m_secrets = CSecretWords(argc, argv, names, {"proxyPassword", "networkDrivePassword"});
  try {
    m_description = DescribeOptions();
    // No positional arguments are declared, and none is taken: a stray word
    // on the command line is an error rather than something silently
    // ignored. It is told after the option that lost its value, though, since
    // that value is what then stands alone.
    const po::parsed_options parsed = po::command_line_parser(argc, argv)
                                          .options(*m_description)
                                          .style(po::command_line_style::unix_style |
                                                 po::command_line_style::case_insensitive)
                                          .run();
    bool stray = false;
    for (const po::option& option : parsed.options) {
      if (option.position_key != -1) {
        stray = true;
        continue;
      }
      // The library takes whatever follows an option as its value, the next
      // option included: an unquoted empty shell variable would turn
      // "--outputDirectory $DIR --mirrorOnlyLevelUpdates" into a folder named
      // after the switch, and the switch would be lost. A value attached with
      // '=' cannot come from there, and is taken as written.
      for (size_t i = FirstValueAttached(option) ? 1 : 0; i < option.value.size(); ++i) {
        const po::option_description* taken = OptionNamedBy(option.value[i], *m_description);
        if (taken == nullptr) continue;
        throw std::runtime_error("the required argument for option '--" + option.string_key +
                                 "' is missing: '" + ShownValue(option, option.value[i]) +
                                 "' was taken for the option '--" + taken->long_name() +
                                 "', not a value (a value that begins with '--' is given attached, as '--" +
                                 option.string_key + "=<value>')");
      }
    }
    if (stray) throw po::too_many_positional_options_error();
    // A list option takes all its values in one occurrence; the library would
    // quietly join a second one, which hides a mistyped command line.
    int listOccurrences = 0;
    for (const po::option& option : parsed.options) {
      if (option.string_key == "excludedProducts" && ++listOccurrences > 1) {
        po::multiple_occurrences error;
        error.set_option_name("excludedProducts");
        error.set_prefix(po::command_line_style::allow_long);
        throw error;
      }
    }
    po::store(parsed, m_variables);
    if (!m_variables.count("help")) po::notify(m_variables);
  } catch (po::error_with_no_option_name& e) {
    // A word the parser does not know (or cannot tell from others) is echoed
    // whole; what follows its '=' may be a password typed as another tool
    // spells its option, or any other value.
    const std::string word = e.get_option_name();
    e.set_original_token(m_secrets.ShownOptionWord(word));
    errorText = "Program arguments error: " + m_secrets.Mask(e.what());
    // The parser reads one dash as a letter with more glued on: a long
    // option typed so is named with the form it takes.
    const std::string meant = m_secrets.LongOptionTypedWithOneDash(word);
    if (!meant.empty()) errorText += "; did you mean '--" + meant + "'?";
  } catch (const std::exception& e) {
    // The parser's texts echo the words they stumbled on, which may be a
    // mistyped password option with its value.
    errorText = "Program arguments error: " + m_secrets.Mask(e.what());
  }
}

std::string CProgramArguments::GetHelpText() const {
  std::ostringstream text;
  if (m_description) text << *m_description;
  text << "\n";
  return text.str();
}

const char* ArgumentName(ArgType option) {
  for (const OptionName& entry : kOptionNames)
    if (entry.type == option) return entry.name;
  throw std::runtime_error("Unknown 'has argument' type.");
}

bool CProgramArguments::IsArgumentSet(ArgType option) const {
  return m_variables.count(ArgumentName(option)) > 0;
}

void CProgramArguments::PrepareDryRun() {
  const boost::filesystem::path temp = TemporaryFolder();
  m_dryRunFolders.clear();
  for (const char* name : {"intermediateRepositoryDirectory", "outputRepositoryDirectory"}) {
    const std::string folder =
        (temp / boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%")).string();
    m_variables.erase(name);
    m_variables.insert({name, po::variable_value(boost::any(folder), true)});
    m_dryRunFolders.push_back(folder);
  }
}

const std::string& CProgramArguments::Text(const char* name) const {
  // variables_map::operator[] on a missing name gives an empty value, whose
  // as<>() throws boost::bad_any_cast.
  return m_variables[name].as<std::string>();
}

const std::string& CProgramArguments::GetUpdateServer() const { return Text("updateServer"); }
const std::string& CProgramArguments::GetOutputDirectory() const { return Text("outputDirectory"); }
const std::string& CProgramArguments::GetProxyHost() const { return Text("proxyHost"); }
const std::string& CProgramArguments::GetProxyUsername() const { return Text("proxyUsername"); }
const std::string& CProgramArguments::GetProxyPassword() const { return Text("proxyPassword"); }
const std::string& CProgramArguments::GetRepositoryServer() const {
  return Text("repositoryServer");
}
const std::string& CProgramArguments::GetMirrorFileFormat() const {
  return Text("mirrorFileFormat");
}
const std::string& CProgramArguments::GetIntermediateUpdateDirectory() const {
  return Text("intermediateUpdateDirectory");
}
const std::string& CProgramArguments::GetIntermediateRepositoryDirectory() const {
  return Text("intermediateRepositoryDirectory");
}
const std::string& CProgramArguments::GetOutputRepositoryDirectory() const {
  return Text("outputRepositoryDirectory");
}
std::string CProgramArguments::GetCompatibilityVersion() const {
  return Text("compatibilityVersion");
}
std::string CProgramArguments::GetFilterFilePath() const { return Text("filterFilePath"); }
std::string CProgramArguments::GetDryRun() const { return Text("dryRun"); }
std::string CProgramArguments::GetLogFilename() const { return Text("logFilename"); }
int32_t CProgramArguments::GetProxyPort() const { return m_variables["proxyPort"].as<int32_t>(); }
const std::vector<std::string>& CProgramArguments::GetExcludedProducts() const {
  return m_variables["excludedProducts"].as<std::vector<std::string>>();
}
std::string CProgramArguments::GetLogLevel() const { return Lower(Text("logLevel")); }

int32_t CProgramArguments::GetMirrorType() const {
  const std::string type = Lower(Text("mirrorType"));
  if (type == "regular") return 0;
  if (type == "pre-release") return 1;
  if (type == "delayed") return 2;
  throw std::runtime_error("Unknown mirror type");
}

}  // namespace Skerry
