// A crashing skerry writes its minidump into the temporary folder its environment names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>

#include "tests/e2e/skerry_fixture.h"
#include "tests/support/peers/http_test_peer.h"

namespace {

namespace fs = boost::filesystem;
using test::HttpTestPeer;
using test::PeerConnection;

using SkerryCrash = e2e::SkerryFixture;

// Runs the installed program so that it asks a local HTTP peer for updatable products, with TMPDIR
// pointed at an empty dumps folder. The peer reads each request and stalls instead of answering.
// Once one request has arrived, the test sends the child SIGSEGV. It then checks that the program
// died of that signal and left exactly one .dmp file in the folder. That file must be logged by
// path, readable and writable only by its owner, and begin with the minidump signature.
TEST_F(SkerryCrash, CrashWritesAPrivateMinidumpIntoTmpdir) {
  // The products list never comes, so the program waits inside its run until
  // the test makes it crash.
  HttpTestPeer peer;
  peer.SetDefault([](PeerConnection& c) {
    // A connection that brings no request is dropped without stalling.
    if (c.ReadRequest().empty()) return;
    c.Stall();
  });
  const std::string dumps = dir_ / "dumps";
  fs::create_directory(dumps);
  bool requested = false;
  const auto r = test::RunProgram(
      SKERRY_INSTALLED, {"--listUpdatableProducts"},
      {{"TMPDIR", dumps},
       {"SKERRY_UPDATE_HOST", "127.0.0.1:" + std::to_string(peer.port())},
       {"ORM_DISABLE_CRASHDUMP", std::nullopt},
       {"FAKE_UPDATER_RECORD", record_}},
      dir_.path(), [&](pid_t pid) {
        requested = peer.WaitForRequests(1, 30000);
        // The signal is sent even when the wait timed out, so the run still ends and the assertion
        // below reports it.
        kill(pid, SIGSEGV);
      });
  // Stalled connections are let go only after the run has returned.
  peer.Release();
  ASSERT_TRUE(requested) << r.out << r.err;
  EXPECT_EQ(r.signal, SIGSEGV) << r.out << r.err;

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dumps)) files.push_back(entry.path().string());
  ASSERT_EQ(files.size(), 1u) << r.out;
  EXPECT_EQ(fs::path(files[0]).extension(), ".dmp");
  EXPECT_TRUE(HasLine(r.out, "Created mini-dump: " + files[0])) << r.out;
  struct stat st {};
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  // Only the permission bits are compared, so file-type bits cannot fail it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(files[0], std::ios::binary);
  const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
}

}  // namespace
