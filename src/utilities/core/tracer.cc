// The trace log: installation and removal of the process-wide Tracer, its settings, the
// three trace calls and the line format. The files themselves are in trace_log_file.cc, the
// hazard slots that make removal safe in tracer_pins.cc.
//
// The Tracer's own functions do not open a FunctionTracer: their lines would come back into
// the Tracer they are working on (its lock, its half-opened file), and a failure here is never
// reported anyway, only the line dropped.
#include "utilities/core/tracer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "utilities/core/trace_log_file.h"
#include "utilities/core/tracer_pins.h"

bool FLAGS_quarry_break_on_level_error = false;
bool FLAGS_use_common_appdata_directory_for_tracing = false;
TraceFlag* g_trace_flags = nullptr;

namespace {

constexpr WCHAR kSettingsKey[] = u"Software\\Corvane\\Tessel\\Tracing";
constexpr WCHAR kFlagSourceFile[] = u"utilities\\core\\tracer.cc";
constexpr size_t kLineChars = 2048;
constexpr size_t kLineBytes = 3072;
constexpr size_t kPlainMessageChars = 2043;
constexpr ULONG kStreamChunk = 2047;
constexpr uint32_t kDefaultLevelMask = 0x07;
constexpr uint32_t kDefaultCategoryMask = 0x7FFFFFFF;
constexpr uint32_t kDefaultDaysToKeep = 31;
constexpr uint32_t kDefaultMaxFileSize = 0x2000000;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;  // 100-ns units

// Create and Destroy run one at a time, so that the context slot and the wait for readers of
// a removed instance belong to one installation at a time. Trace calls never take it.
LazyCriticalSection g_install_lock;

// The per-thread context text printed in every line, while any Tracer is installed.
std::atomic<DWORD> g_context_slot{TLS_OUT_OF_INDEXES};

uint64_t FileTimeTicks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::atomic<Tracer::LocalTimeSource> g_local_time_source{nullptr};

// The UTC offset in force, remembered for the UTC minute in which it was last looked up: the
// minute's number plus one in the high 40 bits (0: nothing remembered), the offset in seconds
// biased by 2^23 in the low 24. Offsets change only at whole minutes, and the time-zone lookup
// costs more than the rest of a line, so it is done once a minute rather than once a line.
std::atomic<uint64_t> g_offset_cache{0};
constexpr int64_t kOffsetBias = int64_t{1} << 23;

// The local time and its offset from UTC in seconds (east positive), now.
bool GetLocalTimeAndOffset(SYSTEMTIME* local, int64_t* offset_seconds) {
  Tracer::LocalTimeSource source = g_local_time_source.load(std::memory_order_acquire);
  if (source != nullptr) {
    // A test's clock gives local time only: its offset is that of the local time zone then.
    source(local);
    FILETIME local_time;
    FILETIME utc_time;
    if (!SystemTimeToFileTime(local, &local_time) ||
        !LocalFileTimeToFileTime(&local_time, &utc_time)) {
      return false;
    }
    *offset_seconds = (static_cast<int64_t>(FileTimeTicks(local_time)) -
                       static_cast<int64_t>(FileTimeTicks(utc_time))) /
                      kFileTimeUnitsPerSecond;
    return true;
  }
  FILETIME utc_time;
  GetSystemTimeAsFileTime(&utc_time);
  uint64_t utc = FileTimeTicks(utc_time);
  uint64_t minute = utc / (kFileTimeUnitsPerSecond * 60) + 1;
  uint64_t cached = g_offset_cache.load(std::memory_order_relaxed);
  int64_t offset = 0;
  if ((cached >> 24) == minute) {
    offset = static_cast<int64_t>(cached & 0xFFFFFF) - kOffsetBias;
  } else {
    FILETIME local_time;
    if (!FileTimeToLocalFileTime(&utc_time, &local_time)) return false;
    offset = (static_cast<int64_t>(FileTimeTicks(local_time)) - static_cast<int64_t>(utc)) /
             kFileTimeUnitsPerSecond;
    if (offset > -kOffsetBias && offset < kOffsetBias) {
      g_offset_cache.store((minute << 24) | static_cast<uint64_t>(offset + kOffsetBias),
                           std::memory_order_relaxed);
    }
  }
  uint64_t local_ticks =
      static_cast<uint64_t>(static_cast<int64_t>(utc) + offset * kFileTimeUnitsPerSecond);
  FILETIME local_time = {static_cast<DWORD>(local_ticks), static_cast<DWORD>(local_ticks >> 32)};
  if (!FileTimeToSystemTime(&local_time, local)) return false;
  *offset_seconds = offset;
  return true;
}

void GetTraceLocalTime(SYSTEMTIME* now) {
  int64_t offset_seconds = 0;
  if (!GetLocalTimeAndOffset(now, &offset_seconds)) GetLocalTime(now);
}

// Opening the settings key failed for lack of handles, memory or other system resources: the
// Tracer already installed is better than one built from defaults.
bool IsResourceExhaustion(HRESULT hr) {
  static constexpr DWORD kErrors[] = {6, 8, 14, 574, 779, 1001, 1131, 1158, 1450, 1451, 1452};
  for (DWORD error : kErrors) {
    if (hr == HRESULT_FROM_WIN32(error)) return true;
  }
  return false;
}

// One REG_DWORD value of `key`, read through a handle of its own. Returns S_OK with the
// value; HRESULT_FROM_WIN32 of the registry's error when it is absent or longer than 4 bytes;
// HRESULT_FROM_WIN32(ERROR_DATATYPE_MISMATCH) for another type.
[[nodiscard]] HRESULT ReadDword(HKEY key, const WCHAR* name, DWORD* value) {
  *value = 0;
  HKEY handle = nullptr;
  LSTATUS status = RegOpenKeyExW(key, nullptr, 0, KEY_READ, &handle);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  DWORD type = REG_NONE;
  DWORD data = 0;
  DWORD size = sizeof(data);
  status = RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  (void)RegCloseKey(handle);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (type != REG_DWORD) return HRESULT_FROM_WIN32(ERROR_DATATYPE_MISMATCH);
  *value = data;
  return S_OK;
}

// How many UTF-16 units of `text` fit in `limit` bytes of UTF-8, never splitting a
// surrogate pair.
size_t Utf8FittingUnits(const WCHAR* text, size_t length, size_t limit) {
  size_t bytes = 0;
  size_t i = 0;
  while (i < length) {
    WCHAR c = text[i];
    size_t units = 1;
    size_t need = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      units = 2;
      need = 4;
    }
    if (bytes + need > limit) break;
    bytes += need;
    i += units;
  }
  return i;
}

