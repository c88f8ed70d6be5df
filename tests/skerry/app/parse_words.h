// Parses a command line given as its words into the program's arguments, as main does.
#pragma once

#include <string>
#include <vector>

#include "skerry/app/program_arguments.h"

namespace app_test {

// Parses `args` (the program name is put before them) into `arguments`;
// returns the error text, "" on success.
inline std::string ParseWords(Skerry::CProgramArguments& arguments, std::vector<std::string> args) {
  args.insert(args.begin(), "skerry");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::string error = "left over";
  arguments.Parse(static_cast<int>(argv.size()), argv.data(), error);
  return error;
}

}  // namespace app_test
