// Package format codes and result codes of the repository client's application selection.
#pragma once

#include <cstdint>

// Format of an update package (carries an update rule with a level).
inline constexpr int32_t kUpdatePackageFormat = 9;
// Format of a licence collection (its folder holds the licence manifest).
inline constexpr int32_t kLicenceCollectionFormat = 322;
// Manifest document formats of licence texts shown to the user, and the
// manifest type of a licence document.
inline constexpr int32_t kEulaTextFormatA = 136;
inline constexpr int32_t kEulaTextFormatB = 129;
inline constexpr int32_t kEulaDocumentType = 15;

// Nothing was found, or the repository has no such document or is unavailable.
inline constexpr int kRepoNothingFound = 0x500C;
