// Hazard slots for the installed Tracer.
//
// Every thread that traces owns a record of a few slots, taken from a process-wide list that
// only grows (a record is reused by a later thread once its thread has ended, and never
// freed, so a scan of the list can never touch freed memory). A reader stores the instance
// in its next slot and then checks that it is still installed; a remover first takes it out
// of g_tracer and then waits until no slot holds it. All four steps are sequentially
// consistent, so either the reader sees the removal and backs off, or the remover sees the
// slot and waits for it.
//
// Error handling: plain early returns, no tracing (every trace call passes through here). The
// one thing that can fail, a thread's first record, leaves the pin unheld and the line
// dropped.
#include "core/tracer_pins.h"

#include <new>

#include "core/tracer.h"

namespace {

constexpr int kSlotsPerThread = 4;

// A cache line each: the slots are written on every trace call, by their own thread only.
struct alignas(64) PinRecord {
  std::atomic<Tracer*> slots[kSlotsPerThread] = {};
  std::atomic<bool> in_use{true};
  PinRecord* next = nullptr;  // fixed before the record is published
};

std::atomic<PinRecord*> g_pin_records{nullptr};

PinRecord* AcquireRecord() {
  for (PinRecord* record = g_pin_records.load(std::memory_order_seq_cst); record != nullptr;
       record = record->next) {
    bool free = false;
    if (!record->in_use.load(std::memory_order_relaxed) &&
        record->in_use.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      return record;
    }
  }
  PinRecord* record = new (std::nothrow) PinRecord();
  if (record == nullptr) return nullptr;
  PinRecord* head = g_pin_records.load(std::memory_order_relaxed);
  do {
    record->next = head;
  } while (!g_pin_records.compare_exchange_weak(head, record, std::memory_order_seq_cst,
                                                std::memory_order_relaxed));
  return record;
}

// The calling thread's record, handed back to the list when the thread ends.
struct ThreadPins {
  PinRecord* record = nullptr;
  int depth = 0;

  ~ThreadPins() {
    if (record != nullptr) {
      record->in_use.store(false, std::memory_order_release);
      record = nullptr;
    }
  }
};

thread_local ThreadPins t_pins;

}  // namespace

TracerPin::TracerPin(Tracer* tracer) {
  if (tracer == nullptr) return;
  ThreadPins& pins = t_pins;
  if (pins.record == nullptr) {
    pins.record = AcquireRecord();
    if (pins.record == nullptr) return;
  }
  if (pins.depth == kSlotsPerThread) return;
  std::atomic<Tracer*>* slot = &pins.record->slots[pins.depth];
  slot->store(tracer, std::memory_order_seq_cst);
  if (g_tracer.load(std::memory_order_seq_cst) != tracer) {
    slot->store(nullptr, std::memory_order_release);
    return;
  }
  ++pins.depth;
  slot_ = slot;
}

TracerPin::~TracerPin() {
  if (slot_ == nullptr) return;
  slot_->store(nullptr, std::memory_order_release);
  --t_pins.depth;
}

bool WaitUntilUnpinned(const Tracer* tracer) {
  const PinRecord* own = t_pins.record;
  for (PinRecord* record = g_pin_records.load(std::memory_order_seq_cst); record != nullptr;
       record = record->next) {
    for (std::atomic<Tracer*>& slot : record->slots) {
      if (record == own) {
        if (slot.load(std::memory_order_relaxed) == tracer) return false;
        continue;
      }
      // A pin lasts one line write at most, so give way to the writer rather than spin.
      for (unsigned round = 0; slot.load(std::memory_order_seq_cst) == tracer; ++round) {
        Sleep(round < 100 ? 0 : 1);
      }
    }
  }
  return true;
}
