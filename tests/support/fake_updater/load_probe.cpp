// Test-only program: loads updater.so from its own folder through the driver and prints the outcome.
//
// Tests copy this program into a folder arranged for one case (no library, a
// folder of that name, a library that lacks an export) and read one line from
// standard output: "loaded", or "<exception kind>|<message>".
#include <Poco/Exception.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/filesystem.hpp>
#include <iostream>
#include <sstream>

#include "skerry/app/updater_driver.h"

int main() {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  auto logger = std::make_shared<spdlog::logger>("main", sink);
  logger->set_level(spdlog::level::debug);
  logger->set_pattern("%v");
  spdlog::set_default_logger(logger);

  std::string outcome;
  {
    Skerry::CUpdaterDriver driver("1.2.202.0");
    try {
      driver.Load();
      outcome = "loaded";
    } catch (const Poco::LibraryLoadException& e) {
      outcome = "LibraryLoadException|" + e.displayText();
    } catch (const Poco::NotFoundException& e) {
      outcome = "NotFoundException|" + e.displayText();
    } catch (const boost::filesystem::filesystem_error& e) {
      outcome = std::string("filesystem_error|") + e.what();
    } catch (const std::runtime_error& e) {
      outcome = std::string("runtime_error|") + e.what();
    } catch (const std::exception& e) {
      outcome = std::string("exception|") + e.what();
    }
  }
  std::cout << outcome << "\n" << log.str();
  return 0;
}
