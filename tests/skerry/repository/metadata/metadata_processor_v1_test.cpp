// CMetadataProcessorV1: synchronisation against a local folder server, failure texts, queries.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "skerry/net/get_file.h"
#include "skerry/repository/metadata/metadata_processor_v1.h"
#include "tests/support/peers/http_test_server_process.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using namespace Orm::Common::Repository;
using boost::property_tree::ptree;
using Orm::Common::Library::GetFile::IGetFile;
namespace Keys = ConditionKeys;
using Attributes::SetAttribute;

// A product entry with every required member; `path` and `version` vary.
std::string Entry(const std::string& path, const std::string& version = "7.1") {
  return R"({"Version": ")" + version + R"(", "VersionID": "1", "Date": "1", "Hash": "h",)"
         R"( "Size": "1", "Changelog": "changes.txt", "Eula": "/eula.html", "Path": ")" + path +
         R"(", "DisplayName": "n", "OSType": "t", "OSNames": "o", "Language": "l",)"
         R"( "Description": "d"})";
}

// A metadata file whose tree selects every one of its entries.
std::string MetadataFile(const std::vector<std::string>& entries) {
  std::string references;
  std::string info;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) references += ',';
    references += std::to_string(i);
    info += (i ? "," : "") + entries[i];
  }
  return R"({"switch": {"conditionID": "Language", "alternatives": [], "otherwise": {"info":)"
         R"( {"reference": [)" + references + R"(]}}}, "info": [)" + info + "]}";
}

bool DownloadOverGetFile(IGetFile& client, const std::string& url, std::string&, std::string& content,
                         std::map<std::string, std::string>& headers) {
  client.SetUrl(url, "");
  std::ostringstream out;
  const bool fresh = client.DownloadToStream(out, headers);
  content = out.str();
  return fresh;
}

void PassThrough(const std::string& in, std::string& out) { out = in; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Field(const boost::shared_ptr<CProductInfo>& info, uint32_t slot) {
  return info->Get<std::string>(slot);
}

ProductInfoList Query(CMetadataProcessorV1& processor, const CProductCondition& condition = {}) {
  ProductInfoList result;
  processor.QueryProductInfos(condition, result);
  return result;
}

// A repository folder "repo" served by the standalone folder server.
class SynchronizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("repo/info.meta", R"({"a.b": "a/b/metadata", "c.d": "c/d/files"})");
    Write("repo/a/b/metadata", MetadataFile({Entry("ab.deb")}));
    Write("repo/c/d/files", MetadataFile({Entry("cd-0.deb"), Entry("cd-1.deb")}));
    server_ = std::make_unique<test::HttpTestServerProcess>(
        HTTP_TEST_SERVER_PATH, std::vector<std::string>{"--root", root_.path(), "--log", root_ / "log"});
    ASSERT_NE(server_->port(), 0);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/repo";
  }

  void Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ / name).parent_path());
    test::WriteFile(root_ / name, text);
  }

  std::vector<std::string> Requests() { return Lines(test::ReadFile(root_ / "log")); }

  test::TempDir root_;
  std::unique_ptr<test::HttpTestServerProcess> server_;
  std::string base_;
  CMetadataProcessorV1 processor_{DownloadOverGetFile, PassThrough};
};

TEST_F(SynchronizeTest, IndexThenOneFilePerEntryWithUrlsComposedAgainstTheEntryFolder) {
  processor_.Synchronize(base_, base_ + "/info.meta", 1);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET /repo/info.meta 200", "GET /repo/a/b/metadata 200",
                                                 "GET /repo/c/d/files 200"}));
  EXPECT_EQ(processor_.GetKeys(), (std::vector<std::string>{"a.b", "c.d"}));

  const ProductInfoList products = Query(processor_);
  ASSERT_EQ(products.size(), 3u);
  EXPECT_EQ(Field(products[0], Slot::ProductID), "a.b");
  // "/metadata" is cut from the index value; a value without it is the folder whole.
  EXPECT_EQ(Field(products[0], Slot::URL), base_ + "/a/b/ab.deb");
  EXPECT_EQ(Field(products[0], Slot::ChangelogURL), base_ + "/a/b/changes.txt");
  EXPECT_EQ(Field(products[0], Slot::EulaURL), base_ + "/a/b/eula.html");
  EXPECT_EQ(Field(products[1], Slot::ProductID), "c.d");
  EXPECT_EQ(Field(products[1], Slot::URL), base_ + "/c/d/files/cd-0.deb");
  EXPECT_EQ(Field(products[2], Slot::URL), base_ + "/c/d/files/cd-1.deb");
  EXPECT_FALSE(processor_.IsNotSynchronized());
}

