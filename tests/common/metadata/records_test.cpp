// Tests of the lenient metadata3 record readers: collections, documents, applications.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"
#include "common/metadata/collection_records.h"
#include "common/metadata/json_members.h"
#include "common/metadata/optional.h"
#include "tests/common/metadata/record_table.h"

namespace {

using metadata_test::CheckRecordTable;
using metadata_test::Parse;
using metadata_test::RecordRow;

using Platform = Repository::HwPlatform;

// Reads a collection object through a reference, as an application's "eula" does.
CollectionInfo ReadCollectionSnippet(const std::string& object) {
  // Wraps the snippet as the "collection" of a root member "c", so the reader must resolve the
  // string reference "c" against the root. For example, "{}" becomes {"c": {"collection": {}}}.
  CJsonValue root = Parse(R"({"c": {"collection": )" + object + "}}");
  CollectionInfo info;
  // Every table row expects the lookup to succeed, so rows whose members have the wrong kind test
  // the member readers and not the reference resolution.
  EXPECT_TRUE(ReadCollectionInfo(root, JsonValueFromString("c"), info));
  return info;
}

// The same wrapping for documents, under the root member "d" and the key "document".
DocumentInfo ReadDocumentSnippet(const std::string& object) {
  CJsonValue root = Parse(R"({"d": {"document": )" + object + "}}");
  DocumentInfo info;
  EXPECT_TRUE(ReadDocumentInfo(root, JsonValueFromString("d"), info));
  return info;
}

// Each row names only the fields that differ from a default CollectionInfo, and a nullptr
// expectation means the read must give back a default record. In the format rows, 4294967297 is
// 2^32 + 1, so its low 32 bits give 1. 2147483648 is 2^31, which wraps to the smallest int32; it
// is written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
TEST(CollectionRecordsTest, CollectionReaderTable) {
  std::vector<RecordRow<CollectionInfo>> rows = {
      {"every member", R"({"id": "eula.main", "path": "eula/main.zip", "format": 3,
          "hash": "ab12", "hash_sha256": "cd34", "version": "1.2", "version_id": 12,
          "tags": ["x", "y"], "display_name": "not a collection member"})",
       [](CollectionInfo& c) {
         // The snippet's "display_name" is not a collection member, so nothing sets it here;
         // comparing whole records shows that it was ignored.
         c.id = "eula.main";
         c.path = "eula/main.zip";
         c.format = 3;
         c.hash = "ab12";
         c.hash_sha256 = "cd34";
         c.version = "1.2";
         // version_id is set only from a JSON integer; the row with 3.0 shows that an integral
         // floating-point value still leaves it absent.
         c.version_id = 12;
         c.tags = {"x", "y"};
       }},
      {"empty object", "{}", nullptr},
      {"floating-point version_id is no integer", R"({"version_id": 3.0})", nullptr},
      {"string format is no integer", R"({"format": "2"})", nullptr},
      {"format keeps the low 32 bits", R"({"format": 4294967297})",
       [](CollectionInfo& c) { c.format = 1; }},
      {"format wraps to negative", R"({"format": 2147483648})",
       [](CollectionInfo& c) { c.format = -2147483647 - 1; }},
      {"tags of other kinds read as empty texts", R"({"tags": ["a", 1, null, "b"]})",
       [](CollectionInfo& c) { c.tags = {"a", "", "", "b"}; }},
      {"tags not an array", R"({"tags": "a"})", nullptr},
      {"keys match case-sensitively", R"({"ID": "x", "Path": "y"})", nullptr},
      {"null and bools are no values", R"({"id": null, "hash": true, "version": false,
          "version_id": null, "hash_sha256": 5})", nullptr},
      {"texts keep escapes and embedded NUL", R"({"id": "a\u0000b", "path": "\u00e9\"q\""})",
       [](CollectionInfo& c) {
         c.id = std::string("a\0b", 3);
         c.path = "\xc3\xa9\"q\"";
       }},
  };
  // The reader is handed over as a plain function; CheckRecordTable calls it once per row with
  // that row's snippet.
  CheckRecordTable(rows, ReadCollectionSnippet);
}

