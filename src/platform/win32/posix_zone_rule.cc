// POSIX TZ rules, read into their parts and handed to ICU as a zone with one yearly rule.
#include "win32/posix_zone_rule.h"

#include <unicode/simpletz.h>

namespace tovrel::platform::zones {

namespace {

// Only ASCII digits count, so the parse does not depend on the locale.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Reads a run of digits of at most `max_digits` into `value`.
bool ReadNumber(std::string_view& text, size_t max_digits, int* value) {
  // The text is consumed only on success. A run longer than `max_digits` is cut there, so "123"
  // with a limit of 2 yields 12 and leaves "3" for the caller, who then rejects the extra digit.
  size_t length = 0;
  int number = 0;
  while (length < text.size() && length < max_digits && IsDigit(text[length])) {
    number = number * 10 + (text[length] - '0');
    ++length;
  }
  if (length == 0) return false;
  text.remove_prefix(length);
  *value = number;
  return true;
}

// Two forms of name. The quoted form, like "<+03>", allows letters, digits and signs. The bare
// form is a run of letters only. Either needs at least three characters. On failure `text` is left
// as it was.
bool ReadName(std::string_view& text, std::string* name) {
  size_t length = 0;
  if (!text.empty() && text.front() == '<') {
    size_t close = text.find('>');
    if (close == std::string_view::npos) return false;
    std::string_view inside = text.substr(1, close - 1);
    for (char c : inside) {
      if (!IsLetter(c) && !IsDigit(c) && c != '+' && c != '-') return false;
    }
    // "<>" gives close 1 and an empty `inside`, which fails here.
    if (inside.size() < 3) return false;
    name->assign(inside);
    text.remove_prefix(close + 1);
    return true;
  }
  while (length < text.size() && IsLetter(text[length])) ++length;
  if (length < 3) return false;
  name->assign(text.substr(0, length));
  text.remove_prefix(length);
  return true;
}

// "[+-]hh[:mm[:ss]]" in seconds, hours up to `max_hours`.
bool ReadTime(std::string_view& text, int max_hours, int* seconds) {
  // The result keeps the sign of the text. "-5:30" gives -1 × (5×3600 + 30×60) = -19800. A sign is
  // consumed even when the number after it fails.
  int sign = 1;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  int hours = 0;
  int minutes = 0;
  int secs = 0;
  // Up to three digits are read, but `max_hours` caps the value. Every caller in this file passes
  // 24.
  if (!ReadNumber(text, 3, &hours) || hours > max_hours) return false;
  if (!text.empty() && text.front() == ':') {
    text.remove_prefix(1);
    if (!ReadNumber(text, 2, &minutes) || minutes > 59) return false;
    if (!text.empty() && text.front() == ':') {
      text.remove_prefix(1);
      if (!ReadNumber(text, 2, &secs) || secs > 59) return false;
    }
  }
  *seconds = sign * (hours * 3600 + minutes * 60 + secs);
  return true;
}

// "Mm.w.d[/time]"; the time within one day, as ICU takes it.
bool ReadChange(std::string_view& text, PosixChange* change) {
  if (text.empty() || text.front() != 'M') return false;
  text.remove_prefix(1);
  if (!ReadNumber(text, 2, &change->month) || change->month < 1 || change->month > 12) {
    return false;
  }
  if (text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  if (!ReadNumber(text, 1, &change->week) || change->week < 1 || change->week > 5) return false;
  if (text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  // 0 is Sunday, through 6.
  if (!ReadNumber(text, 1, &change->day_of_week) || change->day_of_week > 6) return false;
  // Without "/time" the change happens at 02:00 local time.
  change->seconds = 2 * 3600;
  if (!text.empty() && text.front() == '/') {
    text.remove_prefix(1);
    // Only times from 00:00 to 24:00 pass, the range ICU takes for a time within the day.
    if (!ReadTime(text, 24, &change->seconds) || change->seconds < 0 ||
        change->seconds > 24 * 3600) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParsePosixZoneRule(std::string_view text, PosixZoneRule* rule) {
  PosixZoneRule parsed;
  // POSIX counts offsets west of Greenwich as positive, so "EST5" gives 18000.
  if (!ReadName(text, &parsed.standard_name) ||
      !ReadTime(text, 24, &parsed.standard_west_seconds)) {
    return false;
  }
  if (text.empty()) {
    *rule = parsed;
    return true;
  }
  if (!ReadName(text, &parsed.daylight_name)) return false;
  // An omitted daylight offset means one hour east of standard: EST5EDT gives 14400.
  parsed.daylight_west_seconds = parsed.standard_west_seconds - 3600;
  // The daylight offset is optional. A comma right after the name means the change rules follow.
  if (!text.empty() && text.front() != ',' && !ReadTime(text, 24, &parsed.daylight_west_seconds)) {
    return false;
  }
  // Daylight time must be east of standard, so the savings computed below stay positive.
  if (parsed.daylight_west_seconds >= parsed.standard_west_seconds) return false;
  if (text.empty()) {
    // No rules given: daylight runs from the second Sunday of March to the first Sunday of
    // November, both at 02:00.
    parsed.daylight_start = PosixChange{3, 2, 0, 2 * 3600};
    parsed.daylight_end = PosixChange{11, 1, 0, 2 * 3600};
  } else {
    if (text.front() != ',') return false;
    text.remove_prefix(1);
    if (!ReadChange(text, &parsed.daylight_start)) return false;
    if (text.empty() || text.front() != ',') return false;
    text.remove_prefix(1);
    // Anything left after the end rule rejects the whole text.
    if (!ReadChange(text, &parsed.daylight_end) || !text.empty()) return false;
  }
  *rule = parsed;
  return true;
}

std::unique_ptr<icu::BasicTimeZone> ZoneFromPosixRule(const PosixZoneRule& rule,
                                                      const std::string& id) {
  // ICU wants east-positive milliseconds: "EST5" becomes -18000000.
  const int32_t raw_offset = -rule.standard_west_seconds * 1000;
  icu::UnicodeString name = icu::UnicodeString::fromUTF8(id);
  // Without a daylight name the zone has a fixed offset.
  if (rule.daylight_name.empty()) return std::make_unique<icu::SimpleTimeZone>(raw_offset, name);
  // ICU counts the week -1 for the last, the days from 1 (Sunday) and the months from 0.
  auto week = [](const PosixChange& change) {
    return static_cast<int8_t>(change.week == 5 ? -1 : change.week);
  };
  const PosixChange& start = rule.daylight_start;
  const PosixChange& end = rule.daylight_end;
  UErrorCode status = U_ZERO_ERROR;
  // M3.2.0 passes month 2, week 2, day 1. The savings are standard minus daylight west, 3600000
  // for EST5EDT.
  auto zone = std::make_unique<icu::SimpleTimeZone>(
      raw_offset, name, static_cast<int8_t>(start.month - 1), week(start),
      static_cast<int8_t>(start.day_of_week + 1), start.seconds * 1000,
      icu::SimpleTimeZone::WALL_TIME, static_cast<int8_t>(end.month - 1), week(end),
      static_cast<int8_t>(end.day_of_week + 1), end.seconds * 1000, icu::SimpleTimeZone::WALL_TIME,
      (rule.standard_west_seconds - rule.daylight_west_seconds) * 1000, status);
  // ICU rejects a rule it cannot represent; the caller then gets null.
  if (U_FAILURE(status)) return nullptr;
  return zone;
}

}  // namespace tovrel::platform::zones
