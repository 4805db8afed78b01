// The names of the trace categories and levels. Plain lookups: nothing here can fail.
#include "core/trace_category.h"

const WCHAR* const kTraceCategoryNames[32] = {
    u"Generic",      u"Store",          u"Transport", u"Network",    u"Auth",       u"Xml",
    u"Install",      u"Sync",           u"Calendar",  u"Parser",     u"TaskSystem", u"FreeBusy",
    u"NoAssert",     u"AddressBook",    u"Contact",   u"UI",         u"Migration",  u"Continuity",
    u"2WayCalendar", u"Email",          u"Shutdown",  u"UsageStats", u"Task",       u"Sql",
    u"Json",         u"Groups",         u"Unknown",   u"Unknown",    u"Unknown",    u"PasswordSync",
    u"QuarryDbg",    u"QueryInterface",
};

const WCHAR* const kTraceLevelLetters[9] = {u"A", u"F",  u"E", u"W",  u"I",
                                            u"V", u"MV", u"P", u"SEC"};

const WCHAR* TraceCategoryName(TraceCategory category) {
  uint32_t bits = static_cast<uint32_t>(category);
  if (bits == 0 || (bits & (bits - 1)) != 0) return u"Invalid";
  return kTraceCategoryNames[TraceCategoryBitNumber(bits)];
}

const WCHAR* TraceLevelLetter(TraceLevel level) {
  uint32_t bits = static_cast<uint32_t>(level);
  if (bits == 0) return kTraceLevelLetters[0];
  if (bits > 0x80 || (bits & (bits - 1)) != 0) return u"?";
  return kTraceLevelLetters[TraceCategoryBitNumber(bits) + 1];
}