// Document rows follow the same rule: only the fields that differ from a default DocumentInfo are
// set.
TEST(CollectionRecordsTest, DocumentReaderTable) {
  std::vector<RecordRow<DocumentInfo>> rows = {
      {"every member", R"({"path": "changes/1.txt", "type": 2, "format": 1, "version": "1",
          "version_id": 7, "hash": "h", "hash_sha256": "s", "language": ["en", "de"],
          "display_name": {"en": "Changes"}, "package": {"name": "p", "version_id_from": 1,
          "version_id_to": 9}, "tags": ["t"], "effective_date": "2020-01-01"})",
       [](DocumentInfo& d) {
         d.path = "changes/1.txt";
         d.type = 2;
         d.format = 1;
         d.version = "1";
         d.version_id = 7;
         d.hash = "h";
         d.hash_sha256 = "s";
         d.language = {"en", "de"};
         // display_name maps a language to a text. In the duplicate-key row, {"en": "A", "de": 5,
         // "en": "B"} gives {"de": "", "en": "A"}: the first "en" wins, and the number reads as an
         // empty text.
         d.display_name = {{"en", "Changes"}};
         // VersionIdRange is built as name, lower bound, upper bound; an empty package object
         // still makes the optional present, holding a default range.
         d.package = VersionIdRange{"p", 1, 9};
         d.tags = {"t"};
         d.effective_date = "2020-01-01";
       }},
      {"first of two equal names counts; non-text reads empty",
       R"({"display_name": {"en": "A", "de": 5, "en": "B"}})",
       [](DocumentInfo& d) { d.display_name = {{"de", ""}, {"en", "A"}}; }},
      {"display_name not an object", R"({"display_name": ["en", "A"]})", nullptr},
      {"package as an array", R"({"package": [{"name": "p"}]})", nullptr},
      {"package as a string", R"({"package": "p"})", nullptr},
      {"empty package object", R"({"package": {}})",
       [](DocumentInfo& d) { d.package = VersionIdRange{}; }},
      {"package bounds of other kinds", R"({"package": {"name": 1, "version_id_from": "1",
          "version_id_to": 2.0}})",
       [](DocumentInfo& d) { d.package = VersionIdRange{}; }},
      {"type and format keep the low 32 bits", R"({"type": -1, "format": 4294967295})",
       [](DocumentInfo& d) {
         // type -1 fits and stays -1. format 4294967295 is 2^32 - 1, so its low 32 bits are all
         // ones, which read as int32 is -1.
         d.type = -1;
         d.format = -1;
       }},
      {"keys match case-sensitively", R"({"Path": "y", "Language": ["en"]})", nullptr},
  };
  // The document reader gets the same table driver as the collection reader.
  CheckRecordTable(rows, ReadDocumentSnippet);
}

