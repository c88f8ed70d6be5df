/* The updater library's C interface: caller records, host callback, event data and exports. */
#ifndef SKERRY_UPDATER_INTERFACE_UPDATER_API_H
#define SKERRY_UPDATER_INTERFACE_UPDATER_API_H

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
  UPD_ERR_TEMP_FILE_NAME = 0x1015,
  UPD_ERR_FILE_CREATE = 0x1016,
  UPD_ERR_FILE_WRITE = 0x1017,
  UPD_ERR_FILE_MOVE = 0x101E,
  UPD_ERR_FILE_IN_USE = 0x1021,
  UPD_ERR_SIGNATURE = 0x1101,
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
  /* In a run over all list formats, the upstream list of one format could
     not be fetched: its published list and packages were kept as they were.
     Sent as mirror event 0 for every such format; the run's result when the
     mirror had published that format. */
  UPD_ERR_MAIN_LIST_UNAVAILABLE = 0x3407,
  UPD_ERR_DLL_LIST_UNAVAILABLE = 0x3408,
  UPD_ERR_DYLIB_LIST_UNAVAILABLE = 0x3409,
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
  uint32_t options;                       /* bit 0: components wait in tempMirrorPCU for their EULA */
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

/* Growable array of entries whose storage comes from its allocator table. */
typedef struct ApiVector {
  void* items;
  uint64_t count;
  uint64_t capacity;
  ApiAllocator* allocator;
} ApiVector;

/* Read-only array of entries (inputs only). */
typedef struct ApiArrayView {
  const void* items;
  uint64_t count;
} ApiArrayView;

/* ---- Records of the initialiser, pico, Kup-download, component and micro-component exports ---- */

/* Argument of UpdInitialize4. The size word and the reserved fields are not read. */
typedef struct UPDATER_INIT_RECORD {
  uint32_t size;                          /* 88 */
  uint8_t padding0[4];
  const char* modulesFolder;
  const char* extraFolder;
  const char* workFolder;
  const char* picoFolder;                 /* empty or null: no pico updates */
  const char* appVersion;
  const char* reservedText;
  const char* reservedText2;
  uint32_t reservedValue;
  uint8_t padding1[4];
  const char* reservedText3;
  const char* certificateCacheFolder;     /* empty or null: the download manager's default */
} UPDATER_INIT_RECORD;

/* Argument of UpdGetPicoUpdates and UpdPerformPicoUpdate. */
typedef struct PICO_REQUEST {
  uint8_t reserved0[8];
  struct CUpdaterContext* handle;
  UPDATER_PARAMS* params;
  uint32_t reserved1;
  uint32_t picoId;                        /* read only by UpdPerformPicoUpdate */
} PICO_REQUEST;

/* One entry of PICO_UPDATE_LIST.updates. */
typedef struct PICO_UPDATE_ENTRY {
  uint32_t size;                          /* 12 */
  uint32_t id;
  uint32_t interval;
} PICO_UPDATE_ENTRY;

/* Argument of UpdDownloadKups. */
typedef struct KUP_DOWNLOAD_REQUEST {
  uint8_t reserved[8];
  UPDATER_PARAMS* params;                 /* required */
  const char* workFolder;                 /* required */
  const char* groups;                     /* comma-separated update groups, required */
  const char* certificateCacheFolder;     /* may be null */
  const int32_t* platforms;               /* platform identifiers */
  uint64_t platformCount;
} KUP_DOWNLOAD_REQUEST;

/* One engine module package listed by UpdDownloadKups (texts from the library's default table). */
typedef struct KUP_DOWNLOAD_ENTRY {
  uint32_t size;                          /* 176 */
  uint32_t build;                         /* low 32 bits of the package's build */
  int32_t base;                           /* -1 when the component section has none */
  uint32_t platform;
  ApiString type;
  ApiString version;
  ApiString path;                         /* full path of the package file */
  ApiString fileName;                     /* "filename" of its component section */
} KUP_DOWNLOAD_ENTRY;

/* Entry of UpdGetAllPCUs: one component section of the last accepted update list. */
typedef struct PCU_INFO {
  char displayName[128];
  char section[64];                       /* update-list section name */
  char sectionPrefix[32];                 /* the section name before its first '_' */
  uint32_t platform;                      /* component platform table */
  uint32_t language;
  uint64_t build;
} PCU_INFO;

/* Header of the buffer of UpdGetListPcuInTempFolderExEx / UpdGetListPCUInTempFolderEx;
   `count` PCU_LIST_ENTRY records follow it. */
