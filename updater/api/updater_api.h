/* The updater library's C interface: caller records, host callback, event data and exports. */
#ifndef SKERRY_UPDATER_API_UPDATER_API_H
#define SKERRY_UPDATER_API_UPDATER_API_H

/*
 * Both deliverables build against this one header: skerry fills the records
 * and answers the callback, updater.so reads the records and sends the events.
 * The layouts are a binary contract between two separately built programs, so
 * every size and offset is pinned by a compile-time check at the end.
 *
 * Rules for every record: the caller allocates, zero-fills and owns it; texts
 * are zero-terminated 8-bit strings in fixed-size arrays; integers are native
 * little-endian; pointers are 64-bit.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define UPD_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define UPD_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(__GNUC__)
#define UPD_EXPORT __attribute__((visibility("default")))
#else
#define UPD_EXPORT
#endif

/* Text buffer sizes, terminator included. */
#define UPD_SHORT_TEXT 64
#define UPD_TEXT 256
#define UPD_PATH_TEXT 4096

/* Opaque updater handle, created by UpdInitialize2 and freed by UpdUninitialize. */
struct CUpdaterContext;

/*
 * Host callback: (event, event data or null, the record's userData). Called
 * synchronously on the thread of the export in progress; data is valid only
 * during the call.
 */
typedef int32_t (*UpdaterCallback)(uint32_t event, void* data, void* userData);

/* ---- Result codes (0 is success) -------------------------------------- */
enum {
  UPD_OK = 0,
  UPD_ERR_BUFFER_TOO_SMALL = 2,
  UPD_ERR_NOT_IMPLEMENTED = 3,
  UPD_ERR_IN_PROGRESS = 0x1001,
  UPD_ERR_FILE_MISSING = 0x1011,
  UPD_ERR_FILE_WRITE = 0x1017,
  UPD_ERR_FILE_MOVE = 0x101E,
  UPD_ERR_FILE_IN_USE = 0x1021,
  UPD_ERR_BASE_FILE_MISSING = 0x1102,
  UPD_ERR_ARGUMENT = 0x1301,
  UPD_ERR_CREDENTIALS = 0x2001,
  UPD_ERR_MIRROR_CREDENTIALS = 0x2004,
  UPD_ERR_CREDENTIALS_NO_USER = 0x2005,
  UPD_ERR_CONNECT = 0x2101,
  UPD_ERR_NOT_FOUND_ON_SERVER = 0x2103,
  UPD_ERR_INTERRUPTED_BY_USER = 0x2107,
  UPD_ERR_UPDATE_INFO_EMPTY = 0x2201,
  UPD_ERR_NO_UPDATE_HASH = 0x2202,
  UPD_ERR_VALUE = 0x2301,
  UPD_ERR_TEXT_TOO_SMALL = 0x2302,
  UPD_ERR_NOT_INITIALIZED = 0x3001,
  UPD_ERR_NO_MEMORY = 0x3101,
  UPD_ERR_SETTINGS_READ = 0x3104,
  UPD_ERR_BACKUP_SETTINGS_WRITE = 0x3105,
  UPD_ERR_NO_MIRROR_RECORD = 0x3303,
  UPD_ERR_NO_PARAMS = 0x3304,
  UPD_ERR_NO_CALLBACK = 0x3305,
  UPD_ERR_NO_MIRROR_CALLBACK = 0x3306,
  UPD_NOTICE_MIRROR_EMPTY = 0x3401,
  UPD_ERR_MIRROR_COPY = 0x3403,
  UPD_ERR_EULA_NEEDED = 0x3404,
  UPD_ERR_MODULE_DOWNLOAD = 0x3405,
  UPD_NOTHING_TO_DO = 0x5003,
  UPD_GROUP_SWITCH_INCOMPLETE = 0x5006,
  UPD_ALREADY_IN_GROUP = 0x5007,
  UPD_ERR_ROLLBACK_BLOCKED = 0x7000,
  UPD_ERR_NO_SNAPSHOT = 0x7001,
  UPD_ROLLBACK_BLOCK_RENEWED = 0x7002
};

