// The dry-run CSV: its bytes, its rows and a file that cannot be written.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "common/platform/os/os_file.h"
#include "skerry/repository/selection/csv_writer.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using Skerry::CCsvRow;
using Skerry::CCsvWriter;
using Skerry::CVersion;

const std::string kHeader = "app_id, name, version, language, os_type, platform, legacy, path, \n";

// The names in folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

CCsvRow Row(const std::string& id, const std::string& name = "Name") {
  CCsvRow row;
  row.app_id = id;
  row.name = name;
  row.version = CVersion(7, 1, 0, 0);
  row.language = "en_US";
  row.os_type = "linux";
  row.platform = {"x86", "x64"};
  row.path = "a/b/p.deb";
  return row;
}

// The check and the write of a list to `path` both refuse it, "Failed to
// open file: <path> for writing Error:<reason>", and only the first write
// says so.
void ExpectRefused(const std::string& path, const std::string& reason) {
  SCOPED_TRACE(path);
  const std::string message = "Failed to open file: " + path + " for writing Error:" + reason;
  CCsvWriter writer(path);
  writer.AddRow(Row("id"));
  try {
    writer.CheckWritable();
    ADD_FAILURE() << "the check passed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), message);
  }
  try {
    writer.Write();
    ADD_FAILURE() << "Write reported success";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), message);
  }
  EXPECT_NO_THROW(writer.Write()) << "only the first call writes";
}


// Registers the program's logger "main" writing "[level] message" lines into memory.
class CsvWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logger = std::make_shared<spdlog::logger>(
        "main", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    logger->set_pattern("[%l] %v");
    spdlog::register_logger(logger);
  }
  void TearDown() override { spdlog::drop("main"); }

  // The file a writer with these rows writes.
  std::string Written(const std::vector<CCsvRow>& rows) {
    const std::string path = dir_ / "list.csv";
    CCsvWriter writer(path);
    for (const CCsvRow& row : rows) writer.AddRow(row);
    writer.Write();
    return test::ReadFile(path);
  }

  test::TempDir dir_;
  std::ostringstream log_;
};

TEST_F(CsvWriter, HeaderAndRowBytes) {
  EXPECT_EQ(Written({}), kHeader) << "no rows: the header only";
  EXPECT_EQ(Written({Row("id")}), kHeader + "id, Name, 7.1.0.0, en_US, linux, x86;x64, 0,a/b/p.deb,\n");

  CCsvRow bare;  // a product that stated nothing
  CCsvRow legacy = Row("old");
  legacy.legacy = true;
  legacy.platform = {""};
  EXPECT_EQ(Written({bare, legacy}), kHeader + ", , 0.0.0.0, , , , 0,,\n" +
                                         "old, Name, 7.1.0.0, en_US, linux, , 1,a/b/p.deb,\n");
  EXPECT_EQ(log_.str(), "");
}

TEST_F(CsvWriter, FieldsThatWouldSplitALineAreQuoted) {
  CCsvRow row = Row("id", "A, B");
  row.path = "dir/say \"hi\".deb";
  row.language = "multilang";
  EXPECT_EQ(Written({row}), kHeader + "id, \"A, B\", 7.1.0.0, multilang, linux, x86;x64, 0," +
                                "\"dir/say \"\"hi\"\".deb\",\n");

  row = Row("line\nbreak", "carriage\rreturn");
  EXPECT_EQ(Written({row}), kHeader + "\"line\nbreak\", \"carriage\rreturn\", 7.1.0.0, en_US, " +
                                "linux, x86;x64, 0,a/b/p.deb,\n");
}

TEST_F(CsvWriter, OnlyConsecutiveEqualRowsCollapse) {
  const CCsvRow a = Row("a"), b = Row("b");
  CCsvRow otherVersion = a;
  otherVersion.version = CVersion(7, 1, 0, 1);
  CCsvRow otherPlatformOrder = a;
  otherPlatformOrder.platform = {"x64", "x86"};
  const std::string lineA = "a, Name, 7.1.0.0, en_US, linux, x86;x64, 0,a/b/p.deb,\n";
  const std::string lineB = "b, Name, 7.1.0.0, en_US, linux, x86;x64, 0,a/b/p.deb,\n";
  EXPECT_EQ(Written({a, a}), kHeader + lineA);
  EXPECT_EQ(Written({a, b, a}), kHeader + lineA + lineB + lineA);
  EXPECT_EQ(Written({a, otherVersion, otherPlatformOrder}),
            kHeader + lineA + "a, Name, 7.1.0.1, en_US, linux, x86;x64, 0,a/b/p.deb,\n" +
                "a, Name, 7.1.0.0, en_US, linux, x64;x86, 0,a/b/p.deb,\n");
}