// Length of a wide text that ends before `end`, four characters at a time (a line's message
// can be long).
size_t WideLength(const WCHAR* text, const WCHAR* end) {
  const WCHAR* p = text;
  for (; p + 4 <= end; p += 4) {
    uint64_t units;
    memcpy(&units, p, sizeof(units));
    if (((units - 0x0001000100010001ULL) & ~units & 0x8000800080008000ULL) != 0) break;
  }
  while (p < end && *p != 0) ++p;
  return static_cast<size_t>(p - text);
}

WCHAR* PutText(WCHAR* out, const WCHAR* text) {
  while (*text != 0) *out++ = *text++;
  return out;
}

// `value` (below 100) as two digits.
WCHAR* PutTwoDigits(WCHAR* out, uint32_t value) {
  out[0] = static_cast<WCHAR>(u'0' + value / 10);
  out[1] = static_cast<WCHAR>(u'0' + value % 10);
  return out + 2;
}

// `value` in decimal or lower-case hexadecimal, at least `width` characters, padded with
// blanks in front.
template <unsigned kBase>
WCHAR* PutNumber(WCHAR* out, uint32_t value, int width) {
  WCHAR digits[12];
  int count = 0;
  do {
    digits[count++] = u"0123456789abcdef"[value % kBase];
    value /= kBase;
  } while (value != 0);
  for (int i = count; i < width; ++i) *out++ = u' ';
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Writes the line header into `text`, the wide printf format
// "%4d-%02d-%02dT%02d:%02d:%02d.%03d%+03d:%02d %4x %s:%s %s!%S @ %d (%s)> " filled as a trace
// line needs it, except that the sign is that of the whole offset (half an hour west of UTC
// reads -00:30, which "%+03d" of zero hours cannot show). Every line has one, so the usual case
// (ASCII function name, a header that fits) is written directly rather than through the
// general formatter; the characters are the same. Returns the header's length, 0 when it does
// not fit.
size_t FormatLineHeader(WCHAR* text, size_t capacity, const SYSTEMTIME& now, int offset,
                        TraceLevel level, TraceCategory category, const WCHAR* module,
                        const char* function, uint16_t line, const WCHAR* context) {
  uint32_t offset_hours = static_cast<uint32_t>(offset < 0 ? -offset : offset) / 60;
  uint32_t offset_minutes = static_cast<uint32_t>(offset < 0 ? -offset : offset) % 60;
  const WCHAR* level_letter = TraceLevelLetter(level);
  const WCHAR* category_name = TraceCategoryName(category);

  // The longest header these strings can make: 30 characters of date, time and offset, up to
  // 8 of thread, 16 of level and category, 15 of separators and line number.
  bool ascii = true;
  size_t function_length = 0;
  for (; function[function_length] != 0; ++function_length) {
    ascii = ascii && static_cast<unsigned char>(function[function_length]) < 0x80;
  }
  size_t longest = 30 + 8 + 16 + 15 + lstrlenW(module) + function_length + lstrlenW(context);
  if (!ascii || longest >= capacity || now.wYear > 9999 || offset_hours > 99) {
    HRESULT hr = StringCchPrintfW(
        text, capacity, u"%4d-%02d-%02dT%02d:%02d:%02d.%03d%s%02d:%02d %4x %s:%s %s!%S @ %d (%s)> ",
        now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
        offset < 0 ? u"-" : u"+", offset_hours, offset_minutes, GetCurrentThreadId(), level_letter,
        category_name, module, function, static_cast<int>(line), context);
    return SUCCEEDED(hr) ? lstrlenW(text) : 0;
  }
  WCHAR* out = PutNumber<10>(text, now.wYear, 4);
  *out++ = u'-';
  out = PutTwoDigits(out, now.wMonth);
  *out++ = u'-';
  out = PutTwoDigits(out, now.wDay);
  *out++ = u'T';
  out = PutTwoDigits(out, now.wHour);
  *out++ = u':';
  out = PutTwoDigits(out, now.wMinute);
  *out++ = u':';
  out = PutTwoDigits(out, now.wSecond);
  *out++ = u'.';
  *out++ = static_cast<WCHAR>(u'0' + now.wMilliseconds / 100 % 10);
  out = PutTwoDigits(out, now.wMilliseconds % 100);
  *out++ = offset < 0 ? u'-' : u'+';
  out = PutTwoDigits(out, offset_hours);
  *out++ = u':';
  out = PutTwoDigits(out, offset_minutes);
  *out++ = u' ';
  out = PutNumber<16>(out, GetCurrentThreadId(), 4);
  *out++ = u' ';
  out = PutText(out, level_letter);
  *out++ = u':';
  out = PutText(out, category_name);
  *out++ = u' ';
  out = PutText(out, module);
  *out++ = u'!';
  for (size_t i = 0; i < function_length; ++i) *out++ = static_cast<WCHAR>(function[i]);
  *out++ = u' ';
  *out++ = u'@';
  *out++ = u' ';
  out = PutNumber<10>(out, line, 1);
  *out++ = u' ';
  *out++ = u'(';
  out = PutText(out, context);
  *out++ = u')';
  *out++ = u'>';
  *out++ = u' ';
  *out = 0;
  return static_cast<size_t>(out - text);
}

// Appends as much of CR LF as fits in `room` characters (terminator included) at `end`;
// returns the number of characters appended.
size_t AppendLineEnd(WCHAR* end, size_t room) {
  size_t added = 0;
  for (WCHAR c : {u'\r', u'\n'}) {
    if (added + 1 >= room) break;
    end[added++] = c;
  }
  end[added] = 0;
  return added;
}

// Converts a line that is ASCII throughout, as nearly every line is, byte for byte; false
// (nothing written) when it has other characters or does not fit.
bool NarrowAsciiLine(const WCHAR* line, size_t length, char* bytes, size_t capacity) {
  using Wide8 = uint16_t __attribute__((vector_size(16)));
  using Narrow8 = uint8_t __attribute__((vector_size(8)));
  if (length > capacity) return false;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t halves[2];
    memcpy(halves, line + i, sizeof(halves));
    if (((halves[0] | halves[1]) & 0xFF80FF80FF80FF80ULL) != 0) return false;
    Wide8 units;
    memcpy(&units, halves, sizeof(units));
    Narrow8 narrow = __builtin_convertvector(units, Narrow8);
    memcpy(bytes + i, &narrow, sizeof(narrow));
  }
  for (; i < length; ++i) {
    if (line[i] >= 0x80) return false;
    bytes[i] = static_cast<char>(line[i]);
  }
  return true;
}

}  // namespace

