// The built-in certifier key, the override that replaces it, and the certified-content check.
#include "common/crypto/pgp/pgp_certifier.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/crypto/pgp/pgp_verifier.h"
#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"

namespace {

// Our own RSA-2048 certifier: a version 4 public-key packet, key ID
// 9D55646C7877CB3E (fingerprint 73D0 9BE3 BAD0 33A6 C964 C6AE 9D55 646C 7877
// CB3E). Only the public part was ever kept.
const uint8_t kDefaultCertifierPacket[] = {
    0xc6, 0xc0, 0x4d, 0x04, 0x6b, 0x1f, 0xfc, 0x00, 0x01, 0x08, 0x00, 0xc3,
    0x6f, 0x05, 0x98, 0x23, 0x04, 0x5f, 0x95, 0x47, 0xbf, 0x1b, 0x55, 0xc2,
    0xf5, 0xc9, 0xb1, 0x91, 0x56, 0x06, 0x34, 0x39, 0x30, 0x16, 0x39, 0xa1,
    0x83, 0xbf, 0xa4, 0x8c, 0xcc, 0x78, 0x3c, 0xf9, 0x6f, 0xe7, 0xec, 0x62,
    0x76, 0x4d, 0x2f, 0xf6, 0xe9, 0x88, 0x9e, 0xe9, 0xe9, 0x3d, 0xda, 0xe1,
    0x35, 0x29, 0x98, 0xca, 0xbf, 0xba, 0xa0, 0xf5, 0x65, 0xbb, 0x13, 0xd8,
    0x2e, 0xa5, 0x92, 0x74, 0xe8, 0x41, 0x25, 0x4c, 0x99, 0xf2, 0xed, 0x69,
    0xe1, 0xd3, 0x40, 0xe7, 0x19, 0x5d, 0x5f, 0xf0, 0xdf, 0x9b, 0x0b, 0x65,
    0x1a, 0x80, 0x9e, 0xef, 0x3c, 0xa8, 0xd1, 0x8d, 0xbc, 0x1b, 0x3f, 0x4d,
    0xa9, 0xc9, 0xf9, 0x3a, 0xb1, 0x7e, 0x04, 0x55, 0xbc, 0xe5, 0x13, 0x3b,
    0xc0, 0xc7, 0x84, 0x80, 0xa1, 0xa0, 0x23, 0x95, 0x96, 0xee, 0x49, 0xcb,
    0x97, 0x96, 0x18, 0xbf, 0x98, 0x59, 0xc3, 0xa7, 0x32, 0x20, 0xcc, 0xf2,
    0x64, 0x79, 0x94, 0xd6, 0x49, 0xc8, 0x7d, 0x56, 0xfa, 0xed, 0xee, 0x51,
    0x12, 0x96, 0xb9, 0x08, 0xba, 0x95, 0xa7, 0x43, 0xe9, 0x46, 0x7f, 0xd5,
    0x1a, 0x41, 0x7f, 0xcd, 0x6f, 0x1b, 0x1b, 0xd1, 0x8f, 0xa4, 0x36, 0x0a,
    0xa3, 0xcc, 0xe1, 0x58, 0xfb, 0x61, 0x30, 0x60, 0x73, 0x21, 0x5b, 0x2e,
    0xbb, 0x90, 0x47, 0x44, 0xb3, 0x6e, 0x22, 0xa4, 0x6b, 0x4f, 0xc6, 0xeb,
    0x3d, 0xa2, 0x41, 0x52, 0x29, 0x76, 0xa2, 0xc8, 0x72, 0x59, 0x11, 0xc2,
    0xbc, 0x0a, 0xe0, 0xc4, 0x3b, 0x1b, 0x1a, 0xe7, 0x68, 0xad, 0x19, 0x56,
    0x31, 0x67, 0xbd, 0x2a, 0xe0, 0x87, 0xb6, 0x37, 0x95, 0x99, 0xc6, 0x45,
    0x27, 0x60, 0x61, 0x69, 0x1a, 0xeb, 0x20, 0xdc, 0xa0, 0xd9, 0x90, 0x8e,
    0x71, 0x40, 0x14, 0xda, 0x2b, 0xbc, 0x6c, 0xe0, 0x29, 0x10, 0xc7, 0x50,
    0xe0, 0xe3, 0x25, 0x00, 0x11, 0x01, 0x00, 0x01,
};

// Caps a certifier key file at 1 MiB. LoadFile allocates one byte more than this, so a file that
// fills that extra byte shows it is too big without reading the rest of it.
constexpr size_t kMaxKeyFileSize = 1024 * 1024;

// Why the key file could not be opened or read, by the calling thread's last
// error: our own words and code for the common causes, the system's text for
// the rest ("Is a directory"), where a code of ours would tell the user nothing.
void FailureReason(char* reason, size_t size) {
  // The OS code is read first, and the switch turns five known codes into fixed words. For
  // example, kOsErrAccess gives "access denied (error N)", where N is the code. A known code never
  // looks at errno.
  const uint32_t code = OsGetLastError();
  const char* text = nullptr;
  switch (code) {
    case kOsErrNotFound: text = "no such file"; break;
    case kOsErrAccess: text = "access denied"; break;
    case kOsErrNoMemory: text = "out of memory"; break;
    case kOsErrTooLong: text = "name too long"; break;
    case kOsErrInvalid: text = "invalid name"; break;
    default: break;
  }
  // errno is consulted only when the code matched none of the five cases. A nonzero errno gives
  // the system's strerror text on its own. A zero errno gives "read error (error N)".
  const int err = OsGetLastErrno();
  if (text == nullptr && err != 0)
    StrFormat(reason, size, "%s", std::strerror(err));
  else
    StrFormat(reason, size, "%s (error %u)", text != nullptr ? text : "read error", code);
}

}  // namespace