TEST_F(CsvWriter, PlatformTexts) {
  const struct {
    const char* text;
    std::vector<std::string> platforms;
  } cases[] = {
      {"x86 , x64", {"x86", "x64"}},   // blanks removed
      {"x86,,x64", {"x86", "x64"}},    // a run of commas is one separator
      {" x86\t,\n x64 ", {"x86", "x64"}},
      {",x86", {"", "x86"}},           // a leading comma still gives an empty entry
      {"x86,", {"x86", ""}},
      {"", {""}},
      {"arm64", {"arm64"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Skerry::SplitPlatforms(c.text), c.platforms) << c.text;

  CCsvRow row = Row("id");
  row.platform = Skerry::SplitPlatforms("x86 , x64");
  EXPECT_EQ(Written({row}), kHeader + "id, Name, 7.1.0.0, en_US, linux, x86;x64, 0,a/b/p.deb,\n");
}

TEST_F(CsvWriter, RowsOfProductRecords) {
  namespace Slot = Skerry::MetadataKeys::Slot;
  using Orm::Common::Repository::CProductInfo;

  auto empty = boost::make_shared<CProductInfo>();
  auto full = boost::make_shared<CProductInfo>();
  full->Get<std::string>(Slot::ProductID) = "com.vorn.business.endpoint.ves.linux";
  full->Get<std::string>(Slot::DisplayName) = "Vorn Endpoint Security";
  full->Get<std::string>(Slot::Version) = "7.1";
  full->Get<std::string>(Slot::Language) = "en_US";
  full->Get<std::string>(Slot::OSType) = "linux";
  full->Get<std::string>(Slot::Platforms) = "x86 , x64";
  full->Get<bool>(Slot::Legacy) = true;
  full->Get<std::string>(Slot::Path) = "ves/linux/ves_7.1.deb";
  full->Get<std::string>(Slot::Hash) = "not a column";

  EXPECT_EQ(Written({Skerry::MakeCsvRow(empty), Skerry::MakeCsvRow(full)}),
            kHeader + ", , 0.0.0.0, , , , 0,,\n" +
                "com.vorn.business.endpoint.ves.linux, Vorn Endpoint Security, 7.1.0.0, en_US, "
                "linux, x86;x64, 1,ves/linux/ves_7.1.deb,\n");
  for (uint32_t slot = 0; slot < Slot::kCount; ++slot)
    EXPECT_FALSE(empty->Has(slot)) << "reading added slot " << slot;

  auto badVersion = boost::make_shared<CProductInfo>();
  badVersion->Get<std::string>(Slot::Version) = "a.b";
  EXPECT_THROW(Skerry::MakeCsvRow(badVersion), std::invalid_argument);
  auto textLegacy = boost::make_shared<CProductInfo>();
  textLegacy->Get<std::string>(Slot::Legacy) = "true";
  EXPECT_THROW(Skerry::MakeCsvRow(textLegacy), boost::bad_any_cast);
}

TEST(MakeCsvRow, VersionThatIsNotAVersionNamesTheProductTheUrlAndTheText) {
  namespace Slot = Skerry::MetadataKeys::Slot;
  using Orm::Common::Repository::CProductInfo;
  struct Case {
    const char* version;
    const char* reason;  // the parser's own words
  };
  const Case cases[] = {
      {"abc", "stol"},
      {"1..2", "stol"},
      {"1.99999999999999999999", "stol"},
      {"70000", "FilterVersion: Version 70000 is greater than 65535 which is maximum limit"},
      {"1.2.3.4.5", "FilterVersion: Maximum number of version parts is 4, detected: 5 in 1.2.3.4.5"},
  };
  for (const Case& c : cases) {
    auto product = boost::make_shared<CProductInfo>();
    product->Get<std::string>(Slot::ProductID) = "com.vorn.business.endpoint.ves.linux";
    product->Get<std::string>(Slot::URL) = "http://repo.test/v1/ves/7/ves.deb";
    product->Get<std::string>(Slot::Version) = c.version;
    try {
      Skerry::MakeCsvRow(product);
      ADD_FAILURE() << "accepted " << c.version;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Product 'com.vorn.business.endpoint.ves.linux' (http://repo.test/v1/ves/7/ves.deb): version '" +
                    std::string(c.version) + "' is not a version: " + c.reason);
    }
  }
}

TEST_F(CsvWriter, TheFileIsPublishedWhole) {
  const std::string path = dir_ / "list.csv";
  test::WriteFile(path, "an earlier list\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  {
    CCsvWriter writer(path);
    writer.AddRow(Row("id"));
    writer.Write();
    test::WriteFile(path, "changed after Write\n");
  }
  EXPECT_EQ(test::ReadFile(path), "changed after Write\n") << "the destructor does not write again";
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  {
    // A run that ends by an exception never calls Write: the earlier list
    // stays, never a partial one in its place.
    CCsvWriter writer(path);
    writer.CheckWritable();
    writer.AddRow(Row("late"));
  }
  EXPECT_EQ(test::ReadFile(path), "changed after Write\n");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"list.csv"}) << "nothing beside it";

  { CCsvWriter nowhere(""); }  // an empty path writes nothing and logs nothing
  EXPECT_EQ(log_.str(), "");
}