// Each failed lookup must return false and leave the target exactly as it was, even when the
// target already held data.
TEST(CollectionRecordsTest, UnresolvedReferencesLeaveTheTargetUnchanged) {
  CJsonValue root = Parse(R"({
      "doc_only": {"document": {"path": "d"}},
      "coll_null": {"collection": null},
      "coll_array": {"collection": []},
      "plain": 5,
      "good": {"collection": {"id": "g"}, "document": {"path": "p"}}})");
  // The preset fields include an optional and a list, so a partial write or a reset by the reader
  // would show up in the equality check.
  CollectionInfo before;
  before.id = "kept";
  before.hash_sha256 = "kept-hash";
  before.tags = {"kept"};
  DocumentInfo beforeDoc;
  beforeDoc.path = "kept";
  // The upper bound is left empty so that the record also holds an absent optional inside the
  // package.
  beforeDoc.package = VersionIdRange{"kept", 1, {}};

  // Only a string naming a root member whose "collection" is an object resolves; each entry breaks
  // one step of that chain.
  const char* references[] = {
      "5",                    // a number is no reference
      R"({"good": 1})",       // nor is an object
      R"(["good"])",          // nor an array
      "null",
      R"("missing")",         // names no member of the root
      R"("doc_only")",        // a document, no collection
      R"("coll_null")",       // collection is not an object
      R"("coll_array")",
      R"("plain")",           // the resource is not an object
      R"("GOOD")",            // names match case-sensitively
  };
  // Each reference gets a fresh copy of the preset record, so a change made in one pass cannot
  // hide in the next.
  for (const char* text : references) {
    SCOPED_TRACE(text);
    CJsonValue reference = Parse(text);
    CollectionInfo collection = before;
    EXPECT_FALSE(ReadCollectionInfo(root, reference, collection));
    EXPECT_EQ(collection, before);
  }
  // A subset for documents; "coll_null" holds no "document" member at all, so it fails at the key
  // and not at the kind check.
  for (const char* text : {"5", R"({"good": 1})", R"("missing")", R"("coll_null")"}) {
    SCOPED_TRACE(text);
    DocumentInfo document = beforeDoc;
    // Parse is called inline here; its EXPECT still fails the test if a reference text stops
    // parsing.
    EXPECT_FALSE(ReadDocumentInfo(root, Parse(text), document));
    EXPECT_EQ(document, beforeDoc);
  }
  // The undefined value (what text that did not parse gives) is no reference either.
  CollectionInfo collection = before;
  // The raw CJsonValue::Parse is used because the Parse helper would fail the test on purpose for
  // incomplete text such as "[1".
  EXPECT_FALSE(ReadCollectionInfo(root, CJsonValue::Parse("[1"), collection));
  EXPECT_EQ(collection, before);
  // And a root that is no object resolves nothing.
  EXPECT_FALSE(ReadCollectionInfo(Parse("[1]"), Parse(R"("good")"), collection));
  EXPECT_EQ(collection, before);
}

// A read into a record that is already filled must not merge with it: optional fields and lists
// from the first read must be gone after the second.
TEST(CollectionRecordsTest, ASecondReadReplacesTheWholeRecord) {
  CJsonValue root = Parse(R"({
      "first": {"collection": {"id": "1", "hash_sha256": "aa", "tags": ["t1", "t2"]}},
      "second": {"collection": {"id": "2"}}})");
  CollectionInfo info;
  ASSERT_TRUE(ReadCollectionInfo(root, JsonValueFromString("first"), info));
  // These asserts prove that the first read filled the fields whose clearing the test then checks.
  ASSERT_TRUE(info.hash_sha256.has_value());
  ASSERT_EQ(info.tags.size(), 2u);
  ASSERT_TRUE(ReadCollectionInfo(root, JsonValueFromString("second"), info));
  CollectionInfo expected;
  expected.id = "2";
  EXPECT_EQ(info, expected);
  // The second resource has no hash_sha256, so the reader must reset it rather than keep the value
  // "aa".
  EXPECT_FALSE(info.hash_sha256.has_value());
  EXPECT_TRUE(info.tags.empty());
}

// Reads an application object of a document that also holds the resources
// its references name. The resolver sets the severity before reading.
constexpr int64_t kResolverSeverity = 3;
// The resources text ends with a comma so it can be pasted directly before the "app" member inside
// one root object.
const char* const kResources = R"(
    "eula.c": {"collection": {"id": "E", "path": "e.zip", "hash_sha256": "e1"}},
    "log.c": {"collection": {"id": "L"}},
    "log.d": {"document": {"path": "l.txt", "type": 1}},)";

// Builds {resources..., "app": {"application": object}}, so the "eula" and "changelog" references
// can resolve against the same root.
ApplicationInfo ReadApplicationSnippet(const std::string& object) {
  CJsonValue root = Parse(std::string("{") + kResources + R"("app": {"application": )" + object +
                          "}}");
  ApplicationInfo info;
  // The reader does not touch severity (see the "severity is not read" row), so the expected
  // records must carry the preset value of 3 as well.
  info.severity = kResolverSeverity;
  // The return value is ignored; rows are judged only by the resulting record.
  ReadApplicationInfo(root, root.GetMember("app").GetMember("application"), info);
  return info;
}

// Expected records of the application table start with the resolver's severity.
std::function<void(ApplicationInfo&)> App(std::function<void(ApplicationInfo&)> change) {
  // The change is captured by value because the returned function outlives this call; a null
  // change leaves only the severity set.
  return [change](ApplicationInfo& a) {
    a.severity = kResolverSeverity;
    if (change) change(a);
  };
}