typedef struct PCU_LIST {
  uint32_t headerSize;                    /* 12 */
  uint32_t count;
  uint32_t entrySize;                     /* 12 */
} PCU_LIST;

typedef struct PCU_LIST_ENTRY {
  uint32_t size;                          /* 4232 */
  char displayName[128];
  char file[UPD_PATH_TEXT];               /* full path of the component package */
  uint8_t eulaAgreed;
  uint8_t padding[3];
} PCU_LIST_ENTRY;

/* Argument of UpdCheckLastMicroPCU2. */
typedef struct MICRO_PCU_REQUEST {
  uint8_t reserved[8];
  struct CUpdaterContext* handle;
  UPDATER_PARAMS* params;
} MICRO_PCU_REQUEST;

/* ---- Application-update records --------------------------------------- */
/*
 * These records, and the pico, Kup and micro-component result records, are
 * laid out with 4-byte packing: an 8-byte member may follow a u32 directly, so
 * an ApiString or ApiVector inside them may sit on a 4-byte boundary. Read and
 * write such members through a copy (memcpy), never through a typed pointer.
 */
#pragma pack(push, 4)

/* Result of UpdGetPicoUpdates. */
typedef struct PICO_UPDATE_LIST {
  uint32_t size;                          /* set to 36 by the library */
  ApiVector updates;                      /* of PICO_UPDATE_ENTRY, appended to */
} PICO_UPDATE_LIST;

/* Result of UpdDownloadKups. */
typedef struct KUP_DOWNLOAD_RESULT {
  uint32_t size;                          /* at least 36, else result 2 */
  ApiVector files;                        /* of KUP_DOWNLOAD_ENTRY, appended to */
} KUP_DOWNLOAD_RESULT;

/* Result of UpdCheckLastMicroPCU2. */
typedef struct MICRO_PCU_RESULT {
  uint32_t size;                          /* at least 72, else result 2 */
  uint8_t reserved0[8];
  ApiString name;                         /* emptied by the library */
  uint8_t reserved1[20];
} MICRO_PCU_RESULT;

/* An installed component. */
typedef struct APP_COMPONENT {
  uint32_t size;
  uint32_t appCode;
  ApiString id;                           /* application identifier */
  uint32_t format;                        /* package format */
  ApiString version;                      /* installed version, dotted four-part text */
  ApiString path;                         /* full path of the installed file */
} APP_COMPONENT;

/* An agreed EULA. */
typedef struct APP_EULA_STATE {
  uint32_t size;
  /* [0] the hash of the licence collection the user agreed to, [1] the hash
     of the licence document agreed to: a collection or document with a
     matching hash is not shown again. The field keeps its name and place,
     as hosts build the record by its layout. */
  ApiString reserved[2];
  ApiString tag;
  ApiString version;                      /* agreed version */
} APP_EULA_STATE;

/* An installed EULA document. */
typedef struct APP_EULA_TARGET {
  uint32_t size;
  uint32_t documentFormat;                /* 0: entry skipped */
  ApiString targetPath;
  ApiString tag;
  ApiString version;
  ApiString language;
} APP_EULA_TARGET;

/* One available update (texts of new items use the library's default table). */
typedef struct APP_UPDATE_ITEM {
  uint32_t size;                          /* 400 */
  uint32_t appCode;
  ApiString id;
  ApiString version;
  ApiString eulaUrl;
  ApiString eulaHash;
  ApiString eulaDocumentHash;
  int64_t severity;
  int64_t date;
  int64_t packageSize;
  ApiString changelogUrl;
  ApiString eulaTag;
  ApiString eulaVersion;
  uint32_t eulaState;
  ApiString eulaEffectiveDate;
  uint8_t padding[4];
} APP_UPDATE_ITEM;

/* Kinds of APP_UPDATE_STEP. */
enum {
  APP_STEP_INSTALLER = 1,                 /* product installer */
  APP_STEP_UPDATE_PACKAGE = 2,            /* product update package of format 9 */
  APP_STEP_COMPONENTS = 4,
  APP_STEP_EULA_DOCUMENTS = 8
};

/* One performed or refused step. */
typedef struct APP_UPDATE_STEP {
  uint32_t size;                          /* 12 */
  uint32_t result;                        /* result code */
  uint32_t kind;                          /* APP_STEP_* */
} APP_UPDATE_STEP;

