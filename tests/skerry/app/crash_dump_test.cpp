// The crash-dump handler: annotation texts, handler choice, and a real crash read back from its minidump.
#include "skerry/app/crash_dump/crash_dump_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/skerry/app/minidump_reader.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace cd = Products::Common::Orm::CrashDump;
namespace fs = boost::filesystem;
namespace md = Products::Common::Orm::CrashDump::Minidump;

struct ChildResult {
  std::string out;
  int status = 0;
};

// Runs `body` in a forked child whose standard output is captured.
ChildResult InChild(const std::function<void()>& body) {
  // Captures what `body` prints, which the crash tests compare with the handler's report line.
  // Standard output is flushed before the fork so that text the parent still buffers is not
  // written a second time by the child. The child's `_exit(0)` skips atexit handlers and stdio
  // flushing, so a body that prints and then returns normally must flush on its own, as the folder
  // tests do.
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    body();
    _exit(0);
  }
  // The parent closes its own write end first, or `read` would never see end of file while the
  // parent still held a writer. It reads until end of file or an error, then reaps the child into
  // `status`.
  close(pipeFds[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, n);
  close(pipeFds[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

// Gives the full path of every entry, in whatever order the folder yields them; callers only count
// the entries or use the single one.
std::vector<std::string> Files(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().string());
  return names;
}

// The variables follow the fixed ORM_MINIDUMP=1 line, sorted by name. Only the end of the whole
// text is trimmed, so "x  " keeps its blanks in the middle while the final "y  " becomes "y".
TEST(CrashDumpTexts, EnvironmentTextIsTrimmedAtBothEndsOnly) {
  cd::CCrashDumpHandler handler;
  handler.SetEnvironment({});
  EXPECT_EQ(handler.GetEnvironmentText(), "ORM_MINIDUMP=1");
  handler.SetEnvironment({{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(handler.GetEnvironmentText(), "ORM_MINIDUMP=1\na=1\nb=2");
  // Blanks at the end of the last value go; the same blanks earlier stay.
  handler.SetEnvironment({{"a", "x  "}, {"b", "y  "}});
  EXPECT_EQ(handler.GetEnvironmentText(), "ORM_MINIDUMP=1\na=x  \nb=y");
}

// Sections are ordered by their name ("a" before "b"), not by the numbers of their lines, and
// adding under an existing name replaces that section. "a new\t " keeps its blanks because it is
// not the last line of the text.
TEST(CrashDumpTexts, InformationSectionsAreListedByNameAndReplaced) {
  cd::CCrashDumpHandler handler;
  handler.AddInformation({}, "only");
  EXPECT_EQ(handler.GetInformationText(), "*** Vorn crash dump ***");
  handler.AddInformation({{1, "b one"}, {2, "b two"}}, "b");
  handler.AddInformation({{3, "a one"}}, "a");
  EXPECT_EQ(handler.GetInformationText(), "*** Vorn crash dump ***\na one\nb one\nb two");
  handler.AddInformation({{4, "a new\t "}}, "a");
  EXPECT_EQ(handler.GetInformationText(), "*** Vorn crash dump ***\na new\t \nb one\nb two");
}

// The child crashes with the handler installed and then dies. The parent checks how it died, the
// single dump file, the report line, the file's 0600 mode, and then the dump's contents.
TEST(CrashDump, CrashWritesAReadableMinidumpWithTheAnnotations) {
  test::TempDir dir;
  const ChildResult child = InChild([&] {
    cd::CCrashDumpHandler handler;
    handler.SetDumpDirectory(dir.path());
    handler.SetEnvironment({{"product", "skerry"}});
    handler.AddInformation({{1, "annotation line"}}, "run");
    // A real fault, away from address 0 so no sanitizer intercepts it first.
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
  });
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status << " " << child.out;
  EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);

  const auto files = Files(dir.path());
  ASSERT_EQ(files.size(), 1u) << child.out;
  EXPECT_EQ(child.out, "Created mini-dump: " + files[0] + "\n");
  EXPECT_EQ(fs::path(files[0]).extension(), ".dmp");
  struct stat st {};
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(files[0], std::ios::binary);
  const test::MinidumpReader dump(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  const auto header = dump.Header();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->signature, md::kSignature);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&header->signature), 4), "MDMP");
  EXPECT_EQ(header->version & 0xFFFF, md::kVersion);
  // Five is the count of the stream kinds read below: exception, thread list, system info, module
  // list and memory list.
  EXPECT_EQ(header->streamCount, 5u);

  const auto exception = dump.Read<md::ExceptionStream>(dump.Stream(md::kExceptionStream)->rva);
  ASSERT_TRUE(exception);
  EXPECT_EQ(exception->exceptionRecord.exceptionCode, static_cast<uint32_t>(SIGSEGV));
  // 16 is the address the child wrote to, so the exception record names the faulting address
  // itself.
  EXPECT_EQ(exception->exceptionRecord.exceptionAddress, 16u);

  const auto threads = dump.List<md::Thread>(md::kThreadListStream);
  ASSERT_TRUE(threads && threads->size() == 1);
  EXPECT_EQ(threads->front().threadId, exception->threadId);
  const auto context = dump.Read<md::ContextAmd64>(threads->front().threadContext.rva);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->contextFlags, md::kContextAmd64Full);
  EXPECT_NE(context->rip, 0u);
  const md::MemoryDescriptor stack = threads->front().stack;
  EXPECT_GT(stack.memory.dataSize, 0u);
  // The captured stack range must hold the stack pointer of the crash: start <= rsp < start +
  // dataSize.
  EXPECT_LE(stack.startOfMemoryRange, context->rsp);
  EXPECT_GT(stack.startOfMemoryRange + stack.memory.dataSize, context->rsp);

  const auto system = dump.Read<md::SystemInfo>(dump.Stream(md::kSystemInfoStream)->rva);
  ASSERT_TRUE(system);
  EXPECT_EQ(system->processorArchitecture, md::kCpuArchitectureAmd64);
  EXPECT_EQ(system->platformId, md::kOsLinux);
  EXPECT_EQ(dump.String(system->csdVersionRva).value_or("").rfind("Linux ", 0), 0u);

  // The module list names this test program.
  char self[4096] = {};
  // `readlink` does not end the text with a null byte, so the buffer starts zeroed and one byte is
  // left unused.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const auto modules = dump.List<md::Module>(md::kModuleListStream);
  ASSERT_TRUE(modules);
  bool foundSelf = false;
  for (const md::Module& module : *modules) {
    EXPECT_GT(module.sizeOfImage, 0u);
    foundSelf |= dump.String(module.moduleNameRva) == std::string(self);
  }
  EXPECT_TRUE(foundSelf);

  // The annotation texts are among the memory ranges.
  const auto memory = dump.List<md::MemoryDescriptor>(md::kMemoryListStream);
  ASSERT_TRUE(memory);
  std::string all;
  // A range whose bytes cannot be read adds nothing, so the search runs on whatever text could be
  // gathered.
  for (const md::MemoryDescriptor& range : *memory) all += dump.Bytes(range.memory).value_or("");
  EXPECT_NE(all.find("ORM_MINIDUMP=1\nproduct=skerry"), std::string::npos);
  EXPECT_NE(all.find("*** Vorn crash dump ***\nannotation line"), std::string::npos);
}

