// Function result tracing and the trace log.
//
// Every function of the component that can fail opens a FunctionTracer as its first
// statement and leaves through one exit label. The tracer remembers how far the function
// got and with which result, reports failures on the debugger output, and writes the
// function's entry and outcome into the trace log when its category and level are enabled.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "utilities/core/lazy_critical_section.h"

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

class LogFile;

// The process-wide trace log. One instance is installed in g_tracer at a time; every
// trace call of the component goes through it.
//
// Reclamation. Trace calls read g_tracer without a lock, so an instance that Create
// replaces or Destroy removes may still be in use by other threads. Each thread announces
// the instance it is about to read in a slot of its own (a hazard pointer) and checks that
// the instance is still installed before touching it; Create and Destroy swap g_tracer, wait
// until no slot names the old instance and only then free it. The wait is bounded by one
// line write. Nothing on the tracing side takes a lock except the choice of the log file.
class Tracer {
 public:
  // Builds a Tracer from the registry and installs it in place of the installed one, which
  // is then freed once no thread uses it. Returns S_OK; E_OUTOFMEMORY, or the registry's
  // handle- or memory-exhaustion error while reading the settings, leaving the installed
  // one in place.
  [[nodiscard]] static HRESULT Create();
  // Removes the installed Tracer and frees it; later lines are dropped until the next
  // Create. Does nothing when none is installed.
  static void Destroy();

  // One line with the line header, on `tracer` if it is still the installed one. Swallows
  // its own errors.
  static void Trace(Tracer* tracer, const char* function, uint16_t line, TraceLevel level,
                    TraceCategory category, bool allow_break, const WCHAR* format, ...);
  // One line without header.
  static void TracePlain(Tracer* tracer, TraceLevel level, TraceCategory category,
                         const WCHAR* format, ...);
  // The raw bytes of a stream, from its start, on the installed Tracer.
  static void TraceStream(TraceLevel level, TraceCategory category, IStream* stream);

  // The filter rule against the installed Tracer; false when none is installed. This is
  // the test every caller makes before it formats anything. With no Tracer installed it is
  // one atomic load and a compare.
  static bool IsTraced(TraceCategory category, TraceLevel level);

  // Tests replace the clock the log reads its local time from (line headers, file dates
  // and names, retention); null returns to the system clock and looks the UTC offset up
  // afresh (it is otherwise remembered for the rest of the minute).
  using LocalTimeSource = void (*)(SYSTEMTIME* now);
  static void SetLocalTimeSourceForTesting(LocalTimeSource source);

  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

 private:
  Tracer() = default;
  ~Tracer() = default;

  // The filter rule on this instance: enabled, category in the category mask, and level 0
  // or in the level mask of the category.
  bool Passes(TraceCategory category, TraceLevel level) const {
    uint32_t bits = static_cast<uint32_t>(category);
    if (!enabled_ || (bits & category_mask_) == 0) return false;
    return level == LEVEL_ALWAYS || (level & level_masks_[TraceCategoryBitNumber(bits)]) != 0;
  }
  // IsTraced for an instance that was installed when the caller looked.
  static bool IsTracedOn(Tracer* tracer, TraceCategory category, TraceLevel level);

  [[nodiscard]] HRESULT ReadSettings();
  void ReadModuleName();
  // Clears the instance, releases its file and lock and frees its heap block.
  static void DestroyInstance(Tracer* tracer);
  // Swaps `replacement` into g_tracer, waits until no thread uses the old instance and
  // destroys it. Called with the installation lock held.
  static void Install(Tracer* replacement);
  static void FreeContextSlot();

  // The file a line written at local time `now` goes to, with a reference for the caller,
  // opening a new one when the date has changed or the current one has grown past the
  // maximum size. Returns S_OK; otherwise the error of opening the new file, with *file
  // null.
  [[nodiscard]] HRESULT GetCurrentFile(const SYSTEMTIME& now, LogFile** file);
  // Makes a new file current, dated `now`. Returns S_OK or the error of OpenNewLogFile,
  // leaving the current file as it was.
  [[nodiscard]] HRESULT OpenNewFile(const SYSTEMTIME& now);
  // Converts a finished line to UTF-8 and writes it to the file of `now`.
  void WriteLineW(const WCHAR* line, size_t length, const SYSTEMTIME& now);