// ---- Installation --------------------------------------------------------------------------

HRESULT Tracer::Create() {
  LazyCriticalSectionLock hold(g_install_lock);
  void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(Tracer));
  if (block == nullptr) return E_OUTOFMEMORY;
  Tracer* tracer = new (block) Tracer();
  tracer->lock_.EnsureInitialized();
  for (uint32_t& mask : tracer->level_masks_) mask = kDefaultLevelMask;
  if (g_context_slot.load(std::memory_order_relaxed) == TLS_OUT_OF_INDEXES) {
    g_context_slot.store(TlsAlloc(), std::memory_order_release);
  }

  tracer->settings_root_ = HKEY_LOCAL_MACHINE;
  HRESULT hr = tracer->ReadSettings();
  if (FAILED(hr)) {
    DestroyInstance(tracer);
    if (g_tracer.load(std::memory_order_relaxed) == nullptr) FreeContextSlot();
    return hr;
  }
  tracer->ReadModuleName();
  Install(tracer);
  return S_OK;
}

void Tracer::Destroy() {
  LazyCriticalSectionLock hold(g_install_lock);
  if (g_tracer.load(std::memory_order_relaxed) == nullptr) return;
  Install(nullptr);
  FreeContextSlot();
}

void Tracer::Install(Tracer* replacement) {
  Tracer* old = g_tracer.exchange(replacement, std::memory_order_seq_cst);
  if (old == nullptr) return;
  // A thread that was already writing to the old instance finishes its line first. Only a
  // trace call on this very thread could still hold it (it never calls Create or Destroy);
  // the instance is then left allocated rather than freed under it.
  if (WaitUntilUnpinned(old)) DestroyInstance(old);
}

