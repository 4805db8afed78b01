// The trace log: the process-wide Tracer that turns trace calls into time-stamped UTF-8 lines
// in a rolling log file per host program, mirrored to an attached debugger.
//
// The failure idiom that most code traces through is in function_tracer.h; the categories and
// levels in trace_category.h; the text of a line in trace_line.h; the files in
// trace_log_file.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/holders.h"
#include "core/trace_category.h"
#include "core/trace_clock.h"
#include "platform/platform.h"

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

  // One line with the line header, on `tracer` if it is still the installed one. A carriage
  // return or line feed that an argument brings into the message is written as "\r" or "\n";
  // those of the format stay. Swallows its own errors.
  static void Trace(Tracer* tracer, const char* function, uint16_t line, TraceLevel level,
                    TraceCategory category, bool allow_break, const WCHAR* format, ...);
  // One line without header, written as formatted (the configuration report's line breaks
  // are its own).
  static void TracePlain(Tracer* tracer, TraceLevel level, TraceCategory category,
                         const WCHAR* format, ...);
  // The raw bytes of a stream, from its start, on the installed Tracer, written with their line
  // end in one write, so that no other line lands inside them.
  static void TraceStream(TraceLevel level, TraceCategory category, IStream* stream);

  // The filter rule against the installed Tracer; false when none is installed. This is
  // the test every caller makes before it formats anything. With no Tracer installed it is
  // one atomic load and a compare.
  static bool IsTraced(TraceCategory category, TraceLevel level);

  // Tests replace the clock the log reads its local time from; see SetTraceLocalTimeSource.
  using LocalTimeSource = TraceLocalTimeSource;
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

  // The file a line written at local time `now` goes to, with a reference for the caller.
  // Returns S_OK; otherwise the error of opening a new file, with *file null.
  [[nodiscard]] HRESULT GetCurrentFile(const SYSTEMTIME& now, LogFile** file);
  // Whether a line of `now` needs another file than the current one: there is none, the
  // date has changed, the current one has grown past the maximum size, or (looked at once a
  // second) it is no longer at its path. Called under the lock.
  bool NeedsNewFile(const SYSTEMTIME& now);
  // Makes the file for `now` current. Returns S_OK or the error of OpenLogFile, leaving the
  // current file as it was.
  [[nodiscard]] HRESULT OpenNewFile(const SYSTEMTIME& now);
  // Converts a finished line to UTF-8 and writes it to the file of `now`.
  void WriteLineW(const WCHAR* line, size_t length, const SYSTEMTIME& now);

  // Read by every trace call; a cache line away from the lock below, whose every use writes.
  bool enabled_ = false;
  uint32_t level_masks_[32] = {};
  uint32_t category_mask_ = 0;
  uint32_t days_to_keep_ = 0;
  WCHAR module_name_[260] = {};
  uint32_t max_file_size_ = 0x2000000;
  HKEY settings_root_ = nullptr;
  char padding_[64] = {};

  // Under the lock.
  std::mutex lock_;
  ComPtr<LogFile> current_file_;
  uint32_t file_date_ = 0;
  // The second the current file's name shows (LogFileSecond), the second its path was last
  // looked at, and the second within which no new file is tried after one could not be
  // started (0: none).
  uint64_t file_second_ = 0;
  uint64_t checked_second_ = 0;
  uint64_t retry_second_ = 0;
  HRESULT retry_error_ = S_OK;

  friend class TracerTestAccess;
};

// The installed Tracer, or null.
extern std::atomic<Tracer*> g_tracer;

inline bool Tracer::IsTraced(TraceCategory category, TraceLevel level) {
  Tracer* tracer = g_tracer.load(std::memory_order_acquire);
  return tracer != nullptr && IsTracedOn(tracer, category, level);
}

// A line without header, when its category and level pass.
#define TRACE_PLAIN(level, category, format, ...)                                                  \
  do {                                                                                             \
    if (Tracer::IsTraced(TraceCategory::category, level)) {                                        \
      Tracer::TracePlain(g_tracer.load(std::memory_order_acquire), level, TraceCategory::category, \
                         format, ##__VA_ARGS__);                                                   \
    }                                                                                              \
  } while (0)
