// Whole-program dry runs whose list would land where it must not: a descriptor the run opened itself, a name the system does not have, the log file under any name, a disk, a device the user may not write, no temporary folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/offline_repository_fixture.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/run_program.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using namespace offline_e2e;

const std::string kHeader = "app_id, name, version, language, os_type, platform, legacy, path, ";

// The program run by a shell with the redirections `redirect`, as a user's
// command line has them.
std::vector<std::string> Shell(const std::string& redirect) {
  return {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect};
}

// The list goes only where the caller pointed: a descriptor the run opened
// itself (its log here) is not the caller's, whatever number it took.
TEST_F(OfflineRepository, ADryRunListGoesOnlyToADescriptorTheCallerGave) {
  Serve();
  const std::string log = dir_ / "run.log";
  const struct {
    std::string target;
    std::string redirect;
  } refused[] = {
      {"/dev/fd/3", "3>&-"},
      {"/proc/self/fd/3", "3>&-"},
      // Standard output closed: /dev/stdout names no stream of the caller's.
      {"/dev/stdout", ">&-"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target + " " + c.redirect);
    ForgetRequests();
    const auto r = RunUnder(Shell(c.redirect), Args(dir_ / "out", {"--dryRun", c.target, "--logFilename", log}));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string logged = test::ReadFile(log);
    EXPECT_TRUE(HasLineWith(logged, {"[error] Failed to open file: " + c.target + " for writing Error:Bad file descriptor"}))
        << logged;
    EXPECT_EQ(logged.find(kHeader), std::string::npos) << logged;
    EXPECT_EQ(r.out.find(kHeader), std::string::npos) << r.out;
    EXPECT_TRUE(Requests().empty());
  }

  // The caller's descriptor 3 gets the list, and the log none of it.
  const std::string list = dir_ / "list.csv";
  const auto r = RunUnder(Shell("3>'" + list + "'"), Args(dir_ / "out", {"--dryRun", "/dev/fd/3", "--logFilename", log}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::vector<std::string> lines = Lines(test::ReadFile(list));
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_EQ(test::ReadFile(log).find(kHeader), std::string::npos);

  // A pipe named by its path, with its reader there, gets the list as before.
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string got = dir_ / "from-fifo.csv";
  const auto piped = RunUnder({"/bin/sh", "-c", "cat '" + fifo + "' > '" + got + "' & exec \"$0\" \"$@\""},
                              Args(dir_ / "out", {"--dryRun", fifo, "--logFilename", log}));
  EXPECT_EQ(piped.exitCode, 0) << piped.out << piped.err;
  EXPECT_EQ(test::ReadFile(got), test::ReadFile(list));
}

// "/dev/fd/01" is no name the system has: it is refused, never taken for
// descriptor 1 (nor a number that wraps round to it).
TEST_F(OfflineRepository, ADescriptorNameTheSystemDoesNotHaveIsRefused) {
  Serve();
  for (const std::string target : {"/dev/fd/01", "/proc/self/fd/01", "/dev/fd/4294967297", "/proc/self/fd/4294967297",
                                   "/dev/fd/x"}) {
    SCOPED_TRACE(target);
    ASSERT_NE(access(target.c_str(), F_OK), 0) << "the system has this name";
    ForgetRequests();
    const auto r = Run(Args(dir_ / "out", {"--dryRun", target}));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "[error] Failed to open file: " + target + " for writing Error:No such file or directory"))
        << r.out;
    EXPECT_EQ(r.out.find(kHeader), std::string::npos) << r.out;
    EXPECT_TRUE(Requests().empty());
  }
}