void Tracer::FreeContextSlot() {
  DWORD slot = g_context_slot.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
  if (slot != TLS_OUT_OF_INDEXES) (void)TlsFree(slot);
}

void Tracer::DestroyInstance(Tracer* tracer) {
  tracer->enabled_ = false;
  for (uint32_t& mask : tracer->level_masks_) mask = kDefaultLevelMask;
  tracer->category_mask_ = 0;
  tracer->days_to_keep_ = 0;
  tracer->module_name_[0] = 0;
  if (tracer->current_file_ != nullptr) {
    tracer->current_file_->Release();
    tracer->current_file_ = nullptr;
  }
  tracer->lock_.Delete();
  tracer->~Tracer();
  (void)HeapFree(GetProcessHeap(), 0, tracer);
}

HRESULT Tracer::ReadSettings() {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(settings_root_, kSettingsKey, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) {
    HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    if (IsResourceExhaustion(hr)) return hr;
    // No settings (usually: no key at all): errors and warnings of every category.
    for (uint32_t& mask : level_masks_) mask = kDefaultLevelMask;
    category_mask_ = kDefaultCategoryMask;
    days_to_keep_ = kDefaultDaysToKeep;
    enabled_ = true;
    max_file_size_ = kDefaultMaxFileSize;
    return S_OK;
  }

  DWORD value = 0;
  bool enabled = FAILED(ReadDword(key, u"Enabled", &value)) || value != 0;
  DWORD level = SUCCEEDED(ReadDword(key, u"Level", &value)) ? value : kDefaultLevelMask;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    level_masks_[bit] = SUCCEEDED(ReadDword(key, kTraceCategoryNames[bit], &value)) ? value : level;
  }
  DWORD categories = SUCCEEDED(ReadDword(key, u"Categories", &value)) ? value : 0;
  DWORD days =
      SUCCEEDED(ReadDword(key, u"LogFilesToKeepDays", &value)) ? value : kDefaultDaysToKeep;
  DWORD max_size = SUCCEEDED(ReadDword(key, u"MaxLogFileSize", &value)) ? value : 0;
  if (SUCCEEDED(ReadDword(key, u"DebugBreakOnAssert", &value))) {
    DebugBreakOnAssert.store(value != 0, std::memory_order_relaxed);
  }
  (void)RegCloseKey(key);

  enabled_ = enabled;
  category_mask_ = categories != 0 ? categories : kDefaultCategoryMask;
  days_to_keep_ = days != 0 ? days : 1;
  max_file_size_ = max_size != 0 ? max_size : kDefaultMaxFileSize;
  return S_OK;
}