  // Read by every trace call; a cache line away from the lock below, whose every use writes.
  bool enabled_ = false;
  uint32_t level_masks_[32] = {};
  uint32_t category_mask_ = 0;
  uint32_t days_to_keep_ = 0;
  WCHAR module_name_[260] = {};
  uint32_t file_date_ = 0;
  uint32_t max_file_size_ = 0x2000000;
  HKEY settings_root_ = nullptr;
  char padding_[64] = {};
  LazyCriticalSection lock_;
  LogFile* current_file_ = nullptr;

  friend class TracerTestAccess;
};

// The installed Tracer, or null.
extern std::atomic<Tracer*> g_tracer;

inline bool Tracer::IsTraced(TraceCategory category, TraceLevel level) {
  Tracer* tracer = g_tracer.load(std::memory_order_acquire);
  return tracer != nullptr && IsTracedOn(tracer, category, level);
}

// Boolean switches registered at start-up in one process-wide list.
struct TraceFlag {
  const WCHAR* source_file;
  const WCHAR* name;
  const WCHAR* description;
  uint32_t kind;  // 0: boolean
  bool* value;
  bool default_value;
  TraceFlag* next;  // the flag registered before this one
};

// The most recently registered flag; the list runs through `next`.
extern TraceFlag* g_trace_flags;
// Pushes `flag` at the head of the list. A second flag of the same name is a fatal error:
// the message goes to the standard error stream and the process aborts.
void RegisterTraceFlag(TraceFlag* flag);

// When true, LEVEL_ERROR lines break into an attached debugger as LEVEL_FATAL lines do.
extern bool FLAGS_quarry_break_on_level_error;
// When true, the default log folder lies under the machine's application data rather than
// the user's.
extern bool FLAGS_use_common_appdata_directory_for_tracing;

// Whether a failure report also breaks into an attached debugger. Written only by the
// trace settings reader.
extern std::atomic<bool> DebugBreakOnAssert;

// Writes the nine pieces of an assertion report to the debugger output, then breaks if
// DebugBreakOnAssert is set and a debugger is attached.
void ReportAssertionFailure(const char* function, const char* file, const char* line,
                            const char* message);

// The record a function keeps of its own progress. Plain and stack-only: it neither
// allocates nor copies its name and file.
class FunctionTracer {
 public:
  // With no trace log installed, opening and closing cost one load and test each; the
  // tracing itself is out of line.
  FunctionTracer(const char* function, const char* file, uint16_t line, TraceCategory category)
      : last_successful_line(line), function(function), file(file), category(category) {
    if (g_tracer.load(std::memory_order_acquire) != nullptr) TraceEnter();
  }
  ~FunctionTracer() {
    if (g_tracer.load(std::memory_order_acquire) != nullptr) TraceOutcome();
    if (detail != nullptr) ReleaseDetail();
  }
  FunctionTracer(const FunctionTracer&) = delete;
  FunctionTracer& operator=(const FunctionTracer&) = delete;

  // Records a step that succeeded.
  void Succeeded(HRESULT hr, uint16_t line) {
    result = hr;
    last_successful_line = line;
  }
  // Records a failure of this function and reports it, unless the category is NoAssert.
  void Failed(HRESULT hr, uint16_t line);
  // Records a failure passed on without an assertion report.
  void FailedNoAssert(HRESULT hr, uint16_t line);
  void ReportAssertion();

  bool IsTraced(TraceLevel level) const { return Tracer::IsTraced(category, level); }

 private:
  void TraceEnter();
  void TraceOutcome();
  void ReleaseDetail();

 public:
  HRESULT result = S_OK;
  uint16_t last_successful_line;
  int16_t failing_line = 0;
  const char* const function;
  const char* const file;
  const TraceCategory category;
  WCHAR* detail = nullptr;  // task memory, freed by the destructor
};

// ---- The failure idiom ----------------------------------------------------------------------
// Each function opens its tracer with FUNCTION_TRACER and leaves only through `exit:`.
// Every check evaluates its expression once, records its line, and jumps to the exit on
// failure. A source file names itself once with TRACE_SOURCE_FILE.