// Recurses until the stack runs out; the frames cannot be folded away.
volatile bool g_stopRecursion = false;

// The volatile flag is read on each call, and `frame[0]` is added after the recursive call, so the
// compiler can neither prove the recursion endless nor turn it into a loop. Each level therefore
// takes a real stack frame.
int Deep(int depth) {
  if (g_stopRecursion) return 0;
  volatile char frame[256];
  frame[depth % 256] = static_cast<char>(depth);
  return Deep(depth + 1) + frame[0];
}

// Once the thread's own stack is used up, the handler can only run on an alternate signal stack.
// The `printf` is never reached, and the only expected output is the report line.
TEST(CrashDump, StackOverflowIsDumpedFromTheAlternateStack) {
  test::TempDir dir;
  const ChildResult child = InChild([&] {
    cd::CCrashDumpHandler handler;
    handler.SetDumpDirectory(dir.path());
    std::printf("%d", Deep(0));
  });
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.out;
  ASSERT_EQ(Files(dir.path()).size(), 1u) << child.out;
  EXPECT_EQ(child.out, "Created mini-dump: " + Files(dir.path())[0] + "\n");
}

TEST(CrashDump, AbortIsDumpedToo) {
  test::TempDir dir;
  const ChildResult child = InChild([&] {
    cd::CCrashDumpHandler handler;
    handler.SetDumpDirectory(dir.path());
    std::abort();
  });
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
  ASSERT_EQ(Files(dir.path()).size(), 1u);
  EXPECT_EQ(child.out, "Created mini-dump: " + Files(dir.path())[0] + "\n");
}

