// Engine texts and naming: the platform this build runs as and the suffix of its module type names.
#include "updater/engine/support/engine_texts.h"

uint32_t GetCurrentPlatformId() { return 1; }

const char* GetModuleNameSuffix(const char* /*type*/) { return "64"; }