// The list would be saved over the log: refused before the log is opened
// (which empties it), naming both options, under any name of the one file.
TEST_F(OfflineRepository, ADryRunListThatIsTheLogFileIsRefusedAndTheLogKept) {
  Serve();
  const std::string log = dir_ / "skerry.log";
  const std::string earlier = "2026-01-01 00:00:00.000 [main] [info] an earlier log line\n";
  test::WriteFile(log, earlier);
  fs::create_hard_link(log, dir_ / "hard.log");
  fs::create_symlink(log, dir_ / "soft.log");
  fs::create_directory_symlink(dir_.path(), dir_ / "here");
  const struct {
    std::string list;
    std::string log;
  } cases[] = {
      {log, log},
      {dir_ / "hard.log", log},
      {dir_ / "soft.log", log},
      {log, dir_ / "soft.log"},
      {dir_ / "here/skerry.log", log},
      {dir_ / "new.log", dir_ / "here/new.log"},  // one not made yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " " + c.log);
    ForgetRequests();
    const auto r = Run(Args(dir_ / "out", {"--dryRun", c.list, "--logFilename", c.log}));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Invalid option: --dryRun '" + c.list + "' is the log file of --logFilename '" + c.log +
                         "': the list would take the place of the log; name another file for one of them\n");
    EXPECT_EQ(test::ReadFile(log), earlier);
    EXPECT_FALSE(test::Exists(dir_ / "new.log"));
    EXPECT_TRUE(Requests().empty());
  }

  // Beside it, a list of its own; and a stream may take both.
  auto r = Run(Args(dir_ / "out", {"--dryRun", dir_ / "list.csv", "--logFilename", log}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Lines(test::ReadFile(dir_ / "list.csv")).at(0), kHeader);
  EXPECT_EQ(test::ReadFile(log).find(kHeader), std::string::npos);
  r = Run(Args(dir_ / "out", {"--dryRun", "/dev/null", "--logFilename", "/dev/null"}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The files the run reads (its filter file, the certifier key and CA roots
// files its settings name) are closed before the list is saved: the list
// would replace one unseen. It is refused before any request, naming the
// option or setting, under any name of the file, and the file keeps its bytes.
TEST_F(OfflineRepository, ADryRunListThatIsAFileTheRunReadsIsRefusedAndTheFileKept) {
  Serve();
  const std::string filter = dir_ / "filter.json";
  const std::string filterBytes = R"({"products": [{"app_id": ")" + std::string(Paths::kSecondApp) + R"("}]})";
  test::WriteFile(filter, filterBytes);
  const std::string key = dir_ / "certifier.pgp";
  fs::copy_file(kit::KitKeys::Shared().rootKeyFile(), key);
  const std::string keyBytes = test::ReadFile(key);
  env_["SKERRY_PGP_CERTIFIER_KEY"] = key;
  const std::string roots = dir_ / "roots.pem";
  test::WriteFile(roots, "roots of the updater's server checks\n");
  env_["SKERRY_CA_ROOTS"] = roots;
  fs::create_symlink(filter, dir_ / "filter-link.json");
  fs::create_symlink(key, dir_ / "key-link.pgp");
  fs::create_hard_link(key, dir_ / "key-hard.pgp");
  fs::create_hard_link(filter, dir_ / "filter-hard.json");
  const std::string asFilter = "the filter file of --filterFilePath '" + filter + "'";
  const std::string asKey = "the certifier key file of SKERRY_PGP_CERTIFIER_KEY ('" + key + "')";
  const struct {
    std::string list;
    std::vector<std::string> extra;
    std::string file;
  } cases[] = {
      {filter, {"--filterFilePath", filter}, asFilter},
      {dir_ / "filter-link.json", {"--filterFilePath", filter}, asFilter},
      {dir_ / "filter-hard.json", {"--filterFilePath", filter}, asFilter},
      {filter, {"--filterFilePath", dir_ / "filter-link.json"},
       "the filter file of --filterFilePath '" + (dir_ / "filter-link.json") + "'"},
      {key, {}, asKey},
      {dir_ / "key-link.pgp", {}, asKey},
      {dir_ / "key-hard.pgp", {"--filterFilePath", filter}, asKey},
      {roots, {}, "the CA roots file of SKERRY_CA_ROOTS ('" + roots + "')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " as " + c.file);
    ForgetRequests();
    std::vector<std::string> extra = {"--dryRun", c.list};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const auto r = Run(Args(dir_ / "out", extra));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "[error] Invalid option: --dryRun '" + c.list + "' is " + c.file +
                                   ": the list would take the place of a file the program reads; name another file "
                                   "for the list"))
        << r.out;
    EXPECT_EQ(r.out.find(kHeader), std::string::npos) << r.out;
    EXPECT_EQ(test::ReadFile(filter), filterBytes);
    EXPECT_EQ(test::ReadFile(key), keyBytes);
    EXPECT_EQ(test::ReadFile(roots), "roots of the updater's server checks\n");
    EXPECT_TRUE(Requests().empty());
  }

  // A list of its own beside them is written, and they keep their bytes.
  const auto r = Run(Args(dir_ / "out", {"--dryRun", dir_ / "list.csv", "--filterFilePath", filter}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Lines(test::ReadFile(dir_ / "list.csv")).at(0), kHeader);
  EXPECT_EQ(test::ReadFile(filter), filterBytes);
  EXPECT_EQ(test::ReadFile(key), keyBytes);
}

// The log's folder under a second name (a bind mount) ties no path of the
// list to the log's while neither file is there. The list never takes the
// log's place: refused before the log is opened where the folder is there,
// and, where the run makes the folder with the log, by the list's writer
// before the first request, comparing the list with the open log, which
// keeps its lines.
TEST_F(OfflineRepository, ADryRunListThatIsTheLogThroughABindMountOfItsFolderIsRefusedAndTheLogKept) {
  fs::create_directories(dir_ / "logs");
  const test::ScopedBindMount alias(dir_ / "logs", dir_ / "alias");
  if (!alias.mounted()) GTEST_SKIP() << "this test may not mount";
  Serve();

  ForgetRequests();
  auto r = Run(Args(dir_ / "out", {"--dryRun", dir_ / "alias/run.log", "--logFilename", dir_ / "logs/run.log"}));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Invalid option: --dryRun '" + (dir_ / "alias/run.log") + "' is the log file of --logFilename '" +
                       (dir_ / "logs/run.log") +
                       "': the list would take the place of the log; name another file for one of them\n");
  EXPECT_FALSE(test::Exists(dir_ / "logs/run.log"));
  EXPECT_TRUE(Requests().empty());

  // The log's folder made by the run, with the log in it.
  ForgetRequests();
  const std::string list = dir_ / "alias/new/run.log";
  const std::string log = dir_ / "logs/new/run.log";
  r = Run(Args(dir_ / "out", {"--dryRun", list, "--logFilename", log}));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  const std::string logged = test::ReadFile(log);
  EXPECT_TRUE(HasLineWith(logged, {"[info] Skerry v"})) << logged;
  EXPECT_TRUE(HasLineWith(logged, {"[error] Failed to open file: " + list +
                                       " for writing Error:it is a file this run has open (such as its log file), "
                                       "whose place a list never takes"}))
      << logged;
  EXPECT_TRUE(HasLineWith(logged, {"[error] The dry run failed: '" + list + "' was not written"})) << logged;
  EXPECT_EQ(logged.find(kHeader), std::string::npos) << logged;
  EXPECT_TRUE(Requests().empty());

  // Another name in the same folder is a list of its own.
  r = Run(Args(dir_ / "out", {"--dryRun", dir_ / "alias/new/list.csv", "--logFilename", log}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Lines(test::ReadFile(dir_ / "logs/new/list.csv")).at(0), kHeader);
  EXPECT_EQ(test::ReadFile(log).find(kHeader), std::string::npos);
}

// A slip for /dev/stdout that names a disk: the list would overwrite its
// first bytes. Refused under any name before anything is asked.
TEST_F(OfflineRepository, ADryRunListOverADiskIsRefused) {
  std::string losetup;
  for (const char* path : {"/usr/sbin/losetup", "/sbin/losetup"})
    if (fs::exists(path)) losetup = path;
  if (losetup.empty()) GTEST_SKIP() << "losetup is not installed";
  const std::string image = dir_ / "disk.img";
  const std::string zeros(1 << 20, '\0');
  test::WriteFile(image, zeros);
  const auto attach = test::RunProgram(losetup, {"--find", "--show", image});
  if (attach.exitCode != 0 || attach.out.empty()) GTEST_SKIP() << "no loop device here: " << attach.err;
  const std::string device = attach.out.substr(0, attach.out.find('\n'));
  struct Detach {
    std::string losetup, device;
    ~Detach() { test::RunProgram(losetup, {"--detach", device}); }
  } detach{losetup, device};
  Serve();
  fs::create_symlink(device, dir_ / "disk");
  const struct {
    std::string target;
    std::string redirect;
  } cases[] = {{device, ""}, {dir_ / "disk", ""}, {"/dev/fd/3", "3<>'" + device + "'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ForgetRequests();
    const auto r = RunUnder(Shell(c.redirect), Args(dir_ / "out", {"--dryRun", c.target}));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "[error] Failed to open file: " + c.target +
                                   " for writing Error:it is a disk (a block device), which a list is never written over"))
        << r.out;
    EXPECT_TRUE(Requests().empty());
  }
  EXPECT_TRUE(test::ReadFile(image) == zeros) << "the disk was written";
}

// A device the user may not write is said before the first request, not
// after the whole walk.
TEST_F(OfflineRepository, ADryRunListToADeviceTheUserMayNotWriteIsRefusedBeforeAnyRequest) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, the user nobody and setpriv";
  struct stat kmsg {};
  if (stat("/dev/kmsg", &kmsg) != 0 || !S_ISCHR(kmsg.st_mode) || (kmsg.st_mode & S_IWOTH) != 0)
    GTEST_SKIP() << "no /dev/kmsg that only its owner may write";
  Serve();
  const passwd* nobody = getpwnam("nobody");
  fs::permissions(dir_.path(), fs::perms(0755));
  ASSERT_EQ(chown((dir_ / "tmp").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const auto r = RunAsNobody(Args(dir_ / "out", {"--dryRun", "/dev/kmsg"}));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "[error] Failed to open file: /dev/kmsg for writing Error:Permission denied")) << r.out;
  EXPECT_TRUE(Requests().empty());
}

// With /tmp read-only and TMPDIR unset (or naming no folder the run can
// write) a dry run has nowhere for its work folders: the refusal names the
// folder tried and TMPDIR, and speaks of no output directory.
TEST_F(OfflineRepository, ADryRunWithoutAWritableTemporaryFolderNamesItAndTmpdir) {
  // /tmp read-only in a mount namespace of the run's own; the test's folder,
  // which may lie in /tmp, stays writable.
  const std::vector<std::string> readOnlyTmp = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
      "mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && mount --bind \"$0\" \"$0\" && "
      "mount -o remount,bind,rw \"$0\" && exec \"$@\"",
      dir_.path()};
  std::vector<std::string> probe = readOnlyTmp;
  probe.push_back("/bin/true");
  if (test::RunProgram(probe.front(), std::vector<std::string>(probe.begin() + 1, probe.end())).exitCode != 0)
    GTEST_SKIP() << "this test may not make a mount namespace";
  Serve();
  fs::create_directories(dir_ / "missing-parent");
  // A proxy password that is also a word of the message ("tmp") hides only itself.
  const std::vector<std::string> proxy = {"--proxyHost", "proxy.example", "--proxyPort", "3128",
                                          "--proxyUsername", "u", "--proxyPassword=tmp"};
  const struct {
    std::optional<std::string> tmpdir;
    std::string tried;
    std::vector<std::string> extra;
  } cases[] = {
      {std::nullopt, "TMPDIR is not set", {}},
      {dir_ / "nowhere", "TMPDIR '" + (dir_ / "nowhere") + "' names no folder", {}},
      {std::nullopt, "TMPDIR is not set", proxy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tried + (c.extra.empty() ? "" : " with a proxy password"));
    env_["TMPDIR"] = c.tmpdir;
    ForgetRequests();
    std::vector<std::string> extra = {"--dryRun", dir_ / "list.csv"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const auto r = RunUnder(readOnlyTmp, Args(dir_ / "out", extra));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "[error] Cannot make temporary files: the temporary folder '/tmp' cannot be written "
                               "(Read-only file system), and " + c.tried +
                               ": set TMPDIR to a folder the run can write"))
        << r.out;
    EXPECT_FALSE(HasLineWith(r.out, {"output directory"})) << r.out;
    EXPECT_FALSE(HasLineWith(r.out + r.err, {"***"})) << r.out << r.err;
    EXPECT_TRUE(Requests().empty());
    EXPECT_FALSE(test::Exists(dir_ / "list.csv"));
  }
}

}  // namespace
