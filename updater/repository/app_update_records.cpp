// The application-update result records: update items and the recording of step results.
#include "updater/repository/app_update_records.h"

#include <cstddef>
#include <cstring>

#include "updater/engine/support/api_strings.h"

namespace {

// The strings of an update item, by offset: the record is 4-byte packed, so
// they are reached through aligned copies.
constexpr size_t kItemStrings[] = {
    offsetof(APP_UPDATE_ITEM, id),           offsetof(APP_UPDATE_ITEM, version),
    offsetof(APP_UPDATE_ITEM, eulaUrl),      offsetof(APP_UPDATE_ITEM, eulaHash),
    offsetof(APP_UPDATE_ITEM, eulaDocumentHash), offsetof(APP_UPDATE_ITEM, changelogUrl),
    offsetof(APP_UPDATE_ITEM, eulaTag),      offsetof(APP_UPDATE_ITEM, eulaVersion),
    offsetof(APP_UPDATE_ITEM, eulaEffectiveDate),
};

char* At(APP_UPDATE_ITEM* item, size_t offset) { return reinterpret_cast<char*>(item) + offset; }

ApiString Load(const char* at) {
  ApiString s;
  std::memcpy(&s, at, sizeof(s));
  return s;
}

void Store(char* at, const ApiString& s) { std::memcpy(at, &s, sizeof(s)); }

ApiString Empty(ApiAllocator* allocator) {
  ApiString s;
  ApiStringInitEmpty(&s, allocator);
  return s;
}

int AppendText(APP_UPDATE_ITEM* item, size_t offset, const std::string& text) {
  return ApiStringAppendAt(At(item, offset), text.data(), text.size());
}

}  // namespace

void InitUpdateItem(APP_UPDATE_ITEM* item) {
  std::memset(static_cast<void*>(item), 0, sizeof(*item));
  item->size = sizeof(APP_UPDATE_ITEM);
  for (size_t offset : kItemStrings) Store(At(item, offset), Empty(ApiDefaultAllocator()));
}

void MoveUpdateItem(APP_UPDATE_ITEM* target, APP_UPDATE_ITEM* source) {
  // Numbers and padding first; every string is then set on its own.
  std::memcpy(static_cast<void*>(target), source, sizeof(*target));
  for (size_t offset : kItemStrings) {
    ApiString from = Load(At(source, offset));
    ApiString to;
    ApiStringMove(&to, &from);
    Store(At(target, offset), to);
    Store(At(source, offset), from);
  }
}

void DestroyUpdateItem(APP_UPDATE_ITEM* item) {
  for (size_t offset : kItemStrings) {
    ApiString s = Load(At(item, offset));
    ApiStringRelease(&s);
    Store(At(item, offset), s);
  }
}

int PushUpdateItem(void* vectorAt, APP_UPDATE_ITEM* item) {
  return WithAlignedCopy<ApiVector>(vectorAt, [&](ApiVector* v) {
    // Entries already stored move across whole: each string keeps its own
    // table and text, so a caller's entries of another table lose nothing,
    // and the old block is then freed without freeing their texts.
    return ApiVectorPushWith<APP_UPDATE_ITEM>(
        v, [&](APP_UPDATE_ITEM* slot) { MoveUpdateItem(slot, item); },
        [](APP_UPDATE_ITEM* dst, APP_UPDATE_ITEM* src) {
          std::memcpy(static_cast<void*>(dst), src, sizeof(*dst));
        },
        [](APP_UPDATE_ITEM*) {});
  });
}

void RecordStepResult(void* stepsAt, uint32_t kinds, uint32_t result) {
  for (uint32_t kind : {APP_STEP_INSTALLER, APP_STEP_UPDATE_PACKAGE, APP_STEP_COMPONENTS,
                        APP_STEP_EULA_DOCUMENTS}) {
    if ((kinds & kind) == 0) continue;
    const APP_UPDATE_STEP step = {sizeof(APP_UPDATE_STEP), result, kind};
    (void)ApiVectorPushCopyAt<APP_UPDATE_STEP>(stepsAt, step);
  }
}

bool FillUpdateItemEula(APP_UPDATE_ITEM* item, const AppEulaFields& eula) {
  if (!AppendText(item, offsetof(APP_UPDATE_ITEM, eulaTag), eula.tag) ||
      !AppendText(item, offsetof(APP_UPDATE_ITEM, eulaVersion), eula.version) ||
      !AppendText(item, offsetof(APP_UPDATE_ITEM, eulaHash), eula.eulaHash) ||
      !AppendText(item, offsetof(APP_UPDATE_ITEM, eulaDocumentHash), eula.documentHash) ||
      !AppendText(item, offsetof(APP_UPDATE_ITEM, eulaUrl), eula.documentUrl) ||
      !AppendText(item, offsetof(APP_UPDATE_ITEM, eulaEffectiveDate), eula.effectiveDate)) {
    return false;
  }
  item->eulaState = eula.state;
  return true;
}