void Tracer::ReadModuleName() {
  static constexpr WCHAR kUnknown[] = u"unknown";
  WCHAR path[MAX_PATH] = {};
  DWORD length = 0;
  // The module that holds this code: the component module, or the program it is linked into.
  HMODULE module = nullptr;
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<const WCHAR*>(&g_context_slot), &module)) {
    length = GetModuleFileNameW(module, path, MAX_PATH);
  }
  path[MAX_PATH - 1] = 0;
  const WCHAR* name = kUnknown;
  if (length != 0) {
    name = path;
    for (WCHAR* c = path; *c != 0; ++c) {
      if (*c == u'\\' || *c == u'/') name = c + 1;
    }
    for (WCHAR* c = const_cast<WCHAR*>(name); *c != 0; ++c) {
      if (*c == u'.') {
        *c = 0;
        break;
      }
    }
  }
  (void)StringCchCopyW(module_name_, MAX_PATH, name);
}

void Tracer::SetLocalTimeSourceForTesting(LocalTimeSource source) {
  g_local_time_source.store(source, std::memory_order_release);
  g_offset_cache.store(0, std::memory_order_relaxed);  // a test may have changed TZ as well
}

// ---- Filter ---------------------------------------------------------------------------------

bool Tracer::IsTracedOn(Tracer* tracer, TraceCategory category, TraceLevel level) {
  TracerPin pin(tracer);
  return pin.held() && tracer->Passes(category, level);
}

// ---- Files ----------------------------------------------------------------------------------

HRESULT Tracer::GetCurrentFile(const SYSTEMTIME& now, LogFile** file) {
  *file = nullptr;
  uint32_t today = LogFileDate(now);

  LazyCriticalSectionLock hold(lock_);
  HRESULT hr = S_OK;
  if (current_file_ != nullptr && today <= file_date_ && current_file_->size() > max_file_size_) {
    hr = OpenNewFile(now);
  }
  if (SUCCEEDED(hr) && (current_file_ == nullptr || today > file_date_)) hr = OpenNewFile(now);
  if (FAILED(hr)) return hr;
  if (current_file_ == nullptr) return E_FAIL;
  current_file_->AddRef();
  *file = current_file_;
  return S_OK;
}

