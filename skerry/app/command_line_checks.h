// Checks of a parsed command line against the road it takes: refusals before any work, warnings for what the road ignores.
#pragma once

#include <string>
#include <vector>

namespace Skerry {

class CProgramArguments;

// The road a command line takes, first match wins: the help text, the product
// listing (--listUpdatableProducts), the offline repository
// (--repositoryServer), else the module mirror.
enum class Road { Help, Listing, Repository, Mirror };
Road ChooseRoad(const CProgramArguments& arguments);

// What stops the road before it does anything: one text per fault, each
// naming the option or setting and what is wrong with it. Empty when the road
// may start. The help road has none. On the two roads that check signatures
// the certifier key setting (SKERRY_PGP_CERTIFIER_KEY) is loaded here, so a
// key that cannot be used is told as such rather than as a bad signature of
// the server. A dry run and a module mirror are refused when the temporary
// folder they would use cannot be written (TemporaryFolderRefusal), and a
// dry run whose list is a file the program reads
// (DryRunListIsReadFileRefusals).
std::vector<std::string> CommandLineRefusals(const CProgramArguments& arguments, Road road);

// One warning text per kind of given option that the road ignores: the
// options of the roads not taken, --excludedProducts beside --updateServer,
// and --useSecureConnection beside an http:// URL given. Empty for the help
// road and when nothing is ignored.
std::vector<std::string> IgnoredOptionWarnings(const CProgramArguments& arguments, Road road);

// The refusal of a --logFilename that lies in what a publish of an offline
// repository run walks: that folder receives the new repository, and
// whatever else is in it goes, the log with it. An existing output is judged
// by folder identity as the publish walks it (CPublishWalk): its folders
// under any other name (a bind mount, a link, ".."), the disks mounted in it,
// and the folders its folder links lead to, where the text names the link;
// one not made yet by its path with every link resolved. Empty when the
// command line takes another road, is a dry run (its output is a folder of
// its own) or names no such log file. Read it before the log file is opened,
// since opening makes the file.
std::string LogFileInOutputRefusal(const CProgramArguments& arguments);

// The refusal of a dry run whose --dryRun list is its log file (of
// --logFilename or --logIntoStandardPath), by path with every link resolved,
// as one file under two names (a hard link, a descriptor name), or, where
// neither is there yet, as one name in one folder reached under two names (a
// bind mount of the log's folder), told by the folder's identity: the list
// would be saved over the log and what the log held lost. Names both options.
// Empty when the command line is no dry run, names no log file or another
// one, or when the list goes to a stream (a terminal, /dev/null, a pipe),
// which keeps both. Read it before the log file is opened, since opening
// empties it. Where the log's folder is not there yet, nothing ties the list
// to the log here; the list's writer compares it with the open log when the
// run starts and when the list is saved (CCsvWriter::CheckWritable).
std::string DryRunListIsLogRefusal(const CProgramArguments& arguments);

// The refusals of a dry run whose --dryRun list is a file the program reads,
// judged as DryRunListIsLogRefusal judges the log (by device and inode under
// any name, or as made as the same file): its --filterFilePath, the file
// that SKERRY_PGP_CERTIFIER_KEY, SKERRY_CA_ROOTS or SSL_CERT_FILE names (or,
// where SSL_CERT_FILE is not set, the TLS library's default certificates
// file), the program's own file or the updater library it loads (ProgramFile
// of ProgramName(), where either is found). A certificates folder of the TLS
// library (those of SSL_CERT_DIR, or where it is not set the library's
// default) is judged by folder and name: a list that names an entry there,
// a certificate or its hash-named link, through the folder under any name or
// through links to such a name. The library's defaults are asked of the
// library itself; where it cannot be loaded, no connection reads them and
// they are not judged. The run reads and closes these before it saves the
// list, so the list's writer would not see them; one text per such file,
// naming the option or setting. Empty when the command line is no dry run
// or the list is none of them. Part of CommandLineRefusals.
std::vector<std::string> DryRunListIsReadFileRefusals(const CProgramArguments& arguments);

// The refusals of a log file (of --logFilename or --logIntoStandardPath)
// that is one of the files DryRunListIsReadFileRefusals names, judged the
// same way, on every road: opening the log would empty that file (or add
// the log's lines to it). One text per such file, naming both options.
// Empty when the command line names no log file (or both options) or the
// log is none of them. Read it before the log file is opened.
std::vector<std::string> LogIsReadFileRefusals(const CProgramArguments& arguments);

// True for one to four decimal numbers from 0 to 65535 separated by dots, and
// nothing else ("7.1", "7.1.0.5"; not "", "7.1a", "7..1" or "1.2.3.4.5").
bool IsVersionText(const std::string& text);

}  // namespace Skerry
