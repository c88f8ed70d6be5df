// Engine texts and naming: the platform this build runs as and the suffix of its module type names.
#pragma once

#include <cstdint>

// The platform number of this build in both platform tables: 1 ("x64" of the
// engine table, "winnt64" of the component table).
uint32_t GetCurrentPlatformId();

// The suffix appended to installed module type names: "64" for every type.
const char* GetModuleNameSuffix(const char* type);
