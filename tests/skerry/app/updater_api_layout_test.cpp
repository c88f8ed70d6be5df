// The updater interface records: sizes and offsets both programs depend on.
#include "updater/interface/updater_api.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// Pinned here as well as in the header, so that an edit of the header's own
// checks cannot move a field unnoticed.
static_assert(sizeof(UPDATER_PARAMS) == 14080);
// Both records are pinned by total size as well, so a field added at the end, which no offset
// check below would catch, still breaks the build.
static_assert(sizeof(UPDATER_MIRROR_PARAMS) == 24904);
static_assert(offsetof(UPDATER_PARAMS, size) == 0);
// Each offset is the byte where a field starts, so the gaps follow from them: server at 76 and
// failSafeServer at 332 leave 256 bytes for server.
static_assert(offsetof(UPDATER_PARAMS, server) == 76);
static_assert(offsetof(UPDATER_PARAMS, failSafeServer) == 332);
static_assert(offsetof(UPDATER_PARAMS, userName) == 588);
static_assert(offsetof(UPDATER_PARAMS, password) == 652);
static_assert(offsetof(UPDATER_PARAMS, useProxy) == 716);
static_assert(offsetof(UPDATER_PARAMS, proxyHost) == 720);
static_assert(offsetof(UPDATER_PARAMS, proxyPort) == 976);
static_assert(offsetof(UPDATER_PARAMS, proxyUserName) == 980);
static_assert(offsetof(UPDATER_PARAMS, proxyPassword) == 1044);
static_assert(offsetof(UPDATER_PARAMS, confirmDownloadSize) == 1248);
static_assert(offsetof(UPDATER_PARAMS, mirror) == 1256);
static_assert(offsetof(UPDATER_PARAMS, callback) == 1264);
static_assert(offsetof(UPDATER_PARAMS, userData) == 1272);
static_assert(offsetof(UPDATER_PARAMS, settingsPath) == 1288);
static_assert(offsetof(UPDATER_PARAMS, languageId) == 9480);
static_assert(offsetof(UPDATER_PARAMS, channel) == 9484);
static_assert(offsetof(UPDATER_MIRROR_PARAMS, enabled) == 0);
static_assert(offsetof(UPDATER_MIRROR_PARAMS, callback) == 8);
static_assert(offsetof(UPDATER_MIRROR_PARAMS, userData) == 16);
// mirrorFolder at 24 and options at 4120 leave 4096 bytes for the folder. This is the same span
// ProgressTextRecord gives its text, from 24 to 4120.
static_assert(offsetof(UPDATER_MIRROR_PARAMS, mirrorFolder) == 24);
static_assert(offsetof(UPDATER_MIRROR_PARAMS, options) == 4120);
static_assert(offsetof(UPDATER_MIRROR_PARAMS, networkUserName) == 4124);
static_assert(offsetof(UPDATER_MIRROR_PARAMS, networkPassword) == 4188);
static_assert(offsetof(UPDATER_MIRROR_PARAMS, reservedValue) == 4400);
static_assert(offsetof(UPDATER_MIRROR_PARAMS, mirrorServer) == 4404);
static_assert(offsetof(UPDATER_MIRROR_PARAMS, levelUpdatesOnly) == 24892);
static_assert(offsetof(UPDATER_MIRROR_PARAMS, fileFormat) == 24896);
static_assert(sizeof(UserAgentRecord) == 528);
static_assert(offsetof(ProgressTextRecord, text) == 24);
static_assert(offsetof(ProgressTextRecord, kind) == 4120);
static_assert(offsetof(ProgressRecord, kind) == 16);

TEST(UpdaterApiLayout, FieldsLandAtTheirByteOffsets) {
  // Written through the struct, read back as raw bytes at the agreed offsets.
  UPDATER_PARAMS params{};
  // 1033 does not fit in one byte, so the check below covers the field's second byte as well as
  // its first.
  params.languageId = 1033;
  params.channel = 2;
  params.server[0] = 'A';
  const auto* bytes = reinterpret_cast<const unsigned char*>(&params);
  // The low byte is read first: 1033 is 0x0409, so byte 9480 must hold 0x09 and byte 9481 must
  // hold 0x04, as a little-endian build stores it.
  EXPECT_EQ(bytes[9480] | bytes[9481] << 8, 1033);
  EXPECT_EQ(bytes[9484], 2);
  EXPECT_EQ(bytes[76], 'A');

  UPDATER_MIRROR_PARAMS mirror{};
  // Small values are checked by their first byte only, which is enough to show that each field
  // starts at its pinned offset.
  mirror.fileFormat = 3;
  mirror.reservedValue = 8;
  const auto* m = reinterpret_cast<const unsigned char*>(&mirror);
  EXPECT_EQ(m[24896], 3);
  EXPECT_EQ(m[4400], 8);
}

}  // namespace
