// Dates in the platform's SYSTEMTIME form, as time-zone rules give them.
#pragma once

#include "platform/types.h"

namespace test_support {

// `day` is the day of the month for a calendar date, or the week (1 to 5) for a recurring one.
inline SYSTEMTIME Date(int year, int month, int day_of_week, int day, int hour, int minute = 0) {
  SYSTEMTIME date{};
  date.wYear = static_cast<WORD>(year);
  date.wMonth = static_cast<WORD>(month);
  date.wDayOfWeek = static_cast<WORD>(day_of_week);
  date.wDay = static_cast<WORD>(day);
  date.wHour = static_cast<WORD>(hour);
  date.wMinute = static_cast<WORD>(minute);
  return date;
}

}  // namespace test_support
