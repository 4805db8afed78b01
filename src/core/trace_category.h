// The two vocabularies every trace call speaks: the category a line belongs to and the level
// it is written at, with the names a line prints for them.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// One bit per category; the name of each is what a trace line prints and the name of its
// registry value.
enum class TraceCategory : uint32_t {
  None = 0,
  Generic = 0x00000001,
  Store = 0x00000002,
  Transport = 0x00000004,
  Network = 0x00000008,
  Auth = 0x00000010,
  Xml = 0x00000020,
  Install = 0x00000040,
  Sync = 0x00000080,
  Calendar = 0x00000100,
  Parser = 0x00000200,
  TaskSystem = 0x00000400,
  FreeBusy = 0x00000800,
  NoAssert = 0x00001000,
  AddressBook = 0x00002000,
  Contact = 0x00004000,
  UI = 0x00008000,
  Migration = 0x00010000,
  Continuity = 0x00020000,
  TwoWayCalendar = 0x00040000,
  Email = 0x00080000,
  Shutdown = 0x00100000,
  UsageStats = 0x00200000,
  Task = 0x00400000,
  Sql = 0x00800000,
  Json = 0x01000000,
  Groups = 0x02000000,
  Unknown26 = 0x04000000,
  Unknown27 = 0x08000000,
  Unknown28 = 0x10000000,
  PasswordSync = 0x20000000,
  QuarryDbg = 0x40000000,
  QueryInterface = 0x80000000,
};

enum TraceLevel : uint32_t {
  LEVEL_ALWAYS = 0x00,
  LEVEL_FATAL = 0x01,
  LEVEL_ERROR = 0x02,
  LEVEL_WARNING = 0x04,
  LEVEL_INFO = 0x08,
  LEVEL_VERBOSE = 0x10,
  LEVEL_MORE_VERBOSE = 0x20,
  LEVEL_P = 0x40,
  LEVEL_SEC = 0x80,
};

// Category names indexed by bit number ("Generic" ... "QueryInterface").
extern const WCHAR* const kTraceCategoryNames[32];
// Level letters: "A" for level 0, then one per level bit ("F", "E", ... "SEC").
extern const WCHAR* const kTraceLevelLetters[9];

// Number of the lowest set bit of a category (de Bruijn multiply; 0 for 0).
inline uint32_t TraceCategoryBitNumber(uint32_t category) {
  static constexpr uint8_t kPositions[32] = {0,  1,  28, 2,  29, 14, 24, 3,  30, 22, 20,
                                             15, 25, 17, 4,  8,  31, 27, 13, 23, 21, 19,
                                             16, 7,  26, 12, 18, 6,  11, 5,  10, 9};
  return kPositions[((category & (0u - category)) * 0x077CB531u) >> 27];
}

// The printed name of a category: "Invalid" for 0 or several bits.
const WCHAR* TraceCategoryName(TraceCategory category);
// The printed letter of a level: "?" above 0x80 or with several bits.
const WCHAR* TraceLevelLetter(TraceLevel level);