HRESULT Tracer::OpenNewFile(const SYSTEMTIME& now) {
  LogFile* file = nullptr;
  HRESULT hr = OpenNewLogFile(now, days_to_keep_, &file);
  if (FAILED(hr)) return hr;
  if (current_file_ != nullptr) current_file_->Release();
  current_file_ = file;
  file_date_ = LogFileDate(now);
  return S_OK;
}

void Tracer::WriteLineW(const WCHAR* line, size_t length, const SYSTEMTIME& now) {
  char bytes[kLineBytes];
  int written = static_cast<int>(length);
  if (!NarrowAsciiLine(line, length, bytes, kLineBytes)) {
    written = WideCharToMultiByte(CP_UTF8, 0, line, static_cast<int>(length), bytes,
                                  static_cast<int>(kLineBytes), nullptr, nullptr);
  }
  if (written <= 0) {
    if (length == 0) return;
    // Too long in UTF-8 (many characters outside ASCII): cut at a character boundary and end
    // the line as usual.
    size_t units = Utf8FittingUnits(line, length, kLineBytes - 2);
    written = WideCharToMultiByte(CP_UTF8, 0, line, static_cast<int>(units), bytes,
                                  static_cast<int>(kLineBytes - 2), nullptr, nullptr);
    if (written <= 0) return;
    bytes[written++] = '\r';
    bytes[written++] = '\n';
  }
  LogFile* file = nullptr;
  if (FAILED(GetCurrentFile(now, &file))) return;
  file->Write(bytes, static_cast<size_t>(written));
  file->Release();
}

// ---- Trace calls ----------------------------------------------------------------------------

void Tracer::Trace(Tracer* tracer, const char* function, uint16_t line, TraceLevel level,
                   TraceCategory category, bool allow_break, const WCHAR* format, ...) {
  if (format == nullptr || function == nullptr || tracer == nullptr) return;
  {
    TracerPin pin(tracer);
    if (!pin.held() || !tracer->Passes(category, level)) return;

    SYSTEMTIME now;
    int64_t offset_seconds = 0;
    if (!GetLocalTimeAndOffset(&now, &offset_seconds)) return;
    int offset = static_cast<int>(offset_seconds / 60);  // whole minutes, toward zero
    DWORD slot = g_context_slot.load(std::memory_order_acquire);
    const WCHAR* context =
        slot != TLS_OUT_OF_INDEXES ? static_cast<const WCHAR*>(TlsGetValue(slot)) : nullptr;

    WCHAR text[kLineChars];
    size_t header =
        FormatLineHeader(text, kLineChars, now, offset, level, category, tracer->module_name_,
                         function, line, context != nullptr ? context : u"");
    if (header == 0) return;

    // The message gets what is left less room for the line end; a long one is cut off.
    size_t length = header;
    if (header + 2 < kLineChars) {
      va_list args;
      va_start(args, format);
      HRESULT hr = StringCchVPrintfW(text + header, kLineChars - header - 2, format, args);
      va_end(args);
      if (FAILED(hr) && hr != STRSAFE_E_INSUFFICIENT_BUFFER) return;
      length += WideLength(text + header, text + kLineChars);
    }
    length += AppendLineEnd(text + length, kLineChars - length);
    tracer->WriteLineW(text, length, now);
  }

  if ((level == LEVEL_FATAL || (level == LEVEL_ERROR && FLAGS_quarry_break_on_level_error)) &&
      DebugBreakOnAssert.load(std::memory_order_relaxed) && allow_break && IsDebuggerPresent()) {
    DebugBreak();
  }
}