/* Support policy of the installed version. */
typedef struct SUPPORT_STATUS {
  ApiString fullSupportStartDate;
  ApiString limitedSupportStartDate;
  ApiString extendedSupportStartDate;
  ApiString endOfSupportDate;
  uint8_t eligibleForExtendedSupport;
  uint8_t padding0[7];
  int64_t policyCategoryId;
  uint8_t matchedByMinor;
  uint8_t padding1[7];
  int64_t newerRegularDate;
  int64_t newerUrgentDate;
  uint8_t newerNeedsNewerOs;
  uint8_t padding2[7];
} SUPPORT_STATUS;

/* Argument of UpdCheckForAppUpdate. */
typedef struct APP_UPDATE_REQUEST {
  uint8_t reserved[8];
  struct CUpdaterContext* handle;
  UPDATER_PARAMS* params;
  ApiVector components;                   /* of APP_COMPONENT */
  ApiVector agreedEulas;                  /* of APP_EULA_STATE */
  uint8_t listAll;                        /* non-zero: every newer candidate; zero: the newest */
  uint8_t padding0[3];
  ApiString productId;
  ApiString eulaTag;
  ApiVector eulaTargets;                  /* of APP_EULA_TARGET */
  ApiArrayView acceptedFormats;           /* of uint32_t */
  uint8_t padding1[4];
} APP_UPDATE_REQUEST;

/* Result of UpdCheckForAppUpdate. */
typedef struct APP_UPDATE_INFO {
  uint32_t size;                          /* at least 248, else result 2 */
  ApiVector items;                        /* of APP_UPDATE_ITEM, appended to */
  uint8_t padding[4];
  SUPPORT_STATUS support;
} APP_UPDATE_INFO;

/* Argument of UpdPerformAppUpdate3. */
typedef struct APP_UPDATE_REQUEST3 {
  uint8_t reserved[8];
  struct CUpdaterContext* handle;
  UPDATER_PARAMS* params;
  ApiVector components;                   /* of APP_COMPONENT */
  ApiVector agreedEulas;                  /* of APP_EULA_STATE */
  ApiString requestedVersion;
  int64_t requestedSeverity;
  uint8_t skipApplication1;
  uint8_t eulaAccepted;
  uint8_t skipApplication2;
  uint8_t padding0;
  ApiString productId;
  ApiString eulaTag;
  ApiVector eulaTargets;                  /* of APP_EULA_TARGET */
  ApiArrayView acceptedFormats;           /* of uint32_t */
  uint8_t padding1[4];
} APP_UPDATE_REQUEST3;

/* Result of UpdPerformAppUpdate3. */
typedef struct APP_UPDATE_RESULT {
  uint32_t size;                          /* at least 536, else result 2 */
  uint32_t state;
  uint32_t reserved;
  ApiString eulaUrl;
  ApiString eulaHash;
  ApiString eulaDocumentHash;
  ApiString changelogUrl;
  ApiString eulaTag;
  ApiString eulaVersion;
  uint32_t eulaState;
  ApiString eulaEffectiveDate;
  ApiVector steps;                        /* of APP_UPDATE_STEP, appended to */
  SUPPORT_STATUS support;
} APP_UPDATE_RESULT;

#pragma pack(pop)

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

/* Event 31: operating-system description, filled by the host. The library
   zeroes it before the call, so a field the host leaves alone reads as 0 or
   as an empty text; texts are NUL-terminated inside their fields. */
typedef struct OsInfoRecord {
  int64_t osVersion;                      /* "os.version" */
  char osBits[8];                         /* "os.bits": word size as text */
  char osEdition[UPD_SHORT_TEXT];         /* "os.edition" */
  char osPackageSystem[UPD_SHORT_TEXT];   /* "os.package_system" */
  char osType[UPD_SHORT_TEXT];            /* the basis of "os.type" */
} OsInfoRecord;

/* Size of the event 30 buffer (deal identifier), terminator included. */
#define UPD_DEAL_ID_SIZE 128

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

/* UpdInitialize2 with -1 as the reserved value. */
UPD_EXPORT struct CUpdaterContext* UpdInitialize(const char* workFolder, const char* modulesFolder,
                                                 const char* appVersion, const char* reserved);

/* UpdInitialize2, then extraFolder (with a trailing '/') as the second modules folder. */
UPD_EXPORT struct CUpdaterContext* UpdInitialize3(const char* workFolder, const char* modulesFolder,
                                                  const char* extraFolder, const char* appVersion,
                                                  const char* reserved, int32_t reservedValue);

/* UpdInitialize3 from the record's folders; then the pico manager when the
   record names a pico folder, and the certificate cache folder when it names
   one. Returns null on failure. */
UPD_EXPORT struct CUpdaterContext* UpdInitialize4(const UPDATER_INIT_RECORD* record);