// Formats the message into error_ and returns `code` unchanged, so callers can write `return
// Fail(...)`. It does not touch loaded_ or key_, so each caller clears those itself before
// failing.
int32_t PgpCertifier::Fail(int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  StrFormatV(error_, sizeof error_, format, args);
  va_end(args);
  return code;
}

// There are three outcomes: no variable loads the built-in key, an empty value fails, and any
// other value is taken as a path for LoadFile. A set variable never falls back to the built-in
// key.
int32_t PgpCertifier::Load() {
  const char* path = std::getenv(kPgpCertifierKeyVariable);
  if (path == nullptr) return LoadDefault();
  // The key is freed and loaded_ cleared here as well, so a key from an earlier successful load is
  // not kept in use after this failure.
  if (*path == '\0') {
    loaded_ = false;
    key_.Free();
    return Fail(kPgpCertifierUnreadable, "%s is set but empty: it must name a certifier key file",
                kPgpCertifierKeyVariable);
  }
  return LoadFile(path);
}

int32_t PgpCertifier::LoadDefault() {
  return LoadBytes(kDefaultCertifierPacket, sizeof kDefaultCertifierPacket, "built-in certifier key");
}

// State is cleared before any check, so every failure below (a null path included) leaves the
// object unloaded.
int32_t PgpCertifier::LoadFile(const char* path) {
  loaded_ = false;
  key_.Free();
  if (path == nullptr) return Fail(kPgpCertifierUnreadable, "no certifier key file given");
  OsFile* file = OsFileOpen(path, kOsFileRead, kOsFileOpenExisting);
  if (file == nullptr) {
    char reason[128];
    FailureReason(reason, sizeof reason);
    return Fail(kPgpCertifierUnreadable, "%s: cannot open certifier key file '%s': %s",
                kPgpCertifierKeyVariable, path, reason);
  }
  // One byte more than allowed shows a file that is too big.
  auto* bytes = static_cast<uint8_t*>(std::malloc(kMaxKeyFileSize + 1));
  // The file is closed before failing, so no path after a successful open leaves the handle open.
  if (bytes == nullptr) {
    (void)OsFileClose(file);
    return Fail(kPgpCertifierUnreadable, "%s: no memory to read certifier key file '%s'",
                kPgpCertifierKeyVariable, path);
  }
  size_t size = 0;
  bool readFailed = false;
  // Each read asks only for the space left in the buffer of kMaxKeyFileSize + 1 bytes, so `size`
  // can never pass that bound. For a file of 1 MiB + 10 bytes, the reads stop at 1048577 bytes,
  // the loop ends, and the size check below reports the file as too large.
  while (size <= kMaxKeyFileSize) {
    const int64_t got = OsFileRead(file, bytes + size, kMaxKeyFileSize + 1 - size);
    if (got < 0) {
      readFailed = true;
      break;
    }
    // A read of zero bytes is end of file and ends the loop with what has been read so far.
    if (got == 0) break;
    size += static_cast<size_t>(got);
  }
  // Taken before the close, which may set the last error of its own.
  char reason[128] = "";
  if (readFailed) FailureReason(reason, sizeof reason);
  (void)OsFileClose(file);
  int32_t result = kPgpOk;
  if (readFailed) {
    result = Fail(kPgpCertifierUnreadable, "%s: cannot read certifier key file '%s': %s",
                  kPgpCertifierKeyVariable, path, reason);
  } else if (size > kMaxKeyFileSize) {
    result = Fail(kPgpCertifierUnparsable, "%s: certifier key file '%s' is larger than %zu bytes",
                  kPgpCertifierKeyVariable, path, kMaxKeyFileSize);
  } else {
    // `origin` names both the variable and the path, so every LoadBytes error tells the user which
    // file was rejected.
    char origin[400];
    StrFormat(origin, sizeof origin, "%s: certifier key file '%s'", kPgpCertifierKeyVariable, path);
    result = LoadBytes(bytes, size, origin);
  }
  // The buffer can be freed on every path. LoadBytes keeps no pointer into it: the MPIs are copied
  // into their own allocations, and the key ID points into the copied fingerprint.
  std::free(bytes);
  return result;
}