// Rows cover conversion rules: size keeps its full 64-bit value (9000000000), while dev_stage
// 4294967298, which is 2^32 + 2, keeps its low 32 bits and gives 2. A "version_id" written as a
// string or as 12.5 leaves the field absent.
TEST(ApplicationRecordsTest, ApplicationReaderTable) {
  std::vector<RecordRow<ApplicationInfo>> rows = {
      {"plain members", R"({"id": "com.vorn.app", "path": "p/app.bin", "display_name": "App",
          "description": "desc", "version": "1.2.3.4", "version_id": 42, "date": 20200101,
          "release_date": -1, "size": 9000000000, "hash": "h", "hash_sha256": "s",
          "language": ["en_US", 5], "format": 2, "legacy": 1, "tags": ["a"]})",
       App([](ApplicationInfo& a) {
         a.id = "com.vorn.app";
         a.path = "p/app.bin";
         a.display_name = "App";
         a.description = "desc";
         a.version = "1.2.3.4";
         a.version_id = 42;
         a.date = 20200101;
         a.release_date = -1;
         a.size = 9000000000;
         a.hash = "h";
         a.hash_sha256 = "s";
         // The language list keeps one entry per array element; the number 5 becomes an empty text
         // instead of being dropped.
         a.language = {"en_US", ""};
         a.format = 2;
         a.legacy = 1;
         a.tags = {"a"};
       })},
      {"version_id as a string", R"({"version_id": "12"})", App(nullptr)},
      {"version_id as a floating-point number", R"({"version_id": 12.5})", App(nullptr)},
      {"dev_stage present", R"({"dev_stage": 2})",
       App([](ApplicationInfo& a) { a.dev_stage = 2; })},
      {"dev_stage null", R"({"dev_stage": null})", App(nullptr)},
      {"dev_stage keeps the low 32 bits", R"({"dev_stage": 4294967298})",
       App([](ApplicationInfo& a) { a.dev_stage = 2; })},
      {"eula given as an object", R"({"eula": {"collection": {"id": "E"}}})", App(nullptr)},
      {"eula referring to a collection", R"({"eula": "eula.c"})",
       App([](ApplicationInfo& a) {
         // Only a string reference is resolved. The same collection written inline as an object,
         // in the row above, leaves eula absent.
         CollectionInfo c;
         c.id = "E";
         c.path = "e.zip";
         c.hash_sha256 = "e1";
         // The resolved collection brings all three of its members; path and hash_sha256 come from
         // the resource, not from the application.
         a.eula = c;
       })},
      {"changelog naming a collection-only resource", R"({"changelog": "log.c"})", App(nullptr)},
      {"changelog referring to a document", R"({"changelog": "log.d"})",
       App([](ApplicationInfo& a) {
         // "log.c" holds only a "collection", so the changelog row that names it expects no
         // changelog; the changelog reader looks only under "document".
         DocumentInfo d;
         d.path = "l.txt";
         d.type = 1;
         a.changelog = d;
       })},
      {"update with three ranges and a level",
       R"({"update": {"base": [{"from": 1}, 7, {"to": 5}], "level": 3}})",
       App([](ApplicationInfo& a) {
         // Each base element keeps its slot: {"from": 1} sets only the lower bound, and the
         // non-object 7 becomes a default range. In the "no integers" row, "1", 2.0 and "3" are
         // all skipped, giving one default range and an absent level.
         a.update = UpdateRule{{IntegerRange{1, {}}, IntegerRange{}, IntegerRange{{}, 5}}, 3};
       })},
      {"update as an empty object", R"({"update": {}})",
       App([](ApplicationInfo& a) { a.update = UpdateRule{}; })},
      {"update as an array", R"({"update": []})", App(nullptr)},
      {"update bounds that are no integers", R"({"update": {"base": [{"from": "1", "to": 2.0}],
          "level": "3"}})",
       App([](ApplicationInfo& a) { a.update = UpdateRule{{IntegerRange{}}, {}}; })},
      {"platform codes, 0 for other kinds", R"({"dependencies": {"platform": [1, "x", 3]}})",
       App([](ApplicationInfo& a) {
         DependencyInfo d;
         // Platform codes keep their positions: the string "x" becomes code 0 instead of being
         // removed.
         d.platform = {Platform{1}, Platform{0}, Platform{3}};
         a.dependencies = d;
       })},
      {"dependency eula without a package", R"({"dependencies": {"eula": {}}})",
       App([](ApplicationInfo& a) {
         DependencyInfo d;
         // An eula dependency given as an empty object is present but holds no package.
         d.eula = EulaDependency{};
         a.dependencies = d;
       })},
      {"os requirements, a non-object one all default",
       R"({"dependencies": {"os": [{"type": 1}, "w"]}})",
       App([](ApplicationInfo& a) {
         DependencyInfo d;
         OsRequirement first;
         first.type = 1;
         // The string "w" in the os list becomes an all-default OsRequirement, so the list keeps
         // length two.
         d.os = {first, OsRequirement{}};
         a.dependencies = d;
       })},
      {"every dependency list", R"({"dependencies": {
          "os": [{"type": 1, "family": 2, "name": "n", "edition": 3, "version_from": 4,
                  "version_to": 5, "bits": 64}],
          "non_os": [{"name": "m"}], "platform": [],
          "manager": [{"name": "mgr", "version_id_to": 8}], "package": [1],
          "eula": {"package": {"name": "p", "version_id_from": 5}}}})",
       App([](ApplicationInfo& a) {
         DependencyInfo d;
         // OsRequirement is built in the order type, family, name, edition, version_from,
         // version_to, bits, matching the snippet's values 1 to 5 and 64.
         d.os = {OsRequirement{1, 2, "n", 3, 4, 5, 64}};
         OsRequirement m;
         m.name = "m";
         d.non_os = {m};
         d.manager = {VersionIdRange{"mgr", {}, 8}};
         // The package list holds the number 1, which reads as one default VersionIdRange.
         d.package = {VersionIdRange{}};
         // The dependency eula's package has only a lower bound, so its upper bound stays absent.
         d.eula = EulaDependency{VersionIdRange{"p", 5, {}}};
         a.dependencies = d;
       })},
      {"token with only an id", R"({"token": {"id": "t"}})",
       App([](ApplicationInfo& a) { a.token = TokenInfo{"t", ""}; })},
      {"token as a text", R"({"token": "t"})", App(nullptr)},
      {"severity is not read", R"({"severity": 5})", App(nullptr)},
  };
  // In the token rows, an object with only "id" gives an empty deal_id text rather than failing,
  // while a token written as a plain string is not read.
  CheckRecordTable(rows, ReadApplicationSnippet);
}