TEST_F(SynchronizeTest, BaseEndingInSlashGivesOneSlashInRequestsAndUrls) {
  processor_.Synchronize(base_ + "/", base_ + "/info.meta", 1);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET /repo/info.meta 200", "GET /repo/a/b/metadata 200",
                                                 "GET /repo/c/d/files 200"}));
  const ProductInfoList products = Query(processor_);
  ASSERT_EQ(products.size(), 3u);
  EXPECT_EQ(Field(products[0], Slot::URL), base_ + "/a/b/ab.deb");
}

TEST_F(SynchronizeTest, SecondRunReplacesEveryLineAndARepeatedKeyKeepsTheLaterFile) {
  processor_.Synchronize(base_, base_ + "/info.meta", 1);
  Write("repo/a/b/metadata", MetadataFile({Entry("ab-2.deb")}));
  Write("repo/c/d/files", MetadataFile({Entry("cd-2.deb")}));
  processor_.Synchronize(base_, base_ + "/info.meta", 1);
  ProductInfoList products = Query(processor_);
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(Field(products[0], Slot::Path), "ab-2.deb");
  EXPECT_EQ(Field(products[1], Slot::Path), "cd-2.deb");

  Write("repo/info.meta", R"({"a.b": "a/b/metadata", "a.b": "c/d/files"})");
  processor_.Synchronize(base_, base_ + "/info.meta", 1);
  CProductCondition onlyAb;
  SetAttribute(onlyAb, Keys::kProductId, std::string("a.b"));
  products = Query(processor_, onlyAb);
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(Field(products[0], Slot::URL), base_ + "/c/d/files/cd-2.deb");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 9u);  // both files of the repeated key were fetched
  EXPECT_EQ(requests[7], "GET /repo/a/b/metadata 200");
  EXPECT_EQ(requests[8], "GET /repo/c/d/files 200");
}

TEST_F(SynchronizeTest, NamedIdentifiersFetchOnlyTheirMetadataWithoutAnIndex) {
  processor_.SynchronizeUrls(base_, base_ + "/info.meta", {"a.b"}, 1);
  EXPECT_EQ(Requests(), std::vector<std::string>{"GET /repo/a/b/metadata 200"});
  EXPECT_EQ(processor_.GetKeys(), std::vector<std::string>{"a.b"});

  // An empty set is a full synchronisation.
  processor_.SynchronizeUrls(base_, base_ + "/info.meta", {}, 1);
  EXPECT_EQ(Requests().size(), 4u);
  EXPECT_EQ(processor_.GetKeys(), (std::vector<std::string>{"a.b", "c.d"}));
}

TEST_F(SynchronizeTest, LogsTheBaseUrlWithoutUserInfo) {
  std::ostringstream text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  sink->set_pattern("%l %v");
  processor_.SetLogger(std::make_shared<spdlog::logger>("v1-sync-test", sink));
  const std::string withUser = "http://user:secret@127.0.0.1:" + std::to_string(server_->port()) + "/repo";
  processor_.Synchronize(withUser, base_ + "/info.meta", 1);
  EXPECT_EQ(Lines(text.str()).at(0), "info Synchronizing repository with url 'http://***@127.0.0.1:" +
                                          std::to_string(server_->port()) + "/repo'");
  EXPECT_EQ(text.str().find("secret"), std::string::npos);
}

TEST_F(SynchronizeTest, DownloadFailureIsARepositoryException) {
  try {
    processor_.Synchronize(base_, base_ + "/missing.meta", 1);
    ADD_FAILURE() << "a missing index was accepted";
  } catch (const RepositoryException& e) {
    EXPECT_EQ(e.GetCode(), 0);
    EXPECT_EQ(std::string(e.what()).rfind("GetFile: ", 0), 0u) << e.what();
  }
}

// ---- Failures, with an in-memory download ---------------------------------------

// Serves texts by URL and records what was asked for.
struct FakeServer {
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;

  MetadataDownloadFunction Download() {
    return [this](IGetFile&, const std::string& url, std::string&, std::string& content,
                  std::map<std::string, std::string>&) {
      asked.push_back(url);
      content = files.at(url);
      return true;
    };
  }
};