/* ---- Events of the parameter record's callback ------------------------ */
enum {
  UPD_EVENT_PROGRESS = 2,            /* ProgressRecord */
  UPD_EVENT_PROGRESS_TEXT = 3,       /* ProgressTextRecord */
  UPD_EVENT_OPERATION = 6,           /* {u32 operation} */
  UPD_EVENT_INSTALL_DETAIL = 7,      /* {u32 code} */
  UPD_EVENT_USER_AGENT = 15,         /* UserAgentRecord */
  UPD_EVENT_UPDATE_GROUPS = 19,      /* char[512] */
  UPD_EVENT_CONFIRM_SIZE = 20,       /* ConfirmRecord; non-zero answer allows */
  UPD_EVENT_SERVER_CHECK = 23,       /* ServerCheckRecord; 1 refuses the server */
  UPD_EVENT_MODULE_INTERFACE = 26,   /* ModuleInterfaceRequest */
  UPD_EVENT_MODULE_RELEASE = 27,     /* {pointer moduleInterface} */
  UPD_EVENT_DEFAULT_MODULE = 28,     /* {pointer to ModuleInterfacePair} */
  UPD_EVENT_DEFAULT_RELEASE = 29,    /* {pointer moduleInterface} */
  UPD_EVENT_DEAL_ID = 30,            /* char[128] */
  UPD_EVENT_OS_INFO = 31,            /* 208-byte OsInfoRecord */
  UPD_EVENT_MODULES_UPDATED = 32,    /* char[256] server */
  UPD_EVENT_INSTALL_PACKAGE = 41     /* pointer to the installer path's text pointer */
};

/* ---- Events of the mirror record's callback --------------------------- */
enum {
  UPD_MIRROR_EVENT_NOTIFY = 0,       /* {u32 code} */
  UPD_MIRROR_EVENT_COMPONENT = 1,    /* MirrorComponentRecord */
  UPD_MIRROR_EVENT_UPDATE_HASH = 4,  /* 20-byte buffer; answer 0 when filled */
  UPD_MIRROR_EVENT_COMPONENTS_LEFT_OUT = 5 /* no data */
};

/* Operation codes reported by event 6. */
enum {
  UPD_OPERATION_FINISHED = 0,
  UPD_OPERATION_PREPARING = 1,
  UPD_OPERATION_DOWNLOADING = 2,
  UPD_OPERATION_UPDATING = 3,
  UPD_OPERATION_UPDATING_CONTINUOUS = 4,
  UPD_OPERATION_UPDATING_PRELIMINARY = 5,
  UPD_OPERATION_UPDATING_PCUS = 6,
  UPD_OPERATION_UPDATING_FINISHED = 7
};

/* Update channels of UPDATER_PARAMS.channel. */
enum { UPD_CHANNEL_REGULAR = 0, UPD_CHANNEL_PRERELEASE = 1, UPD_CHANNEL_DEFERRED = 2 };

/* Mirror file formats of UPDATER_MIRROR_PARAMS.fileFormat. */
enum { UPD_FORMAT_ALL = 0, UPD_FORMAT_DAT = 1, UPD_FORMAT_DLL = 2, UPD_FORMAT_DYLIB = 3 };

/* ---- Caller records ---------------------------------------------------- */

typedef struct UPDATER_MIRROR_PARAMS UPDATER_MIRROR_PARAMS;

