// The kit's OpenPGP keys, made once per folder with libcrypto and cached there.
#include "tests/support/update_kit/kit_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/crypto/pgp/pgp_certifier.h"

namespace kit {

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "update kit: %s\n", what.c_str());
  // Aborting ends every test at once; there is no recovery from a broken key folder.
  std::abort();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces `path` with `bytes` through a private temporary name, so that a
// reader never sees half a file.
void WriteWhole(const std::string& path, const std::string& bytes) {
  // The process ID keeps processes writing the same path from sharing one temporary file; lying
  // beside the target, the temporary file can be renamed over it in one step.
  const std::string temp = path + "." + std::to_string(getpid()) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) Die("cannot write " + temp);
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) Die("cannot rename " + temp + ": " + ec.message());
}

// Holds an exclusive lock on the folder's lock file for its lifetime.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    const std::string path = folder + "/.lock";
    // O_CREAT lets the first opener make the lock file; O_CLOEXEC keeps child processes from
    // inheriting the descriptor. flock waits until any other holder lets go.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) Die("cannot lock " + path);
  }
  // Closing the descriptor releases the lock.
  ~FolderLock() { close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::string UpdateSignerName() { return kPgpUpdateSignerName; }
std::string RepositorySignerName() { return kPgpRepositorySignerName; }
// The short name is the update name less one character: a 31-character name gives 30 characters.
std::string ShortSignerName() {
  std::string name = UpdateSignerName();
  name.pop_back();
  return name;
}

const KitKeys& KitKeys::Shared() {
  // The keys are opened on the first call and kept until exit; SKERRY_KIT_KEY_FOLDER is a
  // build-time setting.
  static const std::unique_ptr<KitKeys> keys = Open(SKERRY_KIT_KEY_FOLDER);
  return *keys;
}

std::unique_ptr<KitKeys> KitKeys::Open(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The folder must exist before the lock file inside it can be opened.
  if (ec) Die("cannot create " + folder + ": " + ec.message());
  // The lock is held until Open returns, covering every key load or make and the certifier file,
  // so processes opening the folder at once take turns.
  FolderLock lock(folder);

  std::unique_ptr<KitKeys> keys(new KitKeys());
  // RsaIn reports through `made` whether it generated the key; a fresh folder gives keysMade 5, a
  // later Open 0.
  const auto load = [&](std::optional<pgptest::TestKey>* slot, const char* name) {
    bool made = false;
    slot->emplace(pgptest::TestKey::RsaIn(folder, name, 2048, kKitTime, &made));
    if (made) ++keys->keysMade_;
  };
  load(&keys->root_, "root");
  load(&keys->rogueRoot_, "rogue-root");
  load(&keys->updateSigner_, "update-signer");
  load(&keys->repositorySigner_, "repository-signer");
  load(&keys->shortNameSigner_, "short-name-signer");

  // The certifier file is the root's public-key packet followed by a user ID packet.
  pgptest::Bytes file = keys->root_->PublicPacket();
  const pgptest::Bytes userId =
      pgptest::Packet(kPgpTagUserId, pgptest::ToBytes("Skerry Test Root <root@skerry.example>"));
  file.insert(file.end(), userId.begin(), userId.end());
  keys->rootKeyFile_ = folder + "/" + kRootKeyFileName;
  const std::string bytes(file.begin(), file.end());
  // The file is rewritten only when its bytes differ, so repeated opens leave it as it is.
  if (ReadAll(keys->rootKeyFile_) != bytes) WriteWhole(keys->rootKeyFile_, bytes);
  return keys;
}

}  // namespace kit
