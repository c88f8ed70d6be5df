// Whole-program runs whose log file, or dry-run list, would take the place of a file the run reads: the filter file, the key and certificate files its settings name, the TLS library's trust store, the program and its updater library.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/offline_repository_fixture.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using namespace offline_e2e;

std::string LogRefusal(const std::string& log, const std::string& file) {
  return "Invalid option: --logFilename '" + log + "' is " + file +
         ": the log would take the place of a file the program reads; name another file for the log\n";
}

// A trusted certificates folder as the TLS library reads it: a certificate
// and its hash-named link.
void WriteCertificatesFolder(const fs::path& folder) {
  fs::create_directories(folder);
  test::WriteFile(folder / "ca.pem", "a trusted certificate\n");
  fs::create_symlink("ca.pem", folder / "1a2b3c4d.0");
}

// Opening the log empties the file it names. A log that is a file the run
// reads, by its path, a link or a hard link, is refused on standard error
// before the log is opened and before any request, and the file keeps its
// bytes; a log beside them is written, and the run reads them as before.
TEST_F(OfflineRepository, ALogFileThatIsAFileTheRunReadsIsRefusedBeforeAnyRequestAndTheFileKept) {
  Serve();
  const std::string filter = dir_ / "filter.json";
  const std::string filterBytes = R"({"products": [{"app_id": ")" + std::string(Paths::kSecondApp) + R"("}]})";
  test::WriteFile(filter, filterBytes);
  const std::string key = dir_ / "certifier.pgp";
  fs::copy_file(kit::KitKeys::Shared().rootKeyFile(), key);
  const std::string keyBytes = test::ReadFile(key);
  env_["SKERRY_PGP_CERTIFIER_KEY"] = key;
  const std::string certs = dir_ / "trusted.pem";
  const std::string certsBytes = "the trust store of this machine\n";
  test::WriteFile(certs, certsBytes);
  env_["SSL_CERT_FILE"] = certs;
  fs::create_symlink(filter, dir_ / "filter-link.json");
  fs::create_hard_link(filter, dir_ / "filter-hard.json");
  fs::create_symlink(key, dir_ / "key-link.pgp");
  fs::create_hard_link(certs, dir_ / "trusted-hard.pem");
  const std::string asFilter = "the filter file of --filterFilePath '" + filter + "'";
  const std::string asKey = "the certifier key file of SKERRY_PGP_CERTIFIER_KEY ('" + key + "')";
  const std::string asCerts = "the trusted certificates file of SSL_CERT_FILE ('" + certs + "')";
  const struct {
    std::string log;
    std::string file;
  } cases[] = {
      {filter, asFilter},
      {dir_ / "filter-link.json", asFilter},
      {dir_ / "filter-hard.json", asFilter},
      {key, asKey},
      {dir_ / "key-link.pgp", asKey},
      {certs, asCerts},
      {dir_ / "trusted-hard.pem", asCerts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log + " as " + c.file);
    ForgetRequests();
    const auto r = Run(Args(dir_ / "out", {"--filterFilePath", filter, "--logFilename", c.log}));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, LogRefusal(c.log, c.file));
    EXPECT_EQ(test::ReadFile(filter), filterBytes);
    EXPECT_EQ(test::ReadFile(key), keyBytes);
    EXPECT_EQ(test::ReadFile(certs), certsBytes);
    EXPECT_TRUE(Requests().empty());
    EXPECT_FALSE(test::Exists(dir_ / "out"));
  }

  // A log beside them is written, and the run reads them as it did.
  const std::string log = dir_ / "skerry.log";
  const auto r = Run(Args(dir_ / "out", {"--filterFilePath", filter, "--logFilename", log}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLineWith(test::ReadFile(log), {"[info] Mirror created successfully"})) << test::ReadFile(log);
  EXPECT_FALSE(test::Exists(dir_ / "out/info.meta"));  // filtered: the second application only
  EXPECT_EQ(test::ReadFile(filter), filterBytes);
  EXPECT_EQ(test::ReadFile(key), keyBytes);
  EXPECT_EQ(test::ReadFile(certs), certsBytes);
}