/* The caller's parameter record, 14080 bytes. */
typedef struct UPDATER_PARAMS {
  uint32_t size;                          /* sizeof(UPDATER_PARAMS) */
  uint32_t flags;                         /* 0x20 throttle; 0x40/0x80 skip level entries */
  uint8_t reserved0[68];
  char server[UPD_TEXT];                  /* URL, "AUTOSELECT" or "auto" */
  char failSafeServer[UPD_TEXT];          /* taken in place of an automatic server */
  char userName[UPD_SHORT_TEXT];
  char password[UPD_SHORT_TEXT];
  uint32_t useProxy;
  char proxyHost[UPD_TEXT];
  uint32_t proxyPort;
  char proxyUserName[UPD_SHORT_TEXT];
  char proxyPassword[UPD_SHORT_TEXT];
  uint32_t proxyFallbackDirect;
  uint8_t reserved1[136];
  uint32_t confirmDownloadSize;           /* non-zero: event 20 above the threshold */
  int32_t confirmThresholdKB;
  UPDATER_MIRROR_PARAMS* mirror;          /* null when no mirror is wanted */
  UpdaterCallback callback;
  void* userData;
  uint8_t reserved2[8];
  char settingsPath[UPD_PATH_TEXT];       /* "file://" URL of the settings store */
  char settingsSection[UPD_PATH_TEXT];
  uint32_t languageId;                    /* 1033 */
  uint32_t channel;                       /* UPD_CHANNEL_* */
  uint32_t skipModuleRescan;
  uint8_t reserved3[4];
  uint32_t disableSpreadControl;
  uint32_t confirmTag1;
  uint32_t confirmTag2;
  uint8_t reserved4[12];
  uint32_t develChannel;
  uint8_t reserved5[4232];
  char language[8];
  char applicationId[UPD_TEXT];
  char baseVersion[32];
  uint32_t appCode;
  uint32_t backupEnabled;
  int32_t snapshotCount;
  int32_t snapshotIntervalDays;
  uint32_t disableServerSpreadControl;
  uint32_t useCdn;
  uint8_t reserved6[4];
} UPDATER_PARAMS;

/* The caller's mirror record, 24904 bytes. */
struct UPDATER_MIRROR_PARAMS {
  uint32_t enabled;                       /* 0: UpdPerformMirror returns 0x5003 */
  uint8_t padding0[4];
  UpdaterCallback callback;               /* mirror events; required */
  void* userData;
  char mirrorFolder[UPD_PATH_TEXT];
  uint32_t options;                       /* bit 0: take program components */
  char networkUserName[UPD_SHORT_TEXT];   /* not read by the library */
  char networkPassword[UPD_SHORT_TEXT];   /* not read by the library */
  uint8_t reserved0[148];
  uint32_t reservedValue;                 /* not read by the library */
  char mirrorServer[UPD_TEXT];            /* not read by the library */
  uint8_t reserved1[3840];
  char components[16392];                 /* selected component names */
  uint32_t levelUpdatesOnly;
  uint32_t fileFormat;                    /* UPD_FORMAT_*; above 3 refused with 0x2301 */
  uint8_t padding1[4];
};

/* ---- Strings handed across the interface ------------------------------ */

/* Allocator table that travels with an ApiString. */
typedef struct ApiAllocator {
  void* reserved;
  void* (*Allocate)(size_t bytes);  /* null on failure */
  void (*Free)(void* block);
} ApiAllocator;

/* Growable text; inline while capacity is below 16, else text holds a heap pointer. */
typedef struct ApiString {
  union {
    char inlineText[16];
    char* heapText;
  } text;
  uint64_t length;
  uint64_t capacity;      /* 15 when empty */
  ApiAllocator* allocator;
} ApiString;

/* ---- Event data -------------------------------------------------------- */

/* Event 2: a phase with a known total begins. */
typedef struct ProgressRecord {
  int32_t unit;            /* 1 bytes, 2 files */
  uint8_t padding0[4];
  uint64_t total;
  int32_t kind;            /* 0 server files/metadata/modules, 1 EULA/packages, 3 pico */
  uint8_t padding1[4];
} ProgressRecord;

/* Event 3: progress within a phase, with the file name (or empty). */
typedef struct ProgressTextRecord {
  int32_t unit;
  uint8_t padding0[4];
  uint64_t done;
  uint8_t reserved[8];
  char text[UPD_PATH_TEXT];
  int32_t kind;
  uint8_t padding1[4];
} ProgressTextRecord;

/* Event 15: the host writes its User-Agent into userAgent (or appends to userAgentText). */
typedef struct UserAgentRecord {
  char userAgent[512];
  uint8_t mirrorMode;      /* 1 when the parameter record has an enabled mirror record */
  uint8_t padding[7];
  ApiString* userAgentText;
} UserAgentRecord;

