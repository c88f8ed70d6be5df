// UTCTime and GeneralizedTime values as seconds since 1970-01-01 00:00:00 UTC.
#include <cstring>
#include <ctime>

#include "common/crypto/asn1/asn1.h"
#include "common/platform/os/os_process.h"

namespace {

// Where one field of the time text sits and which values it may take.
struct TimeField {
  bool present = false;
  int32_t position = -2;
  int32_t width = -2;  // -1: up to the end of the text
  int32_t minimum = 0;
  int32_t maximum = 0;
};

enum FieldIndex { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kZone, kFieldCount };

// The working record of one time conversion.
class TimeLayout {
 public:
  TimeLayout(const char* pattern, const char* value, size_t valueLength)
      : pattern_(pattern), value_(value), valueLength_(valueLength) {
    const int32_t bounds[kFieldCount][2] = {{1970, 9999}, {1, 12}, {1, 31}, {0, 23},
                                            {0, 59},      {0, 59}, {0, 999}, {0, 0}};
    for (int i = 0; i < kFieldCount; ++i) {
      fields_[i].minimum = bounds[i][0];
      fields_[i].maximum = bounds[i][1];
    }
  }

  // Places the fields from the pattern's letter runs. False when one letter
  // forms two separate runs or is not a field letter.
  bool ParsePattern() {
    const size_t n = std::strlen(pattern_);
    size_t i = 0;
    while (i < n) {
      const char letter = pattern_[i];
      size_t j = i;
      while (j < n && pattern_[j] == letter) ++j;
      int index = FieldOf(letter);
      if (index < 0 || fields_[index].present) return false;
      TimeField& f = fields_[index];
      f.present = true;
      f.position = static_cast<int32_t>(i);
      f.width = j == n ? -1 : static_cast<int32_t>(j - i);
      i = j;
    }
    if (fields_[kSecond].present) {
      TimeField& fraction = fields_[kFraction];
      fraction.present = true;
      fraction.position = fields_[kSecond].position + fields_[kSecond].width;
      fraction.width = 0;
    }
    return fields_[kYear].present && fields_[kZone].present;
  }

  // Reads every field into `tm` and the zone offset. False for any value that
  // is not in the accepted forms.
  bool ReadValue(struct tm* tm, int64_t* zoneOffset) {
    const TimeField& year = fields_[kYear];
    int32_t y = 0;
    if ((year.width != 2 && year.width != 4) || !Digits(year.position, year.width, &y)) return false;
    if (year.width == 2) y += y < 51 ? 2000 : 1900;
    if (y < year.minimum || y > year.maximum) return false;
    int32_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!ReadField(kMonth, &month) || !ReadField(kDay, &day) || !ReadField(kHour, &hour) ||
        !ReadField(kMinute, &minute) || !ReadField(kSecond, &second)) {
      return false;
    }
    int32_t zoneAt = fields_[kZone].position;
    if (fields_[kFraction].present) {
      const int32_t at = fields_[kFraction].position;
      const char sep = CharAt(at);
      if (sep == '.' || sep == ',') {
        int32_t count = 0;
        int64_t fraction = 0;
        while (count < 10 && IsDigit(CharAt(at + 1 + count))) {
          fraction = fraction * 10 + (CharAt(at + 1 + count) - '0');
          ++count;
        }
        if (fraction > fields_[kFraction].maximum) return false;
        zoneAt += 1 + count;
      }
    }
    const char zone = CharAt(zoneAt);
    int64_t offset = 0;
    if (zone == 'Z') {
      offset = 0;
    } else if (zone == '+' || zone == '-') {
      int32_t hh = 0, mm = 0;
      if (!Digits(zoneAt + 1, 2, &hh) || hh > 24) return false;
      if (IsDigit(CharAt(zoneAt + 3)) && IsDigit(CharAt(zoneAt + 4))) {
        Digits(zoneAt + 3, 2, &mm);
        if (mm > 59) return false;
      }
      offset = hh * 3600 + mm * 60;
      // East of UTC the local clock runs ahead: subtract to reach UTC.
      if (zone == '-') offset = -offset;
    } else {
      return false;
    }
    std::memset(tm, 0, sizeof *tm);
    tm->tm_year = y - 1900;
    tm->tm_mon = month - 1;
    tm->tm_mday = day;
    tm->tm_hour = hour;
    tm->tm_min = minute;
    tm->tm_sec = second;
    *zoneOffset = offset;
    return true;
  }

 private:
  static int FieldOf(char letter) {
    switch (letter) {
      case 'y': return kYear;
      case 'M': return kMonth;
      case 'd': return kDay;
      case 'H': return kHour;
      case 'm': return kMinute;
      case 's': return kSecond;
      case 'Z': return kZone;
      default: return -1;
    }
  }

  static bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

  // The character at `at`, or 0 outside the text.
  char CharAt(int32_t at) const {
    if (at < 0 || static_cast<size_t>(at) >= valueLength_) return '\0';
    return value_[at];
  }

  // Exactly `width` decimal digits at `at`.
  bool Digits(int32_t at, int32_t width, int32_t* out) const {
    if (width <= 0) return false;
    int32_t v = 0;
    for (int32_t i = 0; i < width; ++i) {
      const char ch = CharAt(at + i);
      if (!IsDigit(ch)) return false;
      v = v * 10 + (ch - '0');
    }
    *out = v;
    return true;
  }

  // A two-digit (or pattern-wide) field within its bounds; 0 when absent.
  bool ReadField(int index, int32_t* out) const {
    const TimeField& f = fields_[index];
    if (!f.present) {
      *out = 0;
      return true;
    }
    int32_t v = 0;
    if (!Digits(f.position, f.width, &v) || v < f.minimum || v > f.maximum) return false;
    *out = v;
    return true;
  }

  const char* pattern_;
  const char* value_;
  size_t valueLength_;
  TimeField fields_[kFieldCount];
};

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month0) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month0 == 1 && IsLeapYear(year) ? 29 : kDays[month0];
}

}  // namespace

int ASN1::GetTime(int64_t* seconds) const noexcept {
  if (seconds == nullptr) return 0;
  const ByteArray& contents = GetContents();
  const int64_t n = contents.GetLength();
  const char* pattern = nullptr;
  switch (n) {
    case 11: pattern = "yyMMddHHmmZ"; break;
    case 13:
    case 17: pattern = "yyMMddHHmmssZ"; break;
    case 15: pattern = "yyyyMMddHHmmssZ"; break;
    default: return 0;
  }
  char text[18];
  if (contents.CopyToString(text, sizeof text) != n) return 0;
  // The text may hold a NUL of its own; it then ends there.
  TimeLayout layout(pattern, text, std::strlen(text));
  struct tm tm;
  int64_t offset = 0;
  if (!layout.ParsePattern() || !layout.ReadValue(&tm, &offset)) return 0;
  const int year = tm.tm_year + 1900;
  if (tm.tm_mday > DaysInMonth(year, tm.tm_mon) || year > 3000) return 0;
  int64_t utc = 0;
  if (OsTimeFromUtc(&tm, &utc) != 0) return 0;
  *seconds = utc - offset;
  return 1;
}