/* Frees the handle and everything it owns; null is ignored. */
UPD_EXPORT void UpdUninitialize(struct CUpdaterContext* handle);

/* Aborts the running operation of the handle (callable from any thread).
   Returns 1 once the download manager's flags are set, else the previous abort
   flag; 0 for a null handle. */
UPD_EXPORT int32_t UpdAbortUpdate(struct CUpdaterContext* handle);

/* Refuses every further operation (0x2107) until UpdResetUpdate, wakes blocked
   transfers and aborts the running one; returns as UpdAbortUpdate. */
UPD_EXPORT int32_t UpdStopUpdates(struct CUpdaterContext* handle);

/* Clears the stop flag and the operation code (a pending abort stays); null is ignored. */
UPD_EXPORT void UpdResetUpdate(struct CUpdaterContext* handle);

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

/* Switches to the regular group (type 0), "Prerelease" (1) or "Deferred" (2);
   0x1301 for any other type. */
UPD_EXPORT int32_t UpdSwitchModulesType(struct CUpdaterContext* handle, UPDATER_PARAMS* params,
                                        int32_t type);

/* ---- Backup, pico and module exports ---- */

/* Placeholder: returns 3. */
UPD_EXPORT int32_t UpdBackupCreateSnapshot(struct CUpdaterContext* handle);

/* A snapshot of the installed modules, keeping params->snapshotCount of them
   (negative keeps all); 0x1102 when no module is installed. */
UPD_EXPORT int32_t UpdBackupCreateSnapshot2(struct CUpdaterContext* handle, UPDATER_PARAMS* params);

/* Restores the oldest snapshot and blocks updates until reenableTime (seconds
   since 1970; 0 blocks nothing); while blocked, only moves the block (0x7002). */
UPD_EXPORT int32_t UpdBackupRollback(struct CUpdaterContext* handle, uint32_t reenableTime);

/* 1 while updates are blocked (the re-enable time then goes through
   reenableTime, which may be null), else 0. */
UPD_EXPORT int32_t UpdBackupIsUpdateBlocked(struct CUpdaterContext* handle, int32_t* reenableTime);

/* Lifts the block; 0x1301 for a null handle. */
UPD_EXPORT int32_t UpdBackupUnblockUpdate(struct CUpdaterContext* handle);

/* The number of stored snapshots; -1 for a null handle. */
UPD_EXPORT int64_t UpdBackupGetStoredSnapshotsCount(struct CUpdaterContext* handle);

/* Appends the known pico updates to list->updates (list->size is set to 36). */
UPD_EXPORT int32_t UpdGetPicoUpdates(PICO_REQUEST* request, PICO_UPDATE_LIST* list);

/* Brings pico id request->picoId up to date; *kind (may be null) receives 4. */
UPD_EXPORT int32_t UpdPerformPicoUpdate(PICO_REQUEST* request, uint32_t* kind);

/* Deletes the staging folder and the old module files of the modules folder. */
UPD_EXPORT int32_t UpdCleanupModules(struct CUpdaterContext* handle, UPDATER_PARAMS* params);

/* Placeholders: return 3. */
UPD_EXPORT int32_t UpdGetScannerVersion(struct CUpdaterContext* handle);
UPD_EXPORT int32_t UpdGetScannerVersionEx(struct CUpdaterContext* handle);

/* The version text (into buffer, size bytes) and build of the installed engine
   module of this platform: 2 when the text does not fit, 0x1102 without one. */
UPD_EXPORT int32_t UpdGetScannerVersionEx2(struct CUpdaterContext* handle, UPDATER_PARAMS* params,
                                           int32_t* build, char* buffer, uint32_t size);

/* ---- Program-component exports ---- */

/* The component packages of workFolder/updfiles/tempMirrorPCU/ as a PCU_LIST
   (header and entries) in buffer; a null buffer, or *size below the size
   needed, stores the size needed (result 0, or 2 when too small). */
UPD_EXPORT int32_t UpdGetListPCUInTempFolderEx(const char* workFolder, PCU_LIST* buffer,
                                               uint32_t* size);

/* The same for the packages whose section name occurs in filter (letter case
   aside); the size needed is stored in every case. */
UPD_EXPORT int32_t UpdGetListPcuInTempFolderExEx(const char* workFolder, const char* filter,
                                                 PCU_LIST* buffer, uint32_t* size);

/* The display names of the component packages, each with its terminating
   zero; 0x2302 with the size needed when *size is below it. */