void Tracer::TracePlain(Tracer* tracer, TraceLevel level, TraceCategory category,
                        const WCHAR* format, ...) {
  if (format == nullptr || tracer == nullptr) return;
  TracerPin pin(tracer);
  if (!pin.held() || !tracer->Passes(category, level)) return;

  WCHAR text[kLineChars];
  va_list args;
  va_start(args, format);
  HRESULT hr = StringCchVPrintfW(text, kPlainMessageChars + 1, format, args);
  va_end(args);
  if (FAILED(hr) && hr != STRSAFE_E_INSUFFICIENT_BUFFER) return;
  size_t length = lstrlenW(text);
  length += AppendLineEnd(text + length, kLineChars - length);
  SYSTEMTIME now;
  GetTraceLocalTime(&now);
  tracer->WriteLineW(text, length, now);
}

void Tracer::TraceStream(TraceLevel level, TraceCategory category, IStream* stream) {
  Tracer* tracer = g_tracer.load(std::memory_order_acquire);
  if (tracer == nullptr || stream == nullptr) return;
  TracerPin pin(tracer);
  if (!pin.held() || !tracer->Passes(category, level)) return;

  LARGE_INTEGER start = {};
  if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) return;
  SYSTEMTIME now;
  GetTraceLocalTime(&now);
  LogFile* file = nullptr;
  if (FAILED(tracer->GetCurrentFile(now, &file))) return;
  char buffer[kStreamChunk];
  for (;;) {
    ULONG read = 0;
    HRESULT hr = stream->Read(buffer, kStreamChunk, &read);
    if (FAILED(hr)) break;  // a broken stream gets no line end
    if (read > kStreamChunk) read = kStreamChunk;
    // S_FALSE is the stream's last, short read: its bytes are the end of the stream and go
    // into the log before the line end.
    if (read > 0) file->Write(buffer, read);
    if (hr != S_OK || read == 0) {
      file->Write("\r\n", 2);
      break;
    }
  }
  file->Release();
}

// ---- Flags ----------------------------------------------------------------------------------

namespace {

// Writes a wide text to the standard error stream as UTF-8.
void PutWideToStandardError(const WCHAR* text) {
  char bytes[512];
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof(bytes), nullptr, nullptr);
  fputs(length > 0 ? bytes : "?", stderr);
}

}  // namespace

void RegisterTraceFlag(TraceFlag* flag) {
  for (const TraceFlag* registered = g_trace_flags; registered != nullptr;
       registered = registered->next) {
    if (lstrcmpW(registered->name, flag->name) == 0) {
      fputs("\n\n#\n# Fatal error in ", stderr);
      PutWideToStandardError(flag->source_file);
      fprintf(stderr, ", line %d\n# ", 0);
      fputs("flag ", stderr);
      PutWideToStandardError(flag->name);
      fputs(" declared twice", stderr);
      fputs("\n#\n\n", stderr);
      fflush(stderr);
      abort();
    }
  }
  flag->next = g_trace_flags;
  g_trace_flags = flag;
}

namespace {

// Fills and registers one boolean flag during static initialization.
struct BooleanTraceFlag {
  BooleanTraceFlag(const WCHAR* name, const WCHAR* description, bool* value) {
    record = {kFlagSourceFile, name, description, 0, value, false, nullptr};
    RegisterTraceFlag(&record);
  }
  TraceFlag record;
};

BooleanTraceFlag g_break_on_level_error_flag(u"quarry_break_on_level_error",
                                             u"Breaks in Trace when error level is LEVEL_ERRROR",
                                             &FLAGS_quarry_break_on_level_error);
BooleanTraceFlag g_common_appdata_flag(
    u"use_common_appdata_directory_for_tracing",
    u"If true, CSIDL_COMMON_APPDATA directory is used for tracing. Else CSIDL_LOCAL_APPDATA will "
    u"be used.",
    &FLAGS_use_common_appdata_directory_for_tracing);

}  // namespace
