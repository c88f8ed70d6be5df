// The files the program is made of: its own file and the updater library it loads, found without needing /proc.
#pragma once

#include <string>

namespace Skerry {

// The program's own file: where /proc/self/exe leads, where that can be
// read, else the file `programName` (the program's argv[0]) names as
// ProgramFileNamed finds it. Empty when neither names a file. Never throws.
std::string ProgramFile(const std::string& programName);

// The file a program started as `programName` (its argv[0]) was read from:
// a name that holds a '/' from the current folder, one without as the shell
// found it, in the first folder of PATH that holds an executable file of
// that name (an empty PATH entry is the current folder). Empty when nothing
// is found there. Never throws.
std::string ProgramFileNamed(const std::string& programName);

// The updater library the program loads from `folder`, the folder its own
// file is in: "<folder>/updater.so".
std::string UpdaterLibraryIn(const std::string& folder);

}  // namespace Skerry