// What cannot be written is said by the exception alone, with the system's
// reason: the run logs it once.
TEST_F(CsvWriter, AnUnwritableFileIsFoundByTheCheckAndEndsTheRunWithItsReason) {
  test::WriteFile(dir_ / "plain", "");
  test::WriteFile(dir_ / "earlier.csv", "an earlier list\n");
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir_ / "plain/list.csv", "Not a directory"},  // its parent is a regular file
      {dir_ / "missing/list.csv", "No such file or directory"},
      {dir_.path(), "Is a directory"},
      {dir_ / "folder/", "Is a directory"},
  };
  std::filesystem::create_directory(dir_ / "folder");
  for (const auto& c : cases) ExpectRefused(c.path, c.reason);
  EXPECT_EQ(log_.str(), "");
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"earlier.csv", "folder", "plain"}));

  // A file that can be written passes the check and stays as it was.
  CCsvWriter writer(dir_ / "earlier.csv");
  EXPECT_NO_THROW(writer.CheckWritable());
  EXPECT_EQ(test::ReadFile(dir_ / "earlier.csv"), "an earlier list\n");
  CCsvWriter fresh(dir_ / "folder/new.csv");
  EXPECT_NO_THROW(fresh.CheckWritable());
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"earlier.csv", "folder", "plain"}));
  EXPECT_TRUE(Names(dir_ / "folder").empty()) << "no probe file left";
}

// Device nodes of our own, so that a writer that replaced its target could
// only ever lose these copies.
TEST_F(CsvWriter, DevicesAreWrittenIntoNotReplaced) {
  const std::string full = dir_ / "full", null = dir_ / "null";
  if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0 ||
      mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "no device nodes here";

  CCsvWriter toNull(null);
  toNull.AddRow(Row("id"));
  EXPECT_NO_THROW(toNull.Write());

  CCsvWriter toFull(full);  // the write fails after the open
  EXPECT_NO_THROW(toFull.CheckWritable()) << "a device is not tried before the run";
  try {
    toFull.Write();
    ADD_FAILURE() << "Write reported success";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "Failed to open file: " + full + " for writing Error:No space left on device");
  }

  struct stat st{};
  for (const std::string& path : {full, null}) {
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << path << " is still a device";
  }
}

// A descriptor the process holds, such as its console redirected to a file,
// is a stream: the list goes where it stands, after what the process wrote
// there (its buffered lines included), and the file is never replaced.
TEST_F(CsvWriter, AHeldDescriptorIsWrittenWhereItStandsAfterWhatWasWrittenThere) {
  const std::string path = dir_ / "console.txt";
  test::WriteFile(path, "kept\n");
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // Opened as a shell's ">" does, then moved on by what was written through it.
  FILE* console = fopen(path.c_str(), "r+");
  ASSERT_NE(console, nullptr);
  // As the caller's: noted as a process notes what it was started with.
  OsNoteCallerDescriptors();
  ASSERT_EQ(fseek(console, 0, SEEK_END), 0);
  fputs("a log line still in the buffer\n", console);
  {
    CCsvWriter writer("/proc/self/fd/" + std::to_string(fileno(console)));
    EXPECT_NO_THROW(writer.CheckWritable());
    writer.AddRow(Row("id"));
    writer.Write();
  }
  fputs("a later log line\n", console);
  ASSERT_EQ(fclose(console), 0);
  std::ostringstream row;
  CCsvWriter::FormatRow(row, Row("id"));
  EXPECT_EQ(test::ReadFile(path),
            "kept\na log line still in the buffer\n" + kHeader + row.str() + "a later log line\n");
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"console.txt"});

  // One that is not open for writing is told by the check, before any work.
  const int readOnly = open(path.c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  OsNoteCallerDescriptors();
  for (const std::string& name : {"/dev/fd/" + std::to_string(readOnly), std::string("/dev/fd/99999")}) {
    CCsvWriter writer(name);
    try {
      writer.CheckWritable();
      ADD_FAILURE() << name << ": the check passed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "Failed to open file: " + name + " for writing Error:Bad file descriptor");
    }
  }
  close(readOnly);
}