// Reads a bare collection object straight into an ApplicationInfo, with no reference or root to
// resolve.
ApplicationInfo ReadCollectionResourceSnippet(const std::string& object) {
  ApplicationInfo info;
  info.severity = kResolverSeverity;
  // Its result is ignored; the table compares only the record that comes out.
  ReadCollectionResource(Parse(object), info);
  return info;
}

// Only the members a collection has are copied; application-only members in the snippet must stay
// at their defaults.
TEST(ApplicationRecordsTest, CollectionResourceReaderTable) {
  std::vector<RecordRow<ApplicationInfo>> rows = {
      {"the members a collection carries", R"({"id": "c", "path": "c.zip", "version": "2",
          "version_id": 20, "hash": "h", "hash_sha256": "s", "format": 4294967295,
          "tags": ["t", 0]})",
       App([](ApplicationInfo& a) {
         a.id = "c";
         a.path = "c.zip";
         a.version = "2";
         a.version_id = 20;
         a.hash = "h";
         a.hash_sha256 = "s";
         // 4294967295 keeps its low 32 bits, all ones, which is -1 as an int32.
         a.format = -1;
         // The number 0 in tags becomes an empty text in its slot.
         a.tags = {"t", ""};
       })},
      {"numeric hash_sha256; application-only members unread",
       R"({"hash_sha256": 5, "display_name": "D", "description": "x", "eula": "c",
           "dependencies": {}, "language": ["en"], "severity": 9, "size": 4})",
       App(nullptr)},
      {"version must be a text", R"({"version": 2, "version_id": "20"})", App(nullptr)},
  };
  // The expected records again start from the preset severity, which this reader must not change.
  CheckRecordTable(rows, ReadCollectionResourceSnippet);
}