UPD_EXPORT int32_t UpdGetListPCUInTempFolder(const char* workFolder, char* buffer, uint32_t* size);

/* Marks the EULA recorded in the status file as agreed; 0x1017 when the file
   names no component. */
UPD_EXPORT int32_t UpdChangeEULAStatusAsAgreed(const char* statusPath);

/* One PCU_INFO per component of the last accepted update list into buffer
   (size bytes): the count written, minus the count needed when it does not
   fit (buffer zero-filled), or 0x1011 without that list. */
UPD_EXPORT int32_t UpdGetAllPCUs(struct CUpdaterContext* handle, PCU_INFO* buffer, int32_t size);

/* Empties result->name and returns 3 after the entry checks. */
UPD_EXPORT int32_t UpdCheckLastMicroPCU2(MICRO_PCU_REQUEST* request, MICRO_PCU_RESULT* result);

/* Placeholders: return 3. */
UPD_EXPORT int32_t UpdCopyPCUs2Mirror(void);
UPD_EXPORT int32_t UpdRunSetup(void);
UPD_EXPORT int32_t UpdExtractEULAFromKUP(void);
/* Fetches the update list with server rotation (3 attempts). While another
   operation runs on the handle, returns that run's last retrieval result. */
UPD_EXPORT int32_t UpdDownloadVERFile(struct CUpdaterContext* handle, UPDATER_PARAMS* params);

/* Copies the "UP_HASH" digest of the last accepted update list into buffer.
   *length: the buffer's size on entry, the text's length on return. 0x2202
   (length 0) without a digest; a null buffer gives 0x1301 with the size
   needed; a short buffer gives 2; a null handle or length gives 0x1301. */
UPD_EXPORT int32_t UpdRetrieveUpdateHash(struct CUpdaterContext* handle, char* buffer,
                                         uint64_t* length);

/* 1 when params->server names a mirror: neither automatic selection
   ("AUTOSELECT", "auto") nor a stored default server; 0 otherwise and for null. */
UPD_EXPORT int32_t UpdIsMirrorUpdateUrl(UPDATER_PARAMS* params);

/* Downloads the engine Kups of the requested groups and platforms into the
   request's work folder and appends one entry per package to result->files. */
UPD_EXPORT int32_t UpdDownloadKups(const KUP_DOWNLOAD_REQUEST* request,
                                   KUP_DOWNLOAD_RESULT* result);

/* Placeholders: return 3 without reading their arguments. */
UPD_EXPORT int32_t UpdSetupEngines(UPDATER_PARAMS* params, const char* extraFolder,
                                   const char* modulesFolder, const char* kupFolder,
                                   const char* groups);
UPD_EXPORT int32_t UpdSetupEngines2(UPDATER_PARAMS* params, const char* extraFolder,
                                    const char* modulesFolder, const char* kupFolder,
                                    const char* groups);

/* Installs the engine modules of kupFolder's packages that one of the
   comma-separated groups offers for this platform into modulesFolder, on a
   temporary handle whose work folder is kupFolder's parent. */
UPD_EXPORT int32_t UpdSetupEngines3(UPDATER_PARAMS* params, const char* extraFolder,
                                    const char* modulesFolder, const char* kupFolder,
                                    const char* groups);

/* Loads "LastUpdateAttempt" and "LastUpdate" of the settings store into the
   handle (-1 for a missing value); a store that cannot be opened, or a null
   argument, changes nothing. */
UPD_EXPORT void UpdLoadUpdateAttemptTime(struct CUpdaterContext* handle, UPDATER_PARAMS* params);
/* Stores the current time as both values and in the handle; likewise. */
UPD_EXPORT void UpdSaveUpdateAttemptTime(struct CUpdaterContext* handle, UPDATER_PARAMS* params);
/* The handle's times in seconds since 1970; -1 for a null handle. */
UPD_EXPORT int64_t UpdGetUpdateLastTime(struct CUpdaterContext* handle);
UPD_EXPORT int64_t UpdGetUpdateLastAttemptTime(struct CUpdaterContext* handle);

/* Removes the stored default servers from the settings store; returns 0. */
UPD_EXPORT int32_t UpdDeleteDefaultServers(struct CUpdaterContext* handle, UPDATER_PARAMS* params);

/* ---- Application-update exports ---- */

/* Appends the newer packages of the request's product and components to
   info->items (info->size at least 248, else 2). */
UPD_EXPORT int32_t UpdCheckForAppUpdate(APP_UPDATE_REQUEST* request, APP_UPDATE_INFO* info);