// A descriptor the process opened itself (its log, a lock) may carry the
// number a name gives: it is not the caller's stream, and the list does not
// go into it. Nor does it go to a descriptor name the system does not have.
TEST_F(CsvWriter, OnlyTheCallersDescriptorsAndNamesTheSystemHasAreWritten) {
  OsNoteCallerDescriptors();
  const std::string logPath = dir_ / "run.log";
  test::WriteFile(logPath, "a log line\n");
  const int log = open(logPath.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(log, 0);
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {"/dev/fd/" + std::to_string(log), "Bad file descriptor"},
      {"/proc/self/fd/" + std::to_string(log), "Bad file descriptor"},
      {"/dev/fd/01", "No such file or directory"},
      {"/proc/self/fd/01", "No such file or directory"},
      {"/dev/fd/4294967297", "No such file or directory"},
  };
  for (const auto& c : cases) ExpectRefused(c.path, c.reason);
  close(log);
  EXPECT_EQ(test::ReadFile(logPath), "a log line\n");
}

// The file the run logs into, open in the process, is never replaced by the
// list under any name that reaches it: a link, a hard link, a bind mount of
// its folder, or a name that came to reach it only after the check before
// the walk. It keeps what it held. Once closed it is a file like any other,
// and a file the caller gave the process (a console redirected there) is
// the caller's to point the list at, as before.
TEST_F(CsvWriter, AFileTheRunHoldsOpenIsNeverReplacedUnderAnyName) {
  namespace fs = std::filesystem;
  OsNoteCallerDescriptors();
  fs::create_directory(dir_ / "logs");
  const std::string logPath = dir_ / "logs/run.log";
  test::WriteFile(logPath, "a log line\n");
  OsFile* log = OsFileOpen(logPath.c_str(), kOsFileWrite, kOsFileOpenExisting);
  ASSERT_NE(log, nullptr);
  fs::create_hard_link(logPath, dir_ / "hard.log");
  fs::create_symlink(logPath, dir_ / "soft.log");
  const std::string reason = "it is a file this run has open (such as its log file), whose place a list never takes";
  for (const std::string& path : {logPath, dir_ / "hard.log", dir_ / "soft.log"}) ExpectRefused(path, reason);
  {
    const test::ScopedBindMount alias(dir_ / "logs", dir_ / "alias");
    if (alias.mounted()) ExpectRefused(dir_ / "alias/run.log", reason);
  }
  {
    CCsvWriter writer(dir_ / "later.log");
    writer.AddRow(Row("id"));
    EXPECT_NO_THROW(writer.CheckWritable());
    fs::create_hard_link(logPath, dir_ / "later.log");
    try {
      writer.Write();
      ADD_FAILURE() << "Write reported success";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "Failed to open file: " + (dir_ / "later.log") + " for writing Error:" + reason);
    }
  }
  EXPECT_EQ(test::ReadFile(logPath), "a log line\n");
  EXPECT_EQ(OsFileClose(log), 0);
  CCsvWriter closed(dir_ / "hard.log");
  EXPECT_NO_THROW(closed.Write());
  EXPECT_EQ(test::ReadFile(dir_ / "hard.log"), kHeader);
  EXPECT_EQ(test::ReadFile(logPath), "a log line\n") << "the hard link was replaced, not written into";

  const std::string console = dir_ / "console.txt";
  test::WriteFile(console, "console lines\n");
  const int given = open(console.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(given, 0);
  OsNoteCallerDescriptors();
  CCsvWriter toConsoleFile(console);
  EXPECT_NO_THROW(toConsoleFile.Write());
  EXPECT_EQ(test::ReadFile(console), kHeader);
  close(given);
  OsNoteCallerDescriptors();
}

// A disk is never written over, under its own name or a link's. The node is
// our own, of a device no driver serves, so that a writer that opened it
// could write nowhere.
TEST_F(CsvWriter, ADiskIsRefusedUnderAnyName) {
  const std::string disk = dir_ / "disk";
  if (mknod(disk.c_str(), S_IFBLK | 0600, makedev(0, 0)) != 0) GTEST_SKIP() << "no device nodes here";
  std::filesystem::create_symlink(disk, dir_ / "link");
  for (const std::string& path : {disk, dir_ / "link"})
    ExpectRefused(path, "it is a disk (a block device), which a list is never written over");
  struct stat st {};
  ASSERT_EQ(stat(disk.c_str(), &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode)) << "the node was replaced";
}

}  // namespace
