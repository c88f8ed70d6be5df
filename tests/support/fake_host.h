// A stand-in host for engine tests: answers the update-group and module-interface events and reads toy module files through a module dispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updater/interface/updater_api.h"

namespace test {

// Toy module files: a text header, a line "--", then the body.
//   TOYMODULE / id= / platform= / name= / version= / build=
//   TOYINCREMENT / from= / to=   (applies to the module whose build is "from")
//   TOYPICO / id= / number=      (pico file `number` of pico id `id`)
std::string ToyModule(uint32_t id, uint32_t platform, const std::string& name,
                      const std::string& version, uint32_t build, const std::string& body);
std::string ToyIncrement(uint32_t from, uint32_t to, const std::string& body);
std::string ToyPico(uint32_t id, uint32_t number, const std::string& body = "pico");

// The host. Attach() points a parameter record's callback at it. Events 26
// and 28 hand out a dispatcher over toy modules (when offerInterface), 27
// and 29 take it back; every event is recorded. The version pair of a file
// (command 3042) is read from a toy pico's header; other content is refused.
class FakeHost {
 public:
  void Attach(UPDATER_PARAMS* params);

  // Answers.
  std::string groups;          // event 19: the comma-separated group names
  bool offerInterface = true;  // events 26 and 28
  int32_t confirmAnswer = 1;   // event 20
  // Called with the file's path before each version-pair query (command 3042).
  std::function<void(const std::string& path)> onQueryFileVersion;

  // What the host saw.
  std::vector<uint32_t> events;
  std::vector<int32_t> operations;      // codes of event 6
  std::vector<ConfirmRecord> confirms;  // records of event 20
  std::vector<std::string> folders;     // folders of event 26
  int acquiredForFolder = 0;  // 26 answered with an interface
  int releasedForFolder = 0;  // 27
  int acquiredDefault = 0;    // 28 answered with an interface
  int releasedDefault = 0;    // 29
  int foreignReleases = 0;    // 27 or 29 with a pair this host did not fill
  int dispatchCalls = 0;
  int openModules = 0;  // opened and not yet closed
  std::vector<std::string> queriedFiles;  // paths of command 3042, in order
  std::vector<std::string> modulesUpdated;  // server texts of event 32

  // Build command 3011. Every call is logged; a non-zero buildAnswer is
  // given instead of building. With abortFlag set, the call numbered
  // abortOnBuild (from 1) sets it and still answers as above, and event
  // abortOnEvent sets it too (0: never). With rawCompanion a final build
  // (flags 0) also writes output + ".raw".
  struct BuildCall {
    std::string base;
    std::string increment;
    std::string output;
    uint64_t flags;
  };
  std::vector<BuildCall> builds;
  int32_t buildAnswer = 0;
  std::atomic<uint8_t>* abortFlag = nullptr;
  int abortOnBuild = 0;
  uint32_t abortOnEvent = 0;
  bool rawCompanion = false;
  std::vector<uint64_t> progressTotals;  // totals of event 2
  std::vector<uint64_t> progressSteps;   // values of event 3

  static int32_t Callback(uint32_t event, void* data, void* userData);
};

}  // namespace test
