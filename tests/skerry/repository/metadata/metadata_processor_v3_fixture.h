// Metadata3 processor test helpers: callables scripted per URL, captured log, metadata3 documents.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "skerry/repository/metadata/maker_values.h"
#include "skerry/repository/metadata/metadata_processor_v3.h"
#include "skerry/repository/metadata/product_id_static_info.h"

namespace test::v3 {

using namespace Orm::Common::Repository;
using Orm::Common::Repository::v3::CMetadataProcessorV3;

// What a scripted URL answers to one call of a download callable.
struct Answer {
  enum Kind { kContent, kThrow, kNotModified } kind;
  std::string text;  // the content, or the text of the exception thrown
  std::string etag;  // the ETag handed back with content
};

inline Answer Content(std::string text, std::string etag = "") {
  return Answer{Answer::kContent, std::move(text), std::move(etag)};
}
inline Answer Throws(std::string text) { return Answer{Answer::kThrow, std::move(text), ""}; }
inline Answer NotModified() { return Answer{Answer::kNotModified, "", ""}; }

// The download client's text for a document the server does not have.
inline std::string NotFound(const std::string& url) {
  return "GetFile: Object '" + url + "' not found [error code: 20011]";
}

// A download callable that answers each URL from its script, in order, the
// last answer repeating; an unscripted URL is not found. Records every call.
class ScriptedServer {
 public:
  struct Call {
    std::string url;
    std::string etag;  // the ETag the caller sent
    std::chrono::steady_clock::time_point at;
  };

  void Script(const std::string& url, std::vector<Answer> answers) {
    m_scripts[url] = std::deque<Answer>(answers.begin(), answers.end());
  }

  MetadataDownloadFunction Callable() {
    return [this](Orm::Common::Library::GetFile::IGetFile&, const std::string& url,
                  std::string& etag, std::string& content,
                  std::map<std::string, std::string>&) { return Respond(url, etag, content); };
  }

  size_t CallsTo(const std::string& url) const {
    size_t n = 0;
    for (const Call& call : calls) n += call.url == url ? 1 : 0;
    return n;
  }

  std::vector<Call> calls;

 private:
  bool Respond(const std::string& url, std::string& etag, std::string& content) {
    calls.push_back(Call{url, etag, std::chrono::steady_clock::now()});
    const auto found = m_scripts.find(url);
    if (found == m_scripts.end() || found->second.empty()) throw std::runtime_error(NotFound(url));
    const Answer answer = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    switch (answer.kind) {
      case Answer::kContent:
        content = answer.text;
        etag = answer.etag;
        return true;
      case Answer::kNotModified:
        return false;
      case Answer::kThrow:
        break;
    }
    // The caller's ETag argument may have been touched before a failure.
    etag = "touched-by-failure";
    throw std::runtime_error(answer.text);
  }

  std::map<std::string, std::deque<Answer>> m_scripts;
};

// The content callable: passes the text on, or fails for a text that begins
// with "BAD" as a signature check would.
class ContentCheck {
 public:
  MetadataContentFunction Callable() {
    return [this](const std::string& input, std::string& output) {
      ++calls;
      if (input.rfind("BAD", 0) == 0) throw std::runtime_error("Signature check failed");
      output = input;
    };
  }
  int calls = 0;
};

// Every registered application identifier, in byte order (the order of synchronisation).
inline std::vector<std::string> AllIdentifiers() {
  std::vector<std::string> ids;
  for (const Skerry::ApplicationRow& row : Skerry::Applications()) ids.emplace_back(row.identifier);
  std::sort(ids.begin(), ids.end());
  return ids;
}

inline const std::string kRepository = "http://repo.test/v3/";

inline std::string DocumentUrl(const std::string& identifier,
                               const std::string& base = "http://repo.test/v3") {
  return base + "/" + AppIdToMetadataPath(identifier);
}

// A metadata3 document whose tree selects, for every condition, the
// application records given as JSON object texts (their "application" body);
// extra holds further members of the root ("name": {...}, ...).
inline std::string Document(const std::vector<std::string>& applications,
                            const std::string& extra = "") {
  std::string references;
  std::string members;
  for (size_t i = 0; i < applications.size(); ++i) {
    std::string name = "r";
    name += std::to_string(i);
    references += (i ? ", " : "") + std::string(R"({"reference": ")") + name + "\"}";
    members += ", \"" + name + R"(": {"application": )" + applications[i] + "}";
  }
  return R"({"manifest": {"version": 3}, "root": {"decision_tree": {"revision": 1, "switch": )"
         R"({"var": "none", "cases": [{"file": [)" +
         references + "]}]}}}" + members + (extra.empty() ? "" : ", " + extra) + "}";
}

// One application record with a version, a path and its languages (a JSON array).
inline std::string Application(const std::string& id, const std::string& version,
                               const std::string& extra = "",
                               const std::string& languages = R"(["en_US"])") {
  return R"({"id": ")" + id + R"(", "version": ")" + version +
         R"(", "version_id": 1, "path": "p/)" + version + R"(.msi", "language": )" + languages +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// The processor's log as "[level] text" lines.
class CapturedLog {
 public:
  CapturedLog()
      : logger(std::make_shared<spdlog::logger>(
            "main", std::make_shared<spdlog::sinks::ostream_sink_st>(m_out))) {
    logger->set_pattern("[%l] %v");
    logger->set_level(spdlog::level::debug);
  }

  std::vector<std::string> Lines() {
    logger->flush();
    std::vector<std::string> lines;
    std::istringstream in(m_out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  size_t Count(const std::string& line) {
    const std::vector<std::string> lines = Lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // Lines that contain part.
  size_t CountContaining(const std::string& part) {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  std::shared_ptr<spdlog::logger> logger;

 private:
  std::ostringstream m_out;
};

// A processor over the scripted callables, logging into log, its pauses
// counted instead of waited.
struct ProcessorUnderTest {
  explicit ProcessorUnderTest(bool processEulas = false)
      : processor(std::make_shared<CMetadataProcessorV3>(documents.Callable(), eulas.Callable(),
                                                         content.Callable(), kRepository,
                                                         processEulas)) {
    processor->SetLogger(log.logger);
    processor->SetWaitFunction([this](std::chrono::milliseconds pause) {
      EXPECT_EQ(pause, std::chrono::milliseconds(50));
      ++waits;
    });
  }

  ScriptedServer documents;
  ScriptedServer eulas;
  ContentCheck content;
  CapturedLog log;
  int waits = 0;
  std::shared_ptr<CMetadataProcessorV3> processor;
};

}  // namespace test::v3