/* Event 20: download-size consent. */
typedef struct ConfirmRecord {
  uint32_t totalBytes;
  uint32_t confirmTag1;
  uint32_t confirmTag2;
} ConfirmRecord;

/* One resolved address of the server of event 23. */
typedef struct HostAddressEntry {
  uint16_t family;         /* 2 IPv4, 10 IPv6 */
  uint16_t reserved;
  uint32_t length;         /* 4 or 16 */
  uint8_t address[16];     /* network order; IPv4 in the first 4 bytes */
} HostAddressEntry;

/* The resolved addresses of the server of event 23, in resolver order (owned by the library). */
typedef struct HostAddressList {
  uint64_t count;          /* addresses the resolver returned; entries of other families stay zero */
  HostAddressEntry entries[];
} HostAddressList;

/* Event 23: before a download manager connects to a server. */
typedef struct ServerCheckRecord {
  const HostAddressList* address;  /* null when the host name did not resolve */
  char url[UPD_PATH_TEXT];
} ServerCheckRecord;

/* Events 26 and 28: result pair the host fills (empty means none). */
typedef struct ModuleInterfacePair {
  void* moduleInterface;
  void* context;
} ModuleInterfacePair;

/* Event 26: module interface for a folder (with trailing '/'). */
typedef struct ModuleInterfaceRequest {
  ModuleInterfacePair* result;
  const char* folder;
} ModuleInterfaceRequest;

/* Event 31: operating-system description, filled by the host. */
typedef struct OsInfoRecord {
  uint8_t bytes[208];
} OsInfoRecord;

/* Mirror event 1: a program component was downloaded for the mirror. */
typedef struct MirrorComponentRecord {
  char displayName[128];
  uint8_t rest[4100];
} MirrorComponentRecord;

/* Length of the mirror event 4 digest. */
#define UPD_UPDATE_HASH_SIZE 20

/* ---- Exports ----------------------------------------------------------- */

/*
 * Creates a handle working under workFolder (updfiles, backup, cache).
 * modulesFolder must not be empty; appVersion and reserved may be null;
 * reservedValue is not read. Returns null on failure. Free with UpdUninitialize.
 */
UPD_EXPORT struct CUpdaterContext* UpdInitialize2(const char* workFolder, const char* modulesFolder,
                                                  const char* appVersion, const char* reserved,
                                                  int32_t reservedValue);

/* Frees the handle and everything it owns; null is ignored. */
UPD_EXPORT void UpdUninitialize(struct CUpdaterContext* handle);

/* Builds the mirror that params->mirror describes. Returns a result code. */
UPD_EXPORT int32_t UpdPerformMirror(struct CUpdaterContext* handle, UPDATER_PARAMS* params);

/* Updates the installed modules; resultFlags (may be null) receives the run's flags. */
UPD_EXPORT int32_t UpdPerformUpdate(struct CUpdaterContext* handle, UPDATER_PARAMS* params,
                                    uint32_t* resultFlags);

/* A mirror run on a temporary handle under the mirror folder. */
UPD_EXPORT int32_t UpdPerformFullMirror(UPDATER_PARAMS* params);

/* Switches the update-server group (group may be null). Returns a result code. */
UPD_EXPORT int32_t UpdSwitchUpdateGroup(struct CUpdaterContext* handle, UPDATER_PARAMS* params,
                                        const char* group, int32_t byName);

/* Pointer types of the exports, for callers that bind them at run time. */
typedef struct CUpdaterContext* (*PFN_UpdInitialize2)(const char*, const char*, const char*,
                                                      const char*, int32_t);
typedef void (*PFN_UpdUninitialize)(struct CUpdaterContext*);
typedef int32_t (*PFN_UpdPerformMirror)(struct CUpdaterContext*, UPDATER_PARAMS*);
typedef int32_t (*PFN_UpdPerformUpdate)(struct CUpdaterContext*, UPDATER_PARAMS*, uint32_t*);
typedef int32_t (*PFN_UpdPerformFullMirror)(UPDATER_PARAMS*);
typedef int32_t (*PFN_UpdSwitchUpdateGroup)(struct CUpdaterContext*, UPDATER_PARAMS*, const char*,
                                            int32_t);

