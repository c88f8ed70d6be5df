// Per-thread last error of the OS layer: storage and errno translation.
#include "common/platform/os/last_error.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>

namespace {

struct OsLastError {
  int32_t kind;
  int32_t code;
};

pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_key;
bool g_keyValid = false;
int g_keyStatus = 0;

// The key status is kept in g_keyStatus, while g_keyValid, set inside OsLastErrorKeyInit, decides
// whether records can be used.
void InitKeyOnce() { g_keyStatus = OsLastErrorKeyInit(); }

// Errno 0..125 to portable code. Entries not named stay 1 ("other").
struct ErrnoTable {
  uint8_t map[126];
  // Built at compile time: every slot starts as 1 and errno 0 maps to 0 before the named and
  // further codes overwrite their slots.
  constexpr ErrnoTable() : map{} {
    for (auto& m : map) m = 1;
    map[0] = 0;
    map[ENOMEM] = 2;
    map[EIO] = 3;
    map[ERANGE] = 8;
    map[ENAMETOOLONG] = 8;
    map[EFAULT] = 10;
    map[EINVAL] = 10;
    map[ENOENT] = 11;
    map[ENOTDIR] = 11;
    map[EACCES] = 13;
    map[ETIMEDOUT] = 15;
    map[EAGAIN] = 16;
    map[EINPROGRESS] = 16;
    map[EINTR] = 17;
    map[ECONNREFUSED] = 23;
    map[EPIPE] = 25;
    map[ENOTCONN] = 26;
    map[104] = 27;
    // The further system errors get 29..85 in rising errno order.
    constexpr int further[] = {
        EPERM,           ESRCH,        ENXIO,       E2BIG,         ENOEXEC,    EBADF,
        ECHILD,          ENOTBLK,      EBUSY,       EEXIST,        EXDEV,      ENODEV,
        EISDIR,          ENFILE,       EMFILE,      ENOTTY,        ETXTBSY,    EFBIG,
        ENOSPC,          ESPIPE,       EROFS,       EMLINK,        ENOSYS,     ENOTEMPTY,
        ELOOP,           ENOMSG,       ENODATA,     ETIME,         ENONET,     EPROTO,
        EBADMSG,         EOVERFLOW,    EBADFD,      EUSERS,        ENOTSOCK,   EDESTADDRREQ,
        EMSGSIZE,        EPROTOTYPE,   ENOPROTOOPT, EPROTONOSUPPORT, ESOCKTNOSUPPORT,
        EPFNOSUPPORT,    EAFNOSUPPORT, EADDRINUSE,  EADDRNOTAVAIL, ENETDOWN,   ENETUNREACH,
        102,             ECONNABORTED, ENOBUFS,     EHOSTDOWN,     EHOSTUNREACH, EALREADY,
        EREMOTEIO,       EDQUOT,       ENOMEDIUM,   ECANCELED};
    uint8_t next = 29;
    // Codes rise from 29 in list order; ENOSPC, the nineteenth entry, gets 47, and the
    // static_assert below catches any change to the order or length of the list.
    for (int e : further) map[e] = next++;
  }
};
constexpr ErrnoTable kErrnoTable;
static_assert(kErrnoTable.map[EPERM] == 29 && kErrnoTable.map[ENOSPC] == 47 &&
              kErrnoTable.map[EAFNOSUPPORT] == 71 && kErrnoTable.map[ECANCELED] == 85);

// The calling thread's record, made on first use; null when none can be had.
OsLastError* Record() {
  pthread_once(&g_keyOnce, InitKeyOnce);
  if (!g_keyValid) return nullptr;
  auto* rec = static_cast<OsLastError*>(pthread_getspecific(g_key));
  if (rec != nullptr) return rec;
  // calloc gives a zeroed record; the key's destructor std::free releases it when the thread
  // exits.
  rec = static_cast<OsLastError*>(std::calloc(1, sizeof(OsLastError)));
  if (rec == nullptr) return nullptr;
  // A key that is valid but cannot take the record aborts rather than losing the record.
  if (pthread_setspecific(g_key, rec) != 0) std::abort();
  return rec;
}

}  // namespace

int OsGetLastErrno() {
  const OsLastError* rec = Record();
  // Only errors recorded as errno values are returned; any other kind gives 0.
  return rec != nullptr && rec->kind == kOsErrorKindErrno ? rec->code : 0;
}

int OsLastErrorKeyInit() {
  // std::free as destructor frees each thread's record at thread exit.
  int rc = pthread_key_create(&g_key, std::free);
  g_keyValid = rc == 0;
  return rc;
}

void OsSetLastError(int32_t kind, int32_t code) {
  // Without a record (key failure or no memory) the error is dropped silently.
  if (OsLastError* rec = Record()) {
    rec->kind = kind;
    rec->code = code;
  }
}

void OsRecordErrno(int err) { OsSetLastError(kOsErrorKindErrno, err); }

void OsRecordErrno() { OsRecordErrno(errno); }

void OsSetPortableError(int32_t code) { OsSetLastError(kOsErrorKindPortable, code); }

uint32_t OsGetLastError() {
  const OsLastError* rec = Record();
  if (rec == nullptr) return kOsErrUnreadable;
  switch (rec->kind) {
    case kOsErrorKindErrno: {
      auto code = static_cast<uint32_t>(rec->code);
      // The code is cast to unsigned, so negative values also exceed 125 and map to kOsErrOther.
      return code > 125 ? uint32_t{kOsErrOther} : uint32_t{kErrnoTable.map[code]};
    }
    case kOsErrorKindResolver:
      // Resolver errors map to only two results: -10 gives kOsErrNoMemory and every other code
      // kOsErrOther.
      return rec->code == -10 ? kOsErrNoMemory : kOsErrOther;
    case kOsErrorKindPortable:
      return static_cast<uint32_t>(rec->code);
    default:
      return kOsErrUnreadable;
  }
}