TEST(MetadataProcessorV1Failures, MessagesNameTheFileAndKeepEarlierLines) {
  struct Case {
    std::string file;
    std::string message;  // after the prefix
  };
  const std::string dir = "http://h/r/x/y";
  const Case cases[] = {
      {"", "Empty file 'http://h/r/x/y/metadata'"},
      {"{\"info\": [", "Parsing file 'http://h/r/x/y/metadata': <unspecified file>(1): expected value"},
      {MetadataFile({Entry("0.deb"), R"({"Path": "p"})"}),
       "Error parsing 'http://h/r/x/y/metadata': Error building CProductInfo from '#/info/1': "
       "Missing value for 'Version'"},
      {R"({"info": null})",
       "Error parsing 'http://h/r/x/y/metadata': Null 'info' in top level object"},
      {R"({"switch": {"alternatives": null, "otherwise": null}, "info": []})",
       "Error parsing 'http://h/r/x/y/metadata': No such node (conditionID)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeServer server;
    server.files["http://h/r/info.meta"] = R"({"good.one": "g/metadata", "x.y": "x/y/metadata"})";
    server.files["http://h/r/g/metadata"] = MetadataFile({Entry("g.deb")});
    server.files["http://h/r/x/y/metadata"] = c.file;
    CMetadataProcessorV1 processor(server.Download(), PassThrough);
    try {
      processor.Synchronize("http://h/r", "http://h/r/info.meta", 1);
      ADD_FAILURE() << "accepted";
    } catch (const RepositoryException& e) {
      EXPECT_EQ(e.GetCode(), 0);
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(processor.GetKeys(), std::vector<std::string>{"good.one"});
  }
}

TEST(MetadataProcessorV1Failures, EmptyCallablesAndBadIndex) {
  FakeServer server;
  server.files["http://h/r/info.meta"] = "not json";
  CMetadataProcessorV1 bad(server.Download(), PassThrough);
  EXPECT_THROW(bad.Synchronize("http://h/r", "http://h/r/info.meta", 0), RepositoryException);

  CMetadataProcessorV1 noDownload(nullptr, PassThrough);
  try {
    noDownload.Synchronize("http://h/r", "http://h/r/info.meta", 0);
    ADD_FAILURE() << "accepted";
  } catch (const RepositoryException& e) {
    EXPECT_STREQ(e.what(), std::bad_function_call().what());
  }
  CMetadataProcessorV1 noContent(server.Download(), nullptr);
  EXPECT_THROW(noContent.SynchronizeUrls("http://h/r", "", {"x.y"}, 0), RepositoryException);
}

// ---- ReadMetadataV1 and queries, with inline metadata ------------------------

ptree Working(const std::string& key, const std::string& metadataPath, const std::string& file) {
  ptree working;
  ptree& entry = working.push_back({key, ptree()})->second;
  entry.push_back({"metadata", ptree(metadataPath)});
  std::istringstream in(file);
  ptree data;
  boost::property_tree::read_json(in, data);
  entry.push_back({"data", data});
  return working;
}

TEST(ReadMetadataV1Test, FolderOfTheEntryLosesAFinalMetadataSegment) {
  const struct {
    const char* base;
    const char* value;
    const char* url;
  } cases[] = {
      {"http://h/r", "a/b/metadata/", "http://h/r/a/b/p.deb"},
      {"http://h/r/", "a/b/metadata", "http://h/r/a/b/p.deb"},
      {"http://h/r", "a/b/files", "http://h/r/a/b/files/p.deb"},
      {"http://h/r", "a/b/Metadata", "http://h/r/a/b/Metadata/p.deb"},  // case counts
      {"http://h/r", "a/bmetadata", "http://h/r/a/bmetadata/p.deb"},    // a whole segment only
      {"", "metadata", "/p.deb"},  // an empty base gets its "/" before the cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.value);
    CMetadataProcessorV1 processor(nullptr, nullptr);
    processor.ReadMetadataV1(c.base, Working("k.dotted.key", c.value, MetadataFile({Entry("p.deb")})));
    const ProductInfoList products = Query(processor);
    ASSERT_EQ(products.size(), 1u);
    EXPECT_EQ(Field(products[0], Slot::URL), c.url);
    EXPECT_EQ(Field(products[0], Slot::ProductID), "k.dotted.key");
  }
}

// Line "x.y": entry 0 through alternative "en_US" and through otherwise when
// no alternative holds, entry 1 through both alternatives, entry 2 with version
// "7.1.0". Line "z": entry 0 with version 7.1.
std::unique_ptr<CMetadataProcessorV1> QueryFixture() {
  auto processor = std::make_unique<CMetadataProcessorV1>(nullptr, nullptr);
  const std::string tree = R"({"switch": {"conditionID": "Language", "alternatives": [)"
                           R"({"condition": {"operatorID": "=", "operands": ["en_US"]}, "info": {"reference": [0, 1]}},)"
                           R"({"condition": {"operatorID": "=", "operands": ["en_US"]}, "info": {"reference": [1, 2]}}],)"
                           R"( "otherwise": {"info": {"reference": 0}}}, "info": [)" +
                           Entry("0.deb") + "," + Entry("1.deb") + "," + Entry("2.deb", "7.1.0") + "]}";
  processor->ReadMetadataV1("http://h/r", Working("x.y", "x/y/metadata", tree));
  processor->ReadMetadataV1("http://h/r", Working("z", "z/metadata", MetadataFile({Entry("z.deb")})));
  return processor;
}

std::vector<std::string> Paths(const ProductInfoList& products) {
  std::vector<std::string> paths;
  for (const auto& product : products) paths.push_back(Field(product, Slot::Path));
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(QueryProductInfosTest, ProductIdChoosesTheLine) {
  const auto fixture = QueryFixture();
  CMetadataProcessorV1& processor = *fixture;
  CProductCondition unknown;
  SetAttribute(unknown, Keys::kProductId, std::string("x"));
  ProductInfoList result;
  try {
    processor.QueryProductInfos(unknown, result);
    ADD_FAILURE() << "unknown product accepted";
  } catch (const InvalidAppID& e) {
    EXPECT_STREQ(e.what(), "No such product 'x'");
  }
  CProductCondition z;
  SetAttribute(z, Keys::kProductId, std::string("z"));
  EXPECT_EQ(Paths(Query(processor, z)), std::vector<std::string>{"z.deb"});
}

TEST(QueryProductInfosTest, ProductReachedThroughTwoNodesComesOnceAndResultsAppend) {
  const auto fixture = QueryFixture();
  CMetadataProcessorV1& processor = *fixture;
  CProductCondition english;
  SetAttribute(english, Keys::kLanguage, std::string("en_US"));
  EXPECT_EQ(Paths(Query(processor, english)),
            (std::vector<std::string>{"0.deb", "1.deb", "2.deb", "z.deb"}));
  CProductCondition german;
  SetAttribute(german, Keys::kLanguage, std::string("de_DE"));
  ProductInfoList result;
  processor.QueryProductInfos(german, result);
  processor.QueryProductInfos(german, result);
  EXPECT_EQ(Paths(result), (std::vector<std::string>{"0.deb", "0.deb", "z.deb", "z.deb"}));
}

TEST(QueryProductInfosTest, RequestedVersionMatchesTheTextExactly) {
  const auto fixture = QueryFixture();
  CMetadataProcessorV1& processor = *fixture;
  CProductCondition condition;
  SetAttribute(condition, Keys::kLanguage, std::string("en_US"));
  SetAttribute(condition, Keys::kRequestedVersion, std::string("7.1"));
  EXPECT_EQ(Paths(Query(processor, condition)),
            (std::vector<std::string>{"0.deb", "1.deb", "z.deb"}));  // "7.1.0" dropped
  SetAttribute(condition, Keys::kRequestedVersion, std::string("7.1.0"));
  EXPECT_EQ(Paths(Query(processor, condition)), std::vector<std::string>{"2.deb"});
}

TEST(QueryProductInfosTest, ReferencePastTheListAndWrongTypes) {
  CMetadataProcessorV1 processor(nullptr, nullptr);
  const std::string tree = R"({"switch": {"conditionID": "Language", "alternatives": null,)"
                           R"( "otherwise": {"info": {"reference": [0, 1]}}}, "info": [)" +
                           Entry("0.deb") + "]}";
  processor.ReadMetadataV1("http://h/r", Working("x.y", "x/y/metadata", tree));
  ProductInfoList result;
  EXPECT_THROW(processor.QueryProductInfos({}, result), std::out_of_range);
  EXPECT_TRUE(result.empty());

  CProductCondition numberId;
  numberId.GetValues()[Keys::kProductId.kNumber] = 5;
  EXPECT_THROW(processor.QueryProductInfos(numberId, result), boost::bad_any_cast);
}

}  // namespace