// The program's own file and the updater library it loads from its folder
// are read too: a log or a dry run's list named as one of them, by any name,
// is refused before any request, and the file keeps its bytes. Run from a
// copy of the program, so that nothing another test runs is at stake.
TEST_F(OfflineRepository, ALogOrListNamedAsTheProgramOrItsUpdaterLibraryIsRefusedAndTheFileKept) {
  Serve();
  fs::create_directories(dir_ / "bin");
  const std::string program = fs::canonical(dir_.path()) / "bin/skerry";
  fs::copy_file(SKERRY_WITHOUT_UPDATER, program);
  const std::string updater = fs::canonical(dir_.path()) / "bin/updater.so";
  const std::string updaterBytes = "the updater library\n";
  test::WriteFile(updater, updaterBytes);
  fs::create_symlink(updater, dir_ / "updater-link.so");
  fs::create_hard_link(updater, dir_ / "updater-hard.so");
  fs::create_hard_link(program, dir_ / "skerry-hard");
  // The program is large: a write would show in its size or time.
  const auto stampOf = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return std::make_tuple(info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  };
  const auto programStamp = stampOf(program);
  const std::vector<std::string> fromCopy = {"/bin/sh", "-c", "exec '" + program + "' \"$@\""};
  const std::string asProgram = "the program's own file ('" + program + "')";
  const std::string asUpdater = "the updater library ('" + updater + "')";
  const struct {
    std::string file;
    std::string named;
  } cases[] = {
      {updater, asUpdater},
      {dir_ / "updater-link.so", asUpdater},
      {dir_ / "updater-hard.so", asUpdater},
      {program, asProgram},
      {dir_ / "skerry-hard", asProgram},
  };
  for (const auto& c : cases) {
    ExpectLogAndListRefusedAsReadFile(fromCopy, c.file, c.named);
    EXPECT_EQ(test::ReadFile(updater), updaterBytes);
    EXPECT_EQ(stampOf(program), programStamp) << "the program was written";
  }

  // A log and a list beside them are the run's own.
  const auto r = RunUnder(fromCopy, Args(dir_ / "out", {"--dryRun", dir_ / "bin/list.csv", "--logFilename",
                                                        dir_ / "bin/skerry.log"}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLineWith(test::ReadFile(dir_ / "bin/skerry.log"), {"[info] Dry run finished"}));
  EXPECT_EQ(test::ReadFile(updater), updaterBytes);
}

// Each connection reads the trust store: a log or a dry run's list named as
// a certificate of the folder that SSL_CERT_DIR names, or as its hash-named
// link, is refused before any request, and the certificate keeps its bytes;
// another name there, and a log elsewhere, are written as before.
TEST_F(OfflineRepository, ALogOrListNamedAsACertificateOfSslCertDirIsRefusedAndTheCertificateKept) {
  Serve();
  const fs::path certs = dir_ / "certs";
  WriteCertificatesFolder(certs);
  env_["SSL_CERT_DIR"] = certs;
  env_["SSL_CERT_FILE"] = std::nullopt;
  const std::string inCerts = "a file in the trusted certificates folder of SSL_CERT_DIR ('" + certs.string() + "')";
  for (const std::string written : {certs / "ca.pem", certs / "1a2b3c4d.0"}) {
    ExpectLogAndListRefusedAsReadFile({}, written, inCerts);
    EXPECT_EQ(test::ReadFile(certs / "ca.pem"), "a trusted certificate\n");
    EXPECT_FALSE(test::Exists(dir_ / "out"));
  }

  for (const fs::path& log : {certs / "skerry.log", fs::path(dir_ / "skerry.log")}) {
    SCOPED_TRACE(log);
    const auto r = Run(Args(dir_ / "out", {"--logFilename", log}));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(HasLineWith(test::ReadFile(log), {"[info] Mirror created successfully"})) << test::ReadFile(log);
  }
  EXPECT_EQ(test::ReadFile(certs / "ca.pem"), "a trusted certificate\n");
}

// With SSL_CERT_FILE and SSL_CERT_DIR unset, connections read the TLS
// library's own certificates file and folder, which the library names. The
// runs take place in a mount namespace of their own where a folder of the
// test's is bound over the library's folder, so that the machine's trust
// store is never at stake: a log or list named as the default file, or as a
// certificate of the default folder or its hash-named link, is refused
// before any request and the file keeps its bytes; a log beside them is
// written as before.
TEST_F(OfflineRepository, ALogOrListNamedAsTheTlsLibrarysDefaultTrustStoreIsRefusedAndTheFileKept) {
  const fs::path file = X509_get_default_cert_file();
  const fs::path folder = X509_get_default_cert_dir();
  const fs::path top = file.parent_path();
  const fs::path inTop = folder.lexically_relative(top);
  if (inTop.empty() || *inTop.begin() == "..")
    GTEST_SKIP() << "the library's default folder " << folder << " is not beside its file " << file;
  // The test's stand-ins for the library's folder, its default file and folder.
  const fs::path own = dir_ / "ssl";
  fs::create_directories(own);
  test::WriteFile(own / file.filename(), "the default trusted certificates\n");
  WriteCertificatesFolder(own / inTop);
  const std::vector<std::string> overLibrary = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
      "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", own, top};
  std::vector<std::string> probe = overLibrary;
  probe.push_back("/bin/true");
  if (test::RunProgram(probe.front(), std::vector<std::string>(probe.begin() + 1, probe.end())).exitCode != 0)
    GTEST_SKIP() << "this test may not make a mount namespace";
  Serve();
  env_["SSL_CERT_FILE"] = std::nullopt;
  env_["SSL_CERT_DIR"] = std::nullopt;
  const std::string asFile = "the TLS library's default trusted certificates file ('" + file.string() + "')";
  const std::string inFolder =
      "a file in the TLS library's default trusted certificates folder ('" + folder.string() + "')";
  const struct {
    std::string written;
    std::string named;
  } cases[] = {
      {file, asFile},
      {folder / "ca.pem", inFolder},
      {folder / "1a2b3c4d.0", inFolder},
  };
  for (const auto& c : cases) {
    ExpectLogAndListRefusedAsReadFile(overLibrary, c.written, c.named);
    EXPECT_EQ(test::ReadFile(own / file.filename()), "the default trusted certificates\n");
    EXPECT_EQ(test::ReadFile(own / inTop / "ca.pem"), "a trusted certificate\n");
    EXPECT_FALSE(test::Exists(dir_ / "out"));
  }

  const auto r = RunUnder(overLibrary, Args(dir_ / "out", {"--logFilename", top / "skerry.log"}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLineWith(test::ReadFile(own / "skerry.log"), {"[info] Mirror created successfully"}))
      << test::ReadFile(own / "skerry.log");
  EXPECT_EQ(test::ReadFile(own / file.filename()), "the default trusted certificates\n");
}

}  // namespace