/* Performs the application update (result->size at least 536, else 2); with
   0x5008 and result->state 1 the handle stays busy (operation 6) until
   UpdResetUpdate. */
UPD_EXPORT int32_t UpdPerformAppUpdate3(APP_UPDATE_REQUEST3* request, APP_UPDATE_RESULT* result);

/* Moves the agreed components of the work folder into the mirror folder. */
UPD_EXPORT int32_t UpdCopyPcusToMirror(struct CUpdaterContext* handle, UPDATER_PARAMS* params);

/* Pointer types of the exports, for callers that bind them at run time. */
typedef struct CUpdaterContext* (*PFN_UpdInitialize2)(const char*, const char*, const char*,
                                                      const char*, int32_t);
typedef struct CUpdaterContext* (*PFN_UpdInitialize)(const char*, const char*, const char*,
                                                     const char*);
typedef struct CUpdaterContext* (*PFN_UpdInitialize3)(const char*, const char*, const char*,
                                                      const char*, const char*, int32_t);
typedef struct CUpdaterContext* (*PFN_UpdInitialize4)(const UPDATER_INIT_RECORD*);
typedef void (*PFN_UpdUninitialize)(struct CUpdaterContext*);
typedef int32_t (*PFN_UpdAbortUpdate)(struct CUpdaterContext*);
typedef int32_t (*PFN_UpdStopUpdates)(struct CUpdaterContext*);
typedef void (*PFN_UpdResetUpdate)(struct CUpdaterContext*);
typedef int32_t (*PFN_UpdPerformMirror)(struct CUpdaterContext*, UPDATER_PARAMS*);
typedef int32_t (*PFN_UpdPerformUpdate)(struct CUpdaterContext*, UPDATER_PARAMS*, uint32_t*);
typedef int32_t (*PFN_UpdPerformFullMirror)(UPDATER_PARAMS*);
typedef int32_t (*PFN_UpdSwitchUpdateGroup)(struct CUpdaterContext*, UPDATER_PARAMS*, const char*,
                                            int32_t);

typedef int32_t (*PFN_UpdDownloadVERFile)(struct CUpdaterContext*, UPDATER_PARAMS*);
typedef int32_t (*PFN_UpdRetrieveUpdateHash)(struct CUpdaterContext*, char*, uint64_t*);
typedef int32_t (*PFN_UpdIsMirrorUpdateUrl)(UPDATER_PARAMS*);
typedef int32_t (*PFN_UpdDownloadKups)(const KUP_DOWNLOAD_REQUEST*, KUP_DOWNLOAD_RESULT*);
typedef int32_t (*PFN_UpdSetupEngines2)(UPDATER_PARAMS*, const char*, const char*, const char*,
                                        const char*);
typedef void (*PFN_UpdLoadUpdateAttemptTime)(struct CUpdaterContext*, UPDATER_PARAMS*);
typedef void (*PFN_UpdSaveUpdateAttemptTime)(struct CUpdaterContext*, UPDATER_PARAMS*);
typedef int64_t (*PFN_UpdGetUpdateLastTime)(struct CUpdaterContext*);
typedef int32_t (*PFN_UpdDeleteDefaultServers)(struct CUpdaterContext*, UPDATER_PARAMS*);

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
UPD_CHECK_OFFSET(OsInfoRecord, osVersion, 0);
UPD_CHECK_OFFSET(OsInfoRecord, osBits, 8);
UPD_CHECK_OFFSET(OsInfoRecord, osEdition, 16);
UPD_CHECK_OFFSET(OsInfoRecord, osPackageSystem, 80);
UPD_CHECK_OFFSET(OsInfoRecord, osType, 144);
UPD_STATIC_ASSERT(sizeof(MirrorComponentRecord) == 4228, "MirrorComponentRecord is 4228 bytes");


UPD_STATIC_ASSERT(sizeof(ApiVector) == 32, "ApiVector is 32 bytes");
UPD_CHECK_OFFSET(ApiVector, count, 8);
UPD_CHECK_OFFSET(ApiVector, capacity, 16);
UPD_CHECK_OFFSET(ApiVector, allocator, 24);
UPD_STATIC_ASSERT(sizeof(ApiArrayView) == 16, "an array view is 16 bytes");

