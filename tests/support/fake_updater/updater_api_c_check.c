/* Compiles the updater interface header as C, so its layout checks hold for C callers too. */
#include "updater/interface/updater_api.h"

/* One use of the header's types keeps the unit from being empty. */
size_t FakeUpdaterParamsSize(void) { return sizeof(UPDATER_PARAMS) + sizeof(UPDATER_MIRROR_PARAMS); }