#define TRACE_SOURCE_FILE(path)                              \
  namespace {                                                \
  [[maybe_unused]] constexpr char kTraceSourceFile[] = path; \
  }

#define FUNCTION_TRACER_IN(name, file, category)                              \
  FunctionTracer function_tracer(name, file, static_cast<uint16_t>(__LINE__), \
                                 TraceCategory::category)
#define FUNCTION_TRACER(name, category) FUNCTION_TRACER_IN(name, kTraceSourceFile, category)

#define TRACE_LINE_ static_cast<uint16_t>(__LINE__)

// The HRESULT of a step; a failure is reported.
#define CHECK_HR(expression)                           \
  do {                                                 \
    HRESULT check_hr_ = (expression);                  \
    if (FAILED(check_hr_)) {                           \
      function_tracer.Failed(check_hr_, TRACE_LINE_);  \
      goto exit;                                       \
    }                                                  \
    function_tracer.Succeeded(check_hr_, TRACE_LINE_); \
  } while (0)

// The HRESULT of a step; a failure is passed on without a report.
#define CHECK_HR_NO_ASSERT(expression)                   \
  do {                                                   \
    HRESULT check_hr_ = (expression);                    \
    if (FAILED(check_hr_)) FAIL_HR_NO_ASSERT(check_hr_); \
    function_tracer.Succeeded(check_hr_, TRACE_LINE_);   \
  } while (0)

// A condition that must hold, else the function fails with `hr`.
#define CHECK_BOOL(condition, hr)                 \
  do {                                            \
    if (!(condition)) FAIL_HR(hr);                \
    function_tracer.Succeeded(S_OK, TRACE_LINE_); \
  } while (0)

#define CHECK_ARG(condition) CHECK_BOOL(condition, E_INVALIDARG)
#define CHECK_ALLOC(pointer) CHECK_BOOL((pointer) != nullptr, E_OUTOFMEMORY)

// A Win32 call that reports failure as FALSE or null, with the reason in GetLastError.
#define CHECK_WIN32(condition) CHECK_BOOL(condition, HresultFromLastError())

// A registry-style call that returns its Win32 error code.
#define CHECK_WIN32_ERROR(expression)                                \
  do {                                                               \
    LONG check_error_ = (expression);                                \
    if (check_error_ != ERROR_SUCCESS)                               \
      FAIL_HR(HRESULT_FROM_WIN32(static_cast<DWORD>(check_error_))); \
    function_tracer.Succeeded(S_OK, TRACE_LINE_);                    \
  } while (0)

#define FAIL_HR(hr)                            \
  do {                                         \
    function_tracer.Failed((hr), TRACE_LINE_); \
    goto exit;                                 \
  } while (0)

#define FAIL_HR_NO_ASSERT(hr)                          \
  do {                                                 \
    function_tracer.FailedNoAssert((hr), TRACE_LINE_); \
    goto exit;                                         \
  } while (0)

// Records a step that cannot fail, or the success code of one that did not.
#define STEP_SUCCEEDED(hr) function_tracer.Succeeded((hr), TRACE_LINE_)

// A trace line under the current function's name, when its category and level pass.
#define TRACE(level, category, format, ...)                                                    \
  do {                                                                                         \
    if (Tracer::IsTraced(TraceCategory::category, level)) {                                    \
      Tracer::Trace(g_tracer.load(std::memory_order_acquire), function_tracer.function,        \
                    TRACE_LINE_, level, TraceCategory::category, true, format, ##__VA_ARGS__); \
    }                                                                                          \
  } while (0)

// A line without header.
#define TRACE_PLAIN(level, category, format, ...)                                                  \
  do {                                                                                             \
    if (Tracer::IsTraced(TraceCategory::category, level)) {                                        \
      Tracer::TracePlain(g_tracer.load(std::memory_order_acquire), level, TraceCategory::category, \
                         format, ##__VA_ARGS__);                                                   \
    }                                                                                              \
  } while (0)

// HRESULT_FROM_WIN32 of the thread's last error, or E_FAIL when the failing call left none.
inline HRESULT HresultFromLastError() {
  DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}
