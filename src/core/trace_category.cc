// The names of the trace categories and levels. Plain lookups: nothing here can fail.
#include "core/trace_category.h"

// Indexed by TraceCategoryBitNumber of a category with exactly one bit set; three of the 32
// positions are named "Unknown".
const WCHAR* const kTraceCategoryNames[32] = {
    WIDE("Generic"),   WIDE("Store"),        WIDE("Transport"),    WIDE("Network"),
    WIDE("Auth"),      WIDE("Xml"),          WIDE("Install"),      WIDE("Sync"),
    WIDE("Calendar"),  WIDE("Parser"),       WIDE("TaskSystem"),   WIDE("FreeBusy"),
    WIDE("NoAssert"),  WIDE("AddressBook"),  WIDE("Contact"),      WIDE("UI"),
    WIDE("Migration"), WIDE("Continuity"),   WIDE("2WayCalendar"), WIDE("Email"),
    WIDE("Shutdown"),  WIDE("UsageStats"),   WIDE("Task"),         WIDE("Sql"),
    WIDE("Json"),      WIDE("Groups"),       WIDE("Unknown"),      WIDE("Unknown"),
    WIDE("Unknown"),   WIDE("PasswordSync"), WIDE("QuarryDbg"),    WIDE("QueryInterface"),
};

const WCHAR* const kTraceLevelLetters[9] = {WIDE("A"), WIDE("F"),  WIDE("E"), WIDE("W"),  WIDE("I"),
                                            WIDE("V"), WIDE("MV"), WIDE("P"), WIDE("SEC")};

const WCHAR* TraceCategoryName(TraceCategory category) {
  uint32_t bits = static_cast<uint32_t>(category);
  // Zero, and any value with more than one bit set, names no single category: 0x6 gives 6 & 5 = 4,
  // not zero, so the result is "Invalid".
  if (bits == 0 || (bits & (bits - 1)) != 0) return WIDE("Invalid");
  return kTraceCategoryNames[TraceCategoryBitNumber(bits)];
}

const WCHAR* TraceLevelLetter(TraceLevel level) {
  uint32_t bits = static_cast<uint32_t>(level);
  // Level 0 takes the first letter, so single-bit levels are looked up one place further on.
  // Values above 0x80, or with several bits set, give "?".
  if (bits == 0) return kTraceLevelLetters[0];
  if (bits > 0x80 || (bits & (bits - 1)) != 0) return WIDE("?");
  return kTraceLevelLetters[TraceCategoryBitNumber(bits) + 1];
}