// The state and error_ are reset first, so ErrorText is empty after a success and names only this
// load's failure.
int32_t PgpCertifier::LoadBytes(const uint8_t* bytes, size_t size, const char* origin) {
  loaded_ = false;
  key_.Free();
  error_[0] = '\0';
  if (origin == nullptr) origin = "certifier key";
  // Null or zero-length input fails before any stream is built.
  if (bytes == nullptr || size == 0) return Fail(kPgpCertifierUnparsable, "%s is empty", origin);

  MemoryInputStream memory;
  BinaryInputStream stream;
  if (memory.Open(bytes, size, false) != kStreamOk || stream.Attach(&memory) != kStreamOk) {
    return Fail(kPgpCertifierUnparsable, "%s cannot be opened", origin);
  }
  PgpPacketHeader header;
  int32_t r = PgpReadPacketHeader(&header, &stream);
  // A header that cannot be read and a first packet with another tag give the same message.
  if (r != kPgpOk || header.tag != kPgpTagPublicKey) {
    return Fail(kPgpCertifierUnparsable,
                "%s is not an OpenPGP public key: it does not begin with a public-key packet", origin);
  }
  // The body stream confines key parsing to the packet's stated length. Bytes left over after the
  // key fields make the packet malformed.
  PgpBodyStream body(&stream, header.bodyLength);
  r = key_.Read(&body, &header);
  if (r == kPgpOk && body.Left() != 0) r = kPgpMalformed;
  // A key that parsed but lacks a key ID or its numbers (see IsComplete) is rejected too. The
  // reason is picked by code: kPgpVersion reads "not a version 4 key", kPgpPublicKeyAlgorithm
  // reads "neither an RSA nor a DSA key", and anything else reads "cut short or malformed".
  if (r != kPgpOk || !key_.key.IsComplete()) {
    key_.Free();
    const char* why = r == kPgpVersion ? "not a version 4 key"
                      : r == kPgpPublicKeyAlgorithm ? "neither an RSA nor a DSA key"
                                                   : "its public-key packet is cut short or malformed";
    return Fail(kPgpCertifierUnparsable, "%s is not a usable OpenPGP public key: %s (code %d)", origin,
                why, r);
  }
  // What follows the key (user IDs, signatures, subkeys) must at least be
  // whole packets: a file cut short is not taken for a good one.
  for (;;) {
    uint64_t remaining = 0;
    // The loop ends when the stream reports nothing left or cannot report what is left. Any packet
    // whose header fails to parse or whose body cannot be skipped in full drops the key.
    if (stream.GetRemaining(&remaining) != kStreamOk || remaining == 0) break;
    PgpPacketHeader next;
    bool whole = PgpReadPacketHeader(&next, &stream) == kPgpOk;
    if (whole) {
      PgpBodyStream rest(&stream, next.bodyLength);
      whole = rest.SkipRest() == kStreamOk;
    }
    if (!whole) {
      key_.Free();
      return Fail(kPgpCertifierUnparsable, "%s is cut short or malformed after its public-key packet",
                  origin);
    }
  }
  // Publishes the key. keys_ and list_ point into this object, which is why copying is deleted.
  // Key() and KeyList() hand them out only while loaded_ is true.
  keys_[0] = &key_.key;
  list_.count = 1;
  list_.keys = keys_;
  loaded_ = true;
  return kPgpOk;
}

// Both outputs are zeroed first, so every failure leaves them at 0.
int32_t PgpVerifyCertifiedContent(IBinaryInputStream* stream, const PgpCertifier& certifier,
                                  const char* signerName, uint64_t* contentOffset,
                                  uint64_t* contentLength) {
  if (contentOffset != nullptr) *contentOffset = 0;
  if (contentLength != nullptr) *contentLength = 0;
  // An unloaded certifier, a null signer name or an empty signer name returns kPgpArgument without
  // reading the stream.
  if (!certifier.IsLoaded() || signerName == nullptr || *signerName == '\0') return kPgpArgument;
  PgpUserId required;
  // The required user ID borrows signerName without copying it, and its length leaves out the
  // terminator. ApplyCertificationRules matches lengths and bytes exactly, so a user ID with any
  // extra text does not match.
  required.text = reinterpret_cast<const uint8_t*>(signerName);
  required.length = static_cast<uint32_t>(std::strlen(signerName));
  // A minimum creation time of 0: ApplyCertificationRules skips the key-age check when the minimum
  // it is given is 0.
  const int64_t noMinimum = 0;
  return PgpVerifySignature(stream, 0, certifier.KeyList(), nullptr, nullptr, &required, &noMinimum,
                            contentOffset, contentLength, nullptr, nullptr);
}