UPD_STATIC_ASSERT(sizeof(UPDATER_INIT_RECORD) == 88, "UPDATER_INIT_RECORD is 88 bytes");
UPD_CHECK_OFFSET(UPDATER_INIT_RECORD, modulesFolder, 8);
UPD_CHECK_OFFSET(UPDATER_INIT_RECORD, picoFolder, 32);
UPD_CHECK_OFFSET(UPDATER_INIT_RECORD, reservedValue, 64);
UPD_CHECK_OFFSET(UPDATER_INIT_RECORD, reservedText3, 72);
UPD_CHECK_OFFSET(UPDATER_INIT_RECORD, certificateCacheFolder, 80);
UPD_STATIC_ASSERT(sizeof(PICO_REQUEST) == 32, "PICO_REQUEST is 32 bytes");
UPD_CHECK_OFFSET(PICO_REQUEST, handle, 8);
UPD_CHECK_OFFSET(PICO_REQUEST, params, 16);
UPD_CHECK_OFFSET(PICO_REQUEST, picoId, 28);
UPD_STATIC_ASSERT(sizeof(PICO_UPDATE_ENTRY) == 12, "PICO_UPDATE_ENTRY is 12 bytes");
UPD_STATIC_ASSERT(sizeof(PICO_UPDATE_LIST) == 36, "PICO_UPDATE_LIST is 36 bytes");
UPD_CHECK_OFFSET(PICO_UPDATE_LIST, updates, 4);
UPD_STATIC_ASSERT(sizeof(KUP_DOWNLOAD_REQUEST) == 56, "KUP_DOWNLOAD_REQUEST is 56 bytes");
UPD_CHECK_OFFSET(KUP_DOWNLOAD_REQUEST, params, 8);
UPD_CHECK_OFFSET(KUP_DOWNLOAD_REQUEST, certificateCacheFolder, 32);
UPD_CHECK_OFFSET(KUP_DOWNLOAD_REQUEST, platforms, 40);
UPD_CHECK_OFFSET(KUP_DOWNLOAD_REQUEST, platformCount, 48);
UPD_STATIC_ASSERT(sizeof(KUP_DOWNLOAD_RESULT) == 36, "KUP_DOWNLOAD_RESULT is 36 bytes");
UPD_CHECK_OFFSET(KUP_DOWNLOAD_RESULT, files, 4);
UPD_STATIC_ASSERT(sizeof(KUP_DOWNLOAD_ENTRY) == 176, "KUP_DOWNLOAD_ENTRY is 176 bytes");
UPD_CHECK_OFFSET(KUP_DOWNLOAD_ENTRY, base, 8);
UPD_CHECK_OFFSET(KUP_DOWNLOAD_ENTRY, platform, 12);
UPD_CHECK_OFFSET(KUP_DOWNLOAD_ENTRY, type, 16);
UPD_CHECK_OFFSET(KUP_DOWNLOAD_ENTRY, version, 56);
UPD_CHECK_OFFSET(KUP_DOWNLOAD_ENTRY, path, 96);
UPD_CHECK_OFFSET(KUP_DOWNLOAD_ENTRY, fileName, 136);
UPD_STATIC_ASSERT(sizeof(PCU_INFO) == 240, "PCU_INFO is 240 bytes");
UPD_CHECK_OFFSET(PCU_INFO, section, 128);
UPD_CHECK_OFFSET(PCU_INFO, sectionPrefix, 192);
UPD_CHECK_OFFSET(PCU_INFO, platform, 224);
UPD_CHECK_OFFSET(PCU_INFO, build, 232);
UPD_STATIC_ASSERT(sizeof(PCU_LIST) == 12, "the PCU_LIST header is 12 bytes");
UPD_STATIC_ASSERT(sizeof(PCU_LIST_ENTRY) == 4232, "PCU_LIST_ENTRY is 4232 bytes");
UPD_CHECK_OFFSET(PCU_LIST_ENTRY, displayName, 4);
UPD_CHECK_OFFSET(PCU_LIST_ENTRY, file, 132);
UPD_CHECK_OFFSET(PCU_LIST_ENTRY, eulaAgreed, 4228);
UPD_STATIC_ASSERT(sizeof(MICRO_PCU_REQUEST) == 24, "MICRO_PCU_REQUEST is 24 bytes");
UPD_STATIC_ASSERT(sizeof(MICRO_PCU_RESULT) == 72, "MICRO_PCU_RESULT is 72 bytes");
UPD_CHECK_OFFSET(MICRO_PCU_RESULT, name, 12);

