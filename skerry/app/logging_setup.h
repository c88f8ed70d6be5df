// SetupLogging: builds the program's logger "main" from the logging options.
#pragma once

#include <string>

namespace Skerry {

class CProgramArguments;

// The standard-path log file, appended to and rotated at 10 MiB, 10 files kept.
inline constexpr const char* kStandardLogPath = "/var/log/vorn/Haldor/Skerry/Logs/skerry.log";

// Makes the logger "main" (console, plus the named or standard-path file) and
// installs it as spdlog's default logger. Nothing is logged here: a problem
// with the options comes back as message and level (spdlog level numbers;
// level is untouched when there is nothing to report):
//  - both logFilename and logIntoStandardPath: level error, no logger made;
//  - an unknown logLevel: level warning, the logger runs at info.
// A log file or folder that cannot be opened throws std::runtime_error
// "Cannot open log file '<path>': <reason>"; no logger is installed then.
// A log file that cannot be written later (a full disk) does not stop the
// logger: the first failure goes to standard error as "Cannot write log file
// '<path>': <reason>" and LogFileWriteFailed answers true from then on.
// Every sink masks the words of the command line that carry a password, and
// a password quoted whole, in every line (CSecretWords::Mask), and those
// texts mask them too.
void SetupLogging(const CProgramArguments& arguments, std::string& message, int& level);

// True when SetupLogging would make a folder to open the log file: the
// folder of --logFilename, or the standard log folder of
// --logIntoStandardPath (one of the two given), is not there.
bool LogFileNeedsNewFolder(const CProgramArguments& arguments);

// Whether a write to the log file failed in this process (see SetupLogging).
bool LogFileWriteFailed();

}  // namespace Skerry
