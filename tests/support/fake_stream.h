// An IStream whose size and failures a test chooses, for the paths a memory stream never
// takes (failing Seek, Read, Write or Stat, sizes beyond 4 GiB).
#pragma once

#include <cstring>
#include <string>

#include "platform/platform.h"

// An IStream over an in-memory string whose results a test steers through the public HRESULT
// fields, and whose reported size can differ from its content. Read and Seek share one position,
// while Write always appends and moves that position to the end. Stat and end-relative Seek use
// the reported size, not the content length.
class FakeStream final : public IStream {
 public:
  // The reported size starts at the content length; SetReportedSize can later set it to any value,
  // 4 GiB and past included.
  explicit FakeStream(std::string content = "") : content_(std::move(content)) {
    size_ = content_.size();
  }

  // Failures to report, S_OK for none.
  HRESULT seek_result = S_OK;
  HRESULT read_result = S_OK;
  HRESULT write_result = S_OK;
  HRESULT stat_result = S_OK;
  // Whether Write accepts only half of what it is given.
  bool short_write = false;
  // Counts every Read call, failing ones included, since the count rises before the failure check.
  int reads = 0;

  void SetReportedSize(uint64_t size) { size_ = size; }
  uint64_t Position() const { return position_; }
  const std::string& Content() const { return content_; }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_ISequentialStream && iid != IID_IStream) {
      return E_NOINTERFACE;
    }
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  // The count starts at 1 for the creator and the destructor is private, so Release reaching zero
  // is the only way the stream is freed.
  ULONG Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  ULONG References() const { return references_; }

  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    ++reads;
    if (read != nullptr) *read = 0;
    if (FAILED(read_result)) return read_result;
    uint64_t left = position_ < content_.size() ? content_.size() - position_ : 0;
    // Reads at most what lies between the position and the content end: with 10 bytes, position 4
    // and size 100, six bytes come back.
    ULONG count = left < size ? static_cast<ULONG>(left) : size;
    memcpy(buffer, content_.data() + position_, count);
    position_ += count;
    if (read != nullptr) *read = count;
    return S_OK;
  }
  HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
    if (written != nullptr) *written = 0;
    if (FAILED(write_result)) return write_result;
    // With short_write, a 7-byte write stores and reports 3 bytes.
    ULONG count = short_write ? size / 2 : size;
    content_.append(static_cast<const char*>(buffer), count);
    size_ = content_.size();
    position_ = content_.size();
    if (written != nullptr) *written = count;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) override {
    if (FAILED(seek_result)) return seek_result;
    // Any origin other than SET and CUR counts from the reported size.
    uint64_t base = origin == STREAM_SEEK_SET ? 0 : (origin == STREAM_SEEK_CUR ? position_ : size_);
    // A negative move wraps through unsigned addition, so -2 from the end of 10 bytes lands at 8.
    position_ = base + static_cast<uint64_t>(move.QuadPart);
    if (new_position != nullptr) new_position->QuadPart = position_;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (FAILED(stat_result)) return stat_result;
    *stat = {};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = size_;
    return S_OK;
  }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  ~FakeStream() = default;

  std::string content_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  ULONG references_ = 1;
};