// A regular file stands in for the folder, so opening a dump beneath it fails. The single entry
// left in `dir` is that file itself.
TEST(CrashDump, UnwritableFolderReportsFailureAndLeavesNoFile) {
  test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  const ChildResult child = InChild([&] {
    cd::CCrashDumpHandler handler;
    handler.SetDumpDirectory(dir / "file");  // a regular file: no dump can be made under it
    raise(SIGBUS);
  });
  // The crash then goes on to the handler that was there before (under the
  // sanitizers, theirs), so only the report and the folder are checked.
  EXPECT_NE(child.status, 0);
  EXPECT_EQ(child.out, "Failed to create mini-dump\n");
  EXPECT_EQ(Files(dir.path()).size(), 1u);
}

// Both an empty value and "1" pick the dummy handler, so the variable counts as long as it is set.
// Only the first line is compared, since the crash that follows may add more output. The empty
// TMPDIR folder shows that the dummy handler wrote nothing.
TEST(CrashDump, DisablingVariableSelectsTheDummyHandler) {
  test::TempDir dir;
  for (const char* value : {"", "1"}) {
    const ChildResult child = InChild([&] {
      setenv("ORM_DISABLE_CRASHDUMP", value, 1);
      setenv("TMPDIR", dir.path().c_str(), 1);
      auto handler = cd::InstallCrashDumpHandler();
      std::printf("%s\n", dynamic_cast<cd::CDummyCrashDumpHandler*>(handler.get()) ? "dummy" : "real");
      std::fflush(stdout);
      raise(SIGSEGV);
    });
    EXPECT_EQ(child.out.substr(0, 6), "dummy\n") << "'" << value << "'";
    EXPECT_EQ(child.out.find("mini-dump"), std::string::npos) << child.out;
    EXPECT_TRUE(Files(dir.path()).empty());
  }
  const ChildResult real = InChild([&] {
    unsetenv("ORM_DISABLE_CRASHDUMP");
    setenv("TMPDIR", dir.path().c_str(), 1);
    auto handler = cd::InstallCrashDumpHandler();
    std::printf("%s\n", dynamic_cast<cd::CCrashDumpHandler*>(handler.get()) ? "real" : "dummy");
    std::fflush(stdout);
    raise(SIGSEGV);
  });
  EXPECT_EQ(real.out.substr(0, 5), "real\n");
  EXPECT_EQ(Files(dir.path()).size(), 1u) << real.out;
}

// While a handler lives, DumpDirectory reports the folder it was moved to. Once that handler is
// gone, a new one reads TMPDIR when it is built, after `setenv` in the child, and writes there;
// the old folder stays empty.
TEST(CrashDump, EachHandlerReadsTheFolderWhenItIsInstalled) {
  test::TempDir moved;
  test::TempDir named;
  {
    // A handler moved elsewhere and then gone leaves no folder behind ...
    cd::CCrashDumpHandler handler;
    handler.SetDumpDirectory(moved.path());
    EXPECT_EQ(cd::DumpDirectory(), moved.path());
  }
  // ... the next one writes where the environment points at its installation.
  const ChildResult child = InChild([&] {
    setenv("TMPDIR", named.path().c_str(), 1);
    std::printf("%s\n", cd::DumpDirectory().c_str());
    std::fflush(stdout);
    cd::CCrashDumpHandler handler;
    raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.out;
  EXPECT_EQ(child.out.substr(0, named.path().size() + 1), named.path() + "\n") << child.out;
  EXPECT_EQ(Files(named.path()).size(), 1u) << child.out;
  EXPECT_TRUE(Files(moved.path()).empty());
}

// A TMPDIR that does not exist falls back to "/tmp". Nothing crashes here, so the child leaves
// through `_exit(0)`.
TEST(CrashDump, MissingTemporaryFolderFallsBackToTmp) {
  const ChildResult child = InChild([&] {
    setenv("TMPDIR", "/nonexistent-skerry-folder", 1);
    std::printf("%s\n", cd::DumpDirectory().c_str());
    std::fflush(stdout);
  });
  EXPECT_EQ(child.out, "/tmp\n");
  EXPECT_EQ(child.status, 0);
}

// Building a second handler throws std::runtime_error as long as `first` is still alive.
TEST(CrashDump, SecondHandlerIsRefusedWhileOneIsInstalled) {
  cd::CCrashDumpHandler first;
  EXPECT_THROW(cd::CCrashDumpHandler second, std::runtime_error);
}

}  // namespace