/* ---- Layout checks ----------------------------------------------------- */
#define UPD_CHECK_OFFSET(type, field, offset) \
  UPD_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " is at " #offset)

UPD_STATIC_ASSERT(sizeof(void*) == 8, "the records assume 64-bit pointers");
UPD_STATIC_ASSERT(sizeof(UPDATER_PARAMS) == 14080, "UPDATER_PARAMS is 14080 bytes");
UPD_CHECK_OFFSET(UPDATER_PARAMS, size, 0);
UPD_CHECK_OFFSET(UPDATER_PARAMS, flags, 4);
UPD_CHECK_OFFSET(UPDATER_PARAMS, server, 76);
UPD_CHECK_OFFSET(UPDATER_PARAMS, failSafeServer, 332);
UPD_CHECK_OFFSET(UPDATER_PARAMS, userName, 588);
UPD_CHECK_OFFSET(UPDATER_PARAMS, password, 652);
UPD_CHECK_OFFSET(UPDATER_PARAMS, useProxy, 716);
UPD_CHECK_OFFSET(UPDATER_PARAMS, proxyHost, 720);
UPD_CHECK_OFFSET(UPDATER_PARAMS, proxyPort, 976);
UPD_CHECK_OFFSET(UPDATER_PARAMS, proxyUserName, 980);
UPD_CHECK_OFFSET(UPDATER_PARAMS, proxyPassword, 1044);
UPD_CHECK_OFFSET(UPDATER_PARAMS, proxyFallbackDirect, 1108);
UPD_CHECK_OFFSET(UPDATER_PARAMS, confirmDownloadSize, 1248);
UPD_CHECK_OFFSET(UPDATER_PARAMS, confirmThresholdKB, 1252);
UPD_CHECK_OFFSET(UPDATER_PARAMS, mirror, 1256);
UPD_CHECK_OFFSET(UPDATER_PARAMS, callback, 1264);
UPD_CHECK_OFFSET(UPDATER_PARAMS, userData, 1272);
UPD_CHECK_OFFSET(UPDATER_PARAMS, settingsPath, 1288);
UPD_CHECK_OFFSET(UPDATER_PARAMS, settingsSection, 5384);
UPD_CHECK_OFFSET(UPDATER_PARAMS, languageId, 9480);
UPD_CHECK_OFFSET(UPDATER_PARAMS, channel, 9484);
UPD_CHECK_OFFSET(UPDATER_PARAMS, skipModuleRescan, 9488);
UPD_CHECK_OFFSET(UPDATER_PARAMS, disableSpreadControl, 9496);
UPD_CHECK_OFFSET(UPDATER_PARAMS, confirmTag1, 9500);
UPD_CHECK_OFFSET(UPDATER_PARAMS, confirmTag2, 9504);
UPD_CHECK_OFFSET(UPDATER_PARAMS, develChannel, 9520);
UPD_CHECK_OFFSET(UPDATER_PARAMS, language, 13756);
UPD_CHECK_OFFSET(UPDATER_PARAMS, applicationId, 13764);
UPD_CHECK_OFFSET(UPDATER_PARAMS, baseVersion, 14020);
UPD_CHECK_OFFSET(UPDATER_PARAMS, appCode, 14052);
UPD_CHECK_OFFSET(UPDATER_PARAMS, backupEnabled, 14056);
UPD_CHECK_OFFSET(UPDATER_PARAMS, snapshotCount, 14060);
UPD_CHECK_OFFSET(UPDATER_PARAMS, snapshotIntervalDays, 14064);
UPD_CHECK_OFFSET(UPDATER_PARAMS, disableServerSpreadControl, 14068);
UPD_CHECK_OFFSET(UPDATER_PARAMS, useCdn, 14072);