// Every optional present, every list filled.
ApplicationInfo FullApplication() {
  // Builds the record through the real reader, so every call gives an equal record and it can
  // serve as the fixed reference value.
  return ReadApplicationSnippet(R"({"id": "i", "path": "p", "display_name": "n",
      "description": "d", "version": "v", "version_id": 1, "date": 2, "release_date": 3,
      "dev_stage": 4, "size": 5, "hash": "h", "hash_sha256": "s", "language": ["en"],
      "format": 6, "eula": "eula.c", "changelog": "log.d", "legacy": 7,
      "update": {"base": [{"from": 1, "to": 2}], "level": 8},
      "dependencies": {"os": [{"name": "o", "bits": 64}], "non_os": [{"type": 2}],
                       "platform": [1], "manager": [{"name": "m"}],
                       "package": [{"name": "k", "version_id_from": 1}],
                       "eula": {"package": {"name": "e", "version_id_to": 3}}},
      "tags": ["t"], "token": {"id": "ti", "deal_id": "dd"}})");
}

TEST(ApplicationRecordsTest, CopiesAreDeepAndMovesTakeEverything) {
  ApplicationInfo original = FullApplication();
  // Asserting that every optional is present makes the later inequality checks cover nested
  // optionals, not just absent ones.
  ASSERT_TRUE(original.description && original.dev_stage && original.hash_sha256 &&
              original.eula && original.changelog && original.legacy && original.update &&
              original.dependencies && original.dependencies->eula && original.token);
  ApplicationInfo copy = original;
  EXPECT_EQ(copy, original);
  // The original is compared with a freshly read record, which shows the copy did not alter or
  // drain its source.
  EXPECT_EQ(original, FullApplication());  // copying takes nothing from the source

  // Alter every kind of member of the original, nested ones included.
  original.id = "changed";
  original.language.push_back("de");
  original.eula->tags.push_back("new");
  original.changelog->display_name["xx"] = "yy";
  // Changes go into nested optionals, lists, maps and strings; if the copy shared any of that
  // storage, it would change too and the next check would fail.
  original.update->base[0].from.reset();
  original.dependencies->eula->package->name = "other";
  original.dependencies->os[0].bits = 32;
  original.token->deal_id.clear();
  original.dev_stage.reset();
  EXPECT_NE(copy, original);
  // The copy must still equal a freshly read record, showing it holds its own data.
  EXPECT_EQ(copy, FullApplication());

  ApplicationInfo assigned;
  assigned = copy;
  EXPECT_EQ(assigned, copy);

  // After the move, the source is left unspecified, so the moved record is checked against
  // FullApplication and not against copy.
  ApplicationInfo moved(std::move(copy));
  EXPECT_EQ(moved, FullApplication());
  ApplicationInfo moveAssigned;
  moveAssigned = std::move(moved);
  EXPECT_EQ(moveAssigned, FullApplication());

  std::vector<ApplicationInfo> list;
  // push_back copies each record; growth of the vector relocates the records already stored, and
  // the loop below checks that none lost data on the way.
  for (int i = 0; i < 20; ++i) list.push_back(moveAssigned);  // regrowth moves the records
  for (const ApplicationInfo& a : list) EXPECT_EQ(a, moveAssigned);
}

TEST(ApplicationRecordsTest, AbsentOptionalThrowsOnValue) {
  xstd::optional<std::string> absent;
  EXPECT_FALSE(absent.has_value());
  try {
    (void)absent.value();
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    // A caught logic_error that casts to bad_optional_access shows the exception type derives from
    // std::logic_error.
    EXPECT_NE(dynamic_cast<const xstd::bad_optional_access*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "Attempted to access the value of an uninitialized optional object.");
  }
  const xstd::optional<int64_t> constAbsent;
  // The const overload of value() must throw the same exception type.
  EXPECT_THROW((void)constAbsent.value(), xstd::bad_optional_access);

  xstd::optional<std::string> present = std::string("x");
  EXPECT_EQ(present.value(), "x");
  present.reset();
  // After reset(), a formerly present optional must throw like one that was never set.
  EXPECT_THROW((void)present.value(), std::logic_error);
}

