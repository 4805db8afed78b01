// The trace log: installation and removal of the process-wide Tracer, its settings, the
// choice of the current file and the three trace calls. The text of a line is made in
// trace_line.cc, the files in trace_log_file.cc, the hazard slots that make removal safe in
// tracer_pins.cc.
//
// Error handling: plain early returns. The Tracer's own functions do not open a
// FunctionTracer: their lines would come back into the Tracer they are working on (its lock,
// its half-opened file), and a failure here is never reported anyway, only the line dropped.
#include "core/tracer.h"

#include <cstring>
#include <new>

#include "core/assertion_report.h"
#include "core/trace_flags.h"
#include "core/trace_line.h"
#include "core/trace_log_file.h"
#include "core/tracer_pins.h"

std::atomic<Tracer*> g_tracer{nullptr};

namespace {

constexpr WCHAR kSettingsKey[] = WIDE("Software\\Corvane\\Tessel\\Tracing");
constexpr size_t kPlainMessageChars = 2043;
constexpr ULONG kStreamChunk = 2047;
constexpr uint32_t kDefaultLevelMask = 0x07;
constexpr uint32_t kDefaultCategoryMask = 0x7FFFFFFF;
constexpr uint32_t kDefaultDaysToKeep = 31;
constexpr uint32_t kDefaultMaxFileSize = 0x2000000;

// The Win32 errors for which a failure to open the settings key leaves the installed Tracer
// in place: the system was short of handles (6 ERROR_INVALID_HANDLE, 1158
// ERROR_NO_MORE_USER_HANDLES), of memory (8 ERROR_NOT_ENOUGH_MEMORY, 14 ERROR_OUTOFMEMORY,
// 1001 ERROR_STACK_OVERFLOW) or of other system resources (1450 ERROR_NO_SYSTEM_RESOURCES,
// 1451 and 1452 for the non-paged and paged pools), or met another passing condition of the
// same kind (574, 779, 1131 ERROR_POSSIBLE_DEADLOCK). Such a failure says nothing about the
// settings: reading them again later may well work, whereas the defaults that a missing key
// stands for could switch on lines an administrator switched off. Every other failure to
// open the key means "no settings".
constexpr DWORD kResourceExhaustionErrors[] = {6,    8,    14,   574,  779, 1001,
                                               1131, 1158, 1450, 1451, 1452};

// Create and Destroy run one at a time, so that the context slot and the wait for readers of
// a removed instance belong to one installation at a time. Trace calls never take it.
TOVREL_CONSTINIT std::mutex g_install_lock;

// The per-thread context text printed in every line, while any Tracer is installed.
std::atomic<DWORD> g_context_slot{TLS_OUT_OF_INDEXES};

bool IsResourceExhaustion(HRESULT hr) {
  for (DWORD error : kResourceExhaustionErrors) {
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

// The value of `name`, or `fallback` when it cannot be read as a REG_DWORD.
DWORD ReadDwordOr(HKEY key, const WCHAR* name, DWORD fallback) {
  DWORD value = 0;
  if (FAILED(ReadDword(key, name, &value))) return fallback;
  return value;
}

// Reads `stream` from its position into `*text` (`*length` bytes), kStreamChunk bytes at a
// time, with room for a line end after the bytes. Returns true when the stream came to its
// end: a read returned S_OK with no bytes, or S_FALSE, the stream's last, short read, whose
// bytes are the end of the stream and are kept. Returns false with the bytes read so far when
// a read failed (its bytes are not kept) or the text outgrew what could be allocated.
bool ReadStreamText(IStream* stream, ScopedArray<char>* text, size_t* length) {
  size_t capacity = 0;
  *length = 0;
  for (;;) {
    if (capacity - *length < kStreamChunk + 2) {
      size_t grown = capacity == 0 ? 2 * kStreamChunk : 2 * capacity;
      if (grown < capacity) return false;
      char* block = new (std::nothrow) char[grown];
      if (block == nullptr) return false;
      if (*length > 0) memcpy(block, text->Get(), *length);
      text->Reset(block);
      capacity = grown;
    }
    ULONG read = 0;
    HRESULT hr = stream->Read(text->Get() + *length, kStreamChunk, &read);
    if (FAILED(hr)) return false;
    *length += read > kStreamChunk ? kStreamChunk : read;
    if (hr != S_OK || read == 0) return true;
  }
}

}  // namespace

// ---- Installation --------------------------------------------------------------------------

HRESULT Tracer::Create() {
  std::lock_guard<std::mutex> hold(g_install_lock);
  void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(Tracer));
  if (block == nullptr) return E_OUTOFMEMORY;
  Tracer* tracer = new (block) Tracer();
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
  std::lock_guard<std::mutex> hold(g_install_lock);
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
  tracer->current_file_.Reset();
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

  // The values are read in this order, each on its own: a missing one takes its default.
  DWORD enabled = ReadDwordOr(key, WIDE("Enabled"), 1);
  DWORD level = ReadDwordOr(key, WIDE("Level"), kDefaultLevelMask);
  for (uint32_t bit = 0; bit < 32; ++bit) {
    level_masks_[bit] = ReadDwordOr(key, kTraceCategoryNames[bit], level);
  }
  DWORD categories = ReadDwordOr(key, WIDE("Categories"), 0);
  DWORD days = ReadDwordOr(key, WIDE("LogFilesToKeepDays"), kDefaultDaysToKeep);
  DWORD max_size = ReadDwordOr(key, WIDE("MaxLogFileSize"), 0);
  DWORD debug_break = 0;
  if (SUCCEEDED(ReadDword(key, WIDE("DebugBreakOnAssert"), &debug_break))) {
    DebugBreakOnAssert.store(debug_break != 0, std::memory_order_relaxed);
  }
  (void)RegCloseKey(key);

  enabled_ = enabled != 0;
  category_mask_ = categories != 0 ? categories : kDefaultCategoryMask;
  days_to_keep_ = days != 0 ? days : 1;
  max_file_size_ = max_size != 0 ? max_size : kDefaultMaxFileSize;
  return S_OK;
}

void Tracer::ReadModuleName() {
  static constexpr WCHAR kUnknown[] = WIDE("unknown");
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
      if (*c == WIDE('\\') || *c == WIDE('/')) name = c + 1;
    }
    for (WCHAR* c = const_cast<WCHAR*>(name); *c != 0; ++c) {
      if (*c == WIDE('.')) {
        *c = 0;
        break;
      }
    }
  }
  (void)StringCchCopyW(module_name_, MAX_PATH, name);
}