UPD_STATIC_ASSERT(sizeof(APP_COMPONENT) == 132, "APP_COMPONENT is 132 bytes");
UPD_CHECK_OFFSET(APP_COMPONENT, id, 8);
UPD_CHECK_OFFSET(APP_COMPONENT, format, 48);
UPD_CHECK_OFFSET(APP_COMPONENT, version, 52);
UPD_CHECK_OFFSET(APP_COMPONENT, path, 92);
UPD_STATIC_ASSERT(sizeof(APP_EULA_STATE) == 164, "APP_EULA_STATE is 164 bytes");
UPD_CHECK_OFFSET(APP_EULA_STATE, tag, 84);
UPD_CHECK_OFFSET(APP_EULA_STATE, version, 124);
UPD_STATIC_ASSERT(sizeof(APP_EULA_TARGET) == 168, "APP_EULA_TARGET is 168 bytes");
UPD_CHECK_OFFSET(APP_EULA_TARGET, targetPath, 8);
UPD_CHECK_OFFSET(APP_EULA_TARGET, language, 128);
UPD_STATIC_ASSERT(sizeof(APP_UPDATE_ITEM) == 400, "APP_UPDATE_ITEM is 400 bytes");
UPD_CHECK_OFFSET(APP_UPDATE_ITEM, id, 8);
UPD_CHECK_OFFSET(APP_UPDATE_ITEM, eulaDocumentHash, 168);
UPD_CHECK_OFFSET(APP_UPDATE_ITEM, severity, 208);
UPD_CHECK_OFFSET(APP_UPDATE_ITEM, packageSize, 224);
UPD_CHECK_OFFSET(APP_UPDATE_ITEM, changelogUrl, 232);
UPD_CHECK_OFFSET(APP_UPDATE_ITEM, eulaState, 352);
UPD_CHECK_OFFSET(APP_UPDATE_ITEM, eulaEffectiveDate, 356);
UPD_STATIC_ASSERT(sizeof(APP_UPDATE_STEP) == 12, "APP_UPDATE_STEP is 12 bytes");
UPD_STATIC_ASSERT(sizeof(SUPPORT_STATUS) == 208, "SUPPORT_STATUS is 208 bytes");
UPD_CHECK_OFFSET(SUPPORT_STATUS, eligibleForExtendedSupport, 160);
UPD_CHECK_OFFSET(SUPPORT_STATUS, policyCategoryId, 168);
UPD_CHECK_OFFSET(SUPPORT_STATUS, matchedByMinor, 176);
UPD_CHECK_OFFSET(SUPPORT_STATUS, newerRegularDate, 184);
UPD_CHECK_OFFSET(SUPPORT_STATUS, newerUrgentDate, 192);
UPD_CHECK_OFFSET(SUPPORT_STATUS, newerNeedsNewerOs, 200);
UPD_STATIC_ASSERT(sizeof(APP_UPDATE_REQUEST) == 224, "APP_UPDATE_REQUEST is 224 bytes");
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST, handle, 8);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST, params, 16);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST, components, 24);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST, agreedEulas, 56);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST, listAll, 88);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST, productId, 92);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST, eulaTag, 132);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST, eulaTargets, 172);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST, acceptedFormats, 204);
UPD_STATIC_ASSERT(sizeof(APP_UPDATE_INFO) == 248, "APP_UPDATE_INFO is 248 bytes");
UPD_CHECK_OFFSET(APP_UPDATE_INFO, items, 4);
UPD_CHECK_OFFSET(APP_UPDATE_INFO, support, 40);
UPD_STATIC_ASSERT(sizeof(APP_UPDATE_REQUEST3) == 272, "APP_UPDATE_REQUEST3 is 272 bytes");
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST3, agreedEulas, 56);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST3, requestedVersion, 88);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST3, requestedSeverity, 128);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST3, skipApplication1, 136);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST3, eulaAccepted, 137);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST3, skipApplication2, 138);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST3, productId, 140);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST3, eulaTag, 180);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST3, eulaTargets, 220);
UPD_CHECK_OFFSET(APP_UPDATE_REQUEST3, acceptedFormats, 252);
UPD_STATIC_ASSERT(sizeof(APP_UPDATE_RESULT) == 536, "APP_UPDATE_RESULT is 536 bytes");
UPD_CHECK_OFFSET(APP_UPDATE_RESULT, eulaUrl, 12);
UPD_CHECK_OFFSET(APP_UPDATE_RESULT, eulaState, 252);
UPD_CHECK_OFFSET(APP_UPDATE_RESULT, eulaEffectiveDate, 256);
UPD_CHECK_OFFSET(APP_UPDATE_RESULT, steps, 296);
UPD_CHECK_OFFSET(APP_UPDATE_RESULT, support, 328);

#undef UPD_CHECK_OFFSET

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SKERRY_UPDATER_INTERFACE_UPDATER_API_H */