// Runs a record reader on a value and reports whether it left the target alone.
template <typename Record, typename Reader>
void ExpectRefused(Reader read, const CJsonValue& value, const Record& filled) {
  // The reader works on a copy, so filled stays as the reference value for the comparison.
  Record target = filled;
  // The root is a default CJsonValue; none of the values is a string naming a member, so nothing
  // should be looked up.
  EXPECT_FALSE(read(CJsonValue(), value, target));
  EXPECT_EQ(target, filled);
}

TEST(ApplicationRecordsTest, RecordReadersRefuseValuesThatAreNoObjects) {
  // The values are null, an array, a string, an incomplete text (which gives the undefined value),
  // a default CJsonValue and a number; none is an object.
  std::vector<CJsonValue> values = {Parse("null"), Parse("[{}]"), Parse(R"("{}")"),
                                    CJsonValue::Parse("{\"a\":"), CJsonValue(), Parse("1")};
  OsRequirement os;
  os.name = "kept";
  os.bits = 1;
  IntegerRange range{1, 2};
  UpdateRule rule{{range}, 3};
  TokenInfo token{"a", "b"};
  EulaDependency eula{VersionIdRange{"k", 1, 2}};
  DependencyInfo deps;
  deps.platform = {Platform{7}};
  deps.eula = eula;
  VersionIdRange version{"k", 1, 2};
  // SCOPED_TRACE reports the index, so a failure names the value that caused it.
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectRefused(ReadOsRequirement, values[i], os);
    ExpectRefused(ReadIntegerRange, values[i], range);
    ExpectRefused(ReadUpdateRule, values[i], rule);
    ExpectRefused(ReadTokenInfo, values[i], token);
    ExpectRefused(ReadEulaDependency, values[i], eula);
    ExpectRefused(ReadDependencyInfo, values[i], deps);
    ExpectRefused(ReadVersionIdRange, values[i], version);
    // The reference readers look nothing up for these values.
    CollectionInfo collection;
    // The string "{}" is a reference by kind, but the default root holds no members, so the lookup
    // fails and the target stays unchanged.
    collection.id = "k";
    ExpectRefused(ReadCollectionInfo, values[i], collection);
    DocumentInfo document;
    document.path = "k";
    ExpectRefused(ReadDocumentInfo, values[i], document);
    // List readers leave their lists alone unless given an array.
    if (values[i].IsArray()) continue;
    std::vector<OsRequirement> osList = {os};
    // The list reader returns nothing to check; the list must keep its single preset element.
    ReadOsRequirementList(CJsonValue(), values[i], osList);
    EXPECT_EQ(osList, std::vector<OsRequirement>{os});
  }
}

// Every member has the wrong JSON kind, so the result must equal a default record holding only the
// preset severity.
TEST(ApplicationRecordsTest, EveryMemberOfTheWrongKindLeavesTheDefaults) {
  // Strings where numbers belong, numbers where texts belong, and records
  // that are no objects or references that are no texts.
  ApplicationInfo info = ReadApplicationSnippet(R"({"id": 1, "path": [], "display_name": {},
      "description": null, "version": 1.5, "version_id": "1", "date": true,
      "release_date": 2.5, "dev_stage": "2", "size": [1], "hash": 0, "hash_sha256": false,
      "language": "en", "format": "4", "eula": 1, "changelog": ["log.d"], "legacy": 1.0,
      "update": "u", "dependencies": [], "tags": {"a": "b"}, "token": 5})");
  // 1.0 for legacy is still no integer, and ["log.d"] is no string reference, so both stay absent.
  ApplicationInfo expected;
  expected.severity = kResolverSeverity;
  EXPECT_EQ(info, expected);
}

}  // namespace