UPD_STATIC_ASSERT(sizeof(UPDATER_MIRROR_PARAMS) == 24904, "UPDATER_MIRROR_PARAMS is 24904 bytes");
UPD_CHECK_OFFSET(UPDATER_MIRROR_PARAMS, enabled, 0);
UPD_CHECK_OFFSET(UPDATER_MIRROR_PARAMS, callback, 8);
UPD_CHECK_OFFSET(UPDATER_MIRROR_PARAMS, userData, 16);
UPD_CHECK_OFFSET(UPDATER_MIRROR_PARAMS, mirrorFolder, 24);
UPD_CHECK_OFFSET(UPDATER_MIRROR_PARAMS, options, 4120);
UPD_CHECK_OFFSET(UPDATER_MIRROR_PARAMS, networkUserName, 4124);
UPD_CHECK_OFFSET(UPDATER_MIRROR_PARAMS, networkPassword, 4188);
UPD_CHECK_OFFSET(UPDATER_MIRROR_PARAMS, reservedValue, 4400);
UPD_CHECK_OFFSET(UPDATER_MIRROR_PARAMS, mirrorServer, 4404);
UPD_CHECK_OFFSET(UPDATER_MIRROR_PARAMS, components, 8500);
UPD_CHECK_OFFSET(UPDATER_MIRROR_PARAMS, levelUpdatesOnly, 24892);
UPD_CHECK_OFFSET(UPDATER_MIRROR_PARAMS, fileFormat, 24896);

UPD_STATIC_ASSERT(sizeof(ApiAllocator) == 24, "ApiAllocator is a table of three entries");
UPD_STATIC_ASSERT(sizeof(ApiString) == 40, "ApiString is 40 bytes");
UPD_CHECK_OFFSET(ApiString, length, 16);
UPD_CHECK_OFFSET(ApiString, capacity, 24);
UPD_CHECK_OFFSET(ApiString, allocator, 32);

UPD_STATIC_ASSERT(sizeof(ProgressRecord) == 24, "ProgressRecord is 24 bytes");
UPD_CHECK_OFFSET(ProgressRecord, unit, 0);
UPD_CHECK_OFFSET(ProgressRecord, total, 8);
UPD_CHECK_OFFSET(ProgressRecord, kind, 16);
UPD_STATIC_ASSERT(sizeof(ProgressTextRecord) == 4128, "ProgressTextRecord is 4128 bytes");
UPD_CHECK_OFFSET(ProgressTextRecord, unit, 0);
UPD_CHECK_OFFSET(ProgressTextRecord, done, 8);
UPD_CHECK_OFFSET(ProgressTextRecord, text, 24);
UPD_CHECK_OFFSET(ProgressTextRecord, kind, 4120);
UPD_STATIC_ASSERT(sizeof(UserAgentRecord) == 528, "UserAgentRecord is 528 bytes");
UPD_CHECK_OFFSET(UserAgentRecord, mirrorMode, 512);
UPD_CHECK_OFFSET(UserAgentRecord, userAgentText, 520);
UPD_STATIC_ASSERT(sizeof(ConfirmRecord) == 12, "ConfirmRecord is 12 bytes");
UPD_CHECK_OFFSET(ConfirmRecord, confirmTag1, 4);
UPD_CHECK_OFFSET(ConfirmRecord, confirmTag2, 8);
UPD_CHECK_OFFSET(ServerCheckRecord, url, 8);
UPD_STATIC_ASSERT(sizeof(HostAddressEntry) == 24, "HostAddressEntry is 24 bytes");
UPD_CHECK_OFFSET(HostAddressEntry, length, 4);
UPD_CHECK_OFFSET(HostAddressEntry, address, 8);
UPD_CHECK_OFFSET(HostAddressList, entries, 8);
UPD_STATIC_ASSERT(sizeof(OsInfoRecord) == 208, "OsInfoRecord is 208 bytes");
UPD_STATIC_ASSERT(sizeof(MirrorComponentRecord) == 4228, "MirrorComponentRecord is 4228 bytes");

#undef UPD_CHECK_OFFSET

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SKERRY_UPDATER_API_UPDATER_API_H */