void Tracer::SetLocalTimeSourceForTesting(LocalTimeSource source) {
  SetTraceLocalTimeSource(source);
}

// ---- Filter ---------------------------------------------------------------------------------

bool Tracer::IsTracedOn(Tracer* tracer, TraceCategory category, TraceLevel level) {
  TracerPin pin(tracer);
  return pin.held() && tracer->Passes(category, level);
}

// ---- Files ----------------------------------------------------------------------------------

HRESULT Tracer::GetCurrentFile(const SYSTEMTIME& now, LogFile** file) {
  *file = nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  if (NeedsNewFile(now)) {
    HRESULT hr = OpenNewFile(now);
    if (FAILED(hr)) return hr;
  }
  if (!current_file_) return E_FAIL;
  current_file_->AddRef();
  *file = current_file_.Get();
  return S_OK;
}

bool Tracer::NeedsNewFile(const SYSTEMTIME& now) {
  if (!current_file_ || LogFileDate(now) > file_date_) return true;
  uint64_t second = LogFileSecond(now);
  // Deleted or rotated away: the lines would go nowhere anyone looks. Looking costs a few
  // system calls, so it is done once a second, and the file-size limit is read again then.
  if (second != checked_second_) {
    checked_second_ = second;
    current_file_->RefreshSizeLimit();
    if (!current_file_->IsStillAtItsPath()) return true;
  }
  // A file of this second's name is the current one itself: it goes on growing until the
  // next second gives a new name.
  return current_file_->size() > max_file_size_ && second != file_second_;
}

HRESULT Tracer::OpenNewFile(const SYSTEMTIME& now) {
  uint64_t second = LogFileSecond(now);
  if (second == retry_second_) return retry_error_;
  ComPtr<LogFile> file;
  bool wait_a_second = false;
  HRESULT hr = OpenLogFile(now, days_to_keep_, file.Receive(), &wait_a_second);
  if (FAILED(hr)) {
    if (wait_a_second) {
      retry_second_ = second;
      retry_error_ = hr;
    }
    return hr;
  }
  current_file_ = std::move(file);
  file_date_ = LogFileDate(now);
  file_second_ = second;
  checked_second_ = second;
  return S_OK;
}

void Tracer::WriteLineW(const WCHAR* line, size_t length, const SYSTEMTIME& now) {
  char bytes[kTraceLineBytes];
  size_t written = TraceLineToUtf8(line, length, bytes);
  if (written == 0) return;
  ComPtr<LogFile> file;
  if (FAILED(GetCurrentFile(now, file.Receive()))) return;
  file->Write(bytes, written);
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
    if (!GetTraceLocalTimeAndOffset(&now, &offset_seconds)) return;
    DWORD slot = g_context_slot.load(std::memory_order_acquire);
    const WCHAR* context =
        slot != TLS_OUT_OF_INDEXES ? static_cast<const WCHAR*>(TlsGetValue(slot)) : nullptr;
    TraceLineOrigin origin = {level,    category, tracer->module_name_,
                              function, line,     context != nullptr ? context : WIDE("")};

    WCHAR text[kTraceLineChars];
    // Whole minutes, toward zero.
    size_t header = FormatTraceLineHeader(text, kTraceLineChars, now,
                                          static_cast<int>(offset_seconds / 60), origin);
    if (header == 0) return;

    // The message gets what is left less room for the line end; a long one is cut off.
    size_t length = header;
    if (header + 2 < kTraceLineChars) {
      size_t message = 0;
      va_list args;
      va_start(args, format);
      bool formatted =
          FormatTraceMessage(text + header, kTraceLineChars - header - 2, &message, format, args);
      va_end(args);
      if (!formatted) return;
      length += message;
    }
    length += AppendTraceLineEnd(text + length, kTraceLineChars - length);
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

  WCHAR text[kTraceLineChars];
  va_list args;
  va_start(args, format);
  HRESULT hr = StringCchVPrintfW(text, kPlainMessageChars + 1, format, args);
  va_end(args);
  if (FAILED(hr) && hr != STRSAFE_E_INSUFFICIENT_BUFFER) return;
  size_t length = lstrlenW(text);
  length += AppendTraceLineEnd(text + length, kTraceLineChars - length);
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
  ComPtr<LogFile> file;
  if (FAILED(tracer->GetCurrentFile(now, file.Receive()))) return;
  // The text and its line end go to the file in one write, as a line does: written piece by
  // piece, they would let the lines that other threads write meanwhile land inside the text or
  // between it and its line end.
  ScopedArray<char> text;
  size_t length = 0;
  if (ReadStreamText(stream, &text, &length)) {
    text[length++] = '\r';
    text[length++] = '\n';
  }
  file->Write(text.Get(), length);
}
