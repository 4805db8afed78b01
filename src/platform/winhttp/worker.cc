// The handle table and the worker thread: tasks in, libcurl driven, notifications out.
#include "winhttp/worker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "winhttp/connection_pool.h"

namespace winhttp_internal {
namespace {

struct WorkerState {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> table;
  uintptr_t next_handle = 0x10000;
  size_t live_objects = 0;  // handles whose closing notification is still to come
  std::vector<Task> tasks;
  bool running = false;
  // Asked to stop (the process's exit, the library's unload): written under `lock`, read by the
  // worker just before it waits, so a stop that came while it worked is not waited out.
  std::atomic<bool> stopping = false;
  std::thread thread;
  CURLM* multi = nullptr;  // the running worker's; null once it has left its loop
  // How long a worker with nothing to do waits before it looks again. Tests of the worker's
  // waking make it long, so that a wake-up that is lost shows as a worker that never leaves.
  std::atomic<int> idle_wait_ms = 1000;
  // Wakes the worker from its wait on libcurl's sockets. Written only while the worker waits
  // or is about to: a worker that is busy looks at `tasks_waiting` before it waits again, so
  // a read posted while it receives costs no system call on either side.
  int wake_fd = -1;  // an eventfd, made once and kept for the process
  std::atomic<bool> tasks_waiting = false;
  std::atomic<bool> sleeping = false;
};

WorkerState& State() {
  static WorkerState state;
  return state;
}

void WorkerMain(CURLM* multi);

// Where the worker runs. While a long body streams, the caller asks for a read, waits for its
// notification, and asks again, and the worker waits for the next read, so the two take turns:
// on one processor each hand-off is a switch between two threads, while across processors it
// wakes an idle one, which on a virtual machine costs several times as much (about 9 against
// 30 to 80 microseconds a round trip measured here). So a transfer whose reads keep waiting for
// the worker moves it to the caller's processor, and again when the caller has asked from
// another processor for several such reads in a row: the system may settle the caller
// elsewhere for good (beside the body's sender, say), and a worker left behind would hand
// every later read across (a 64 MiB read then ran at a third of its speed, in about a quarter
// of the runs), while a caller woken elsewhere for a read or two is not worth a move. Where
// the system keeps waking the caller on the processor the worker has just left, the worker
// moves every few reads (some 70 times in a 64 MiB body), which measured no slower than
// staying behind. A short exchange (a token's answer is read at once) leaves the worker where
// the system puts it: pinning it for every request moved it back and forth with the caller,
// and kept it from the processor where the answer's sender had just run. Once no transfer is
// left the worker may run anywhere again. A processor the process may not use refuses the
// move, and the worker stays where it is.
class Placement {
 public:
  Placement() {
    has_original_ = pthread_getaffinity_np(pthread_self(), sizeof(original_), &original_) == 0;
  }

  // A read of `request` that the worker serves, asked for on `caller_cpu` (-1: unknown).
  void ReadWaited(Request& request, int caller_cpu) {
    int waited = ++request.transfer.reads_waited;
    if (waited < kReadsBeforeFollowing) return;
    reads_away_ = caller_cpu == cpu_ ? 0 : reads_away_ + 1;
    if (waited > kReadsBeforeFollowing && reads_away_ < kReadsAwayBeforeFollowing) return;
    reads_away_ = 0;
    if (!has_original_ || caller_cpu < 0 || caller_cpu == cpu_ || caller_cpu >= CPU_SETSIZE ||
        !CPU_ISSET(caller_cpu, &original_)) {
      return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(caller_cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0) cpu_ = caller_cpu;
  }

  // No transfer is left.
  void Idle() {
    reads_away_ = 0;
    if (cpu_ < 0) return;
    pthread_setaffinity_np(pthread_self(), sizeof(original_), &original_);
    cpu_ = -1;
  }

 private:
  // A token's answer takes one read at most that waits for its bytes; a body that makes the
  // caller wait this often is a long one.
  static constexpr int kReadsBeforeFollowing = 3;
  // Waited reads in a row asked from another processor before the worker follows again.
  static constexpr int kReadsAwayBeforeFollowing = 4;
  cpu_set_t original_;
  bool has_original_ = false;
  int cpu_ = -1;  // the processor the worker is held to; -1 while it may run anywhere
  int reads_away_ = 0;
};

// How long a worker whose last handle has closed waits for the next before it leaves. A
// program that asks for one token after another closes every handle between two tokens;
// starting a thread and a multi handle again for each cost more than the request itself.
constexpr std::chrono::milliseconds kLinger{1000};

// Waits for libcurl's sockets, its next time-out, or a task, unless a task came in already;
// with nothing to do, for at most `idle_wait_ms`.
void WaitForWork(CURLM* multi, int idle_wait_ms) {
  WorkerState& state = State();
  state.sleeping.store(true);
  // A stop is asked for once: when it came while the worker was busy, its wake-up has gone to
  // the wait it ended, and this wait would last its whole time-out.
  if (!state.tasks_waiting.load() && !state.stopping.load()) {
    curl_waitfd wake{state.wake_fd, CURL_WAIT_POLLIN, 0};
    // Without the eventfd (the process ran out of descriptors) tasks are found by looking
    // often instead.
    curl_multi_poll(multi, &wake, state.wake_fd >= 0 ? 1 : 0, state.wake_fd >= 0 ? idle_wait_ms : 1,
                    nullptr);
    if (wake.revents != 0) {
      uint64_t count = 0;
      ssize_t got = read(state.wake_fd, &count, sizeof(count));
      (void)got;
    }
  }
  state.sleeping.store(false);
}

// At exit or unload: the worker (still running with handles left open, or lingering after the
// last close for the process's next session) is stopped and joined, so that no thread of ours
// outlives the objects it uses.
struct WorkerJoiner {
  ~WorkerJoiner() { StopWorker(); }
};
// Constructed after State() so that it is destroyed before the table.
WorkerJoiner& Joiner() {
  State();
  static WorkerJoiner joiner;
  return joiner;
}

// The asynchronous call that a request has outstanding, for its error notification.
DWORD_PTR PendingApi(Request& request) {
  Transfer& transfer = request.transfer;
  if (!transfer.send_complete) return API_SEND_REQUEST;
  if (transfer.receive_pending) return API_RECEIVE_RESPONSE;
  if (transfer.read_pending) return API_READ_DATA;
  return 0;
}

void NotifyError(Request& request, DWORD_PTR api, DWORD error, bool after_close = false) {
  WINHTTP_ASYNC_RESULT result{api, error};
  Notify(request, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof(result), after_close);
}

void SetPhase(Request& request, RequestPhase from, RequestPhase to) {
  std::lock_guard<std::mutex> hold(Lock());
  if (request.phase == from) request.phase = to;
}

void CompleteRead(Request& request) {
  Transfer& transfer = request.transfer;
  char* buffer = transfer.read_buffer;
  DWORD count = transfer.read_filled;
  transfer.read_pending = false;
  transfer.read_buffer = nullptr;
  transfer.read_size = transfer.read_filled = 0;
  {
    std::lock_guard<std::mutex> hold(Lock());
    request.read_in_flight = false;
  }
  Notify(request, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, buffer, count);
}

// Delivers what the request's transfer has made ready, in the order of the exchange: the
// send's completion, the headers, then reads; a failure goes to the call that waits for it.
void Pump(Request& request) {
  Transfer& transfer = request.transfer;
  {
    std::lock_guard<std::mutex> hold(Lock());
    if (request.closed || request.phase == RequestPhase::kCreated) return;
  }
  bool sent = transfer.request_header_out &&
              transfer.body_bytes_out >= static_cast<curl_off_t>(request.body.size());
  // A response that starts before the body went out (or a finished transfer) ends sending.
  if (!transfer.send_complete &&
      (sent || transfer.headers_final || (transfer.finished && transfer.error == 0))) {
    transfer.send_complete = true;
    SetPhase(request, RequestPhase::kSending, RequestPhase::kSent);
    Notify(request, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, nullptr, 0);
  }
  if (transfer.receive_pending && transfer.headers_final) {
    transfer.receive_pending = false;
    SetPhase(request, RequestPhase::kReceiving, RequestPhase::kHeaders);
    Notify(request, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, nullptr, 0);
  }
  if (transfer.read_pending) {
    ServePendingRead(request);
    bool body_ended = transfer.finished && BufferedBodyBytes(transfer) == 0;
    if (transfer.read_filled > 0 || transfer.read_size == 0 ||
        (body_ended && transfer.error == 0)) {
      CompleteRead(request);
    }
  }
  // After the read's notification: the caller waits for it, the piece libcurl holds back can
  // wait for the caller.
  ResumeTransfer(request);
  if (transfer.finished && transfer.error != 0) {
    DWORD_PTR api = PendingApi(request);
    bool data_left = api == API_READ_DATA && BufferedBodyBytes(transfer) > 0;
    if (api != 0 && !data_left) {
      if (api == API_SEND_REQUEST) transfer.send_complete = true;  // reported once
      transfer.receive_pending = false;
      transfer.read_pending = false;
      if (api == API_READ_DATA) {
        std::lock_guard<std::mutex> hold(Lock());
        request.read_in_flight = false;
      }
      if (transfer.error == ERROR_WINHTTP_SECURE_FAILURE) {
        DWORD flags = transfer.secure_failure_flags;
        Notify(request, WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, &flags, sizeof(flags));
      }
      NotifyError(request, api, transfer.error);
    }
  }
}

void RunTask(CURLM* multi, Task& task, std::vector<std::shared_ptr<Request>>& active) {
  auto request = task.object->kind == ObjectKind::kRequest
                     ? std::static_pointer_cast<Request>(task.object)
                     : nullptr;
  switch (task.kind) {
    case TaskKind::kSend:
      StartTransfer(multi, *request);
      active.push_back(request);
      break;
    case TaskKind::kReceive:
      request->transfer.receive_pending = true;
      break;
    case TaskKind::kRead:
      request->transfer.read_buffer = task.buffer;
      request->transfer.read_size = task.size;
      request->transfer.read_filled = 0;
      request->transfer.read_pending = true;
      break;
    case TaskKind::kClose:
      if (request != nullptr) {
        // The close stops the transfer at once; a step the caller still waits for ends with
        // the cancellation, before the closing notification.
        bool in_exchange;
        {
          std::lock_guard<std::mutex> hold(Lock());
          in_exchange = request->phase != RequestPhase::kCreated;
        }
        DWORD_PTR api = in_exchange ? PendingApi(*request) : 0;
        StopTransfer(multi, *request);
        if (api != 0) NotifyError(*request, api, ERROR_WINHTTP_OPERATION_CANCELLED, true);
        request->transfer.read_pending = request->transfer.receive_pending = false;
        request->transfer.send_complete = true;
        std::erase(active, request);
        std::lock_guard<std::mutex> hold(request->transfer.body_lock);
        request->transfer.body.Release();
      }
      FinishClose(task.object);
      break;
  }
}

// Requests closed on their callers' threads, their transfers over, leave the worker's list.
void DropClosedRequests(std::vector<std::shared_ptr<Request>>& active) {
  std::lock_guard<std::mutex> hold(Lock());
  std::erase_if(active,
                [](const std::shared_ptr<Request>& request) { return request->closing_claimed; });
}

// A notification may run caller code that closes handles, so the requests are pumped from a
// copy (`scratch`, kept by the caller so that its storage serves every round).
void PumpAll(const std::vector<std::shared_ptr<Request>>& active,
             std::vector<std::shared_ptr<Request>>& scratch) {
  scratch.assign(active.begin(), active.end());
  for (auto& request : scratch) Pump(*request);
  scratch.clear();
}

void WorkerMain(CURLM* multi) {
  // Named, so that a look at the process's threads tells the layer's own apart.
  pthread_setname_np(pthread_self(), "winhttp-worker");
  std::vector<std::shared_ptr<Request>> active;
  std::vector<std::shared_ptr<Request>> scratch;
  // Swapped with the queue each round, so the two vectors' storage is reused instead of
  // every post allocating anew.
  std::vector<Task> tasks;
  Placement placement;
  // When the worker leaves if no handle comes; set while it has no handle and nothing to do.
  std::optional<std::chrono::steady_clock::time_point> leave_at;
  for (;;) {
    int idle_wait_ms = State().idle_wait_ms.load();
    {
      std::lock_guard<std::mutex> hold(State().lock);
      tasks.swap(State().tasks);
      State().tasks_waiting.store(false);
      auto now = std::chrono::steady_clock::now();
      if (!tasks.empty() || State().live_objects > 0) {
        leave_at.reset();
      } else if (!leave_at) {
        leave_at = now + kLinger;
      }
      if ((tasks.empty() && State().stopping) || (leave_at && now >= *leave_at)) {
        State().running = false;
        State().multi = nullptr;
        break;
      }
      if (leave_at) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*leave_at - now).count();
        idle_wait_ms = std::min(idle_wait_ms, static_cast<int>(left));
      }
    }
    for (Task& task : tasks) {
      if (task.kind == TaskKind::kRead) {
        placement.ReadWaited(static_cast<Request&>(*task.object), task.caller_cpu);
      }
      RunTask(multi, task, active);
    }
    bool had_tasks = !tasks.empty();
    tasks.clear();
    // A read that buffered bytes can serve completes before libcurl is driven: receiving
    // more can wait, the caller waiting for the read cannot.
    if (had_tasks) PumpAll(active, scratch);
    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Request* request = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &request);
      if (request != nullptr) FinishTransfer(multi, *request, message->data.result);
    }
    PumpAll(active, scratch);
    DropClosedRequests(active);
    if (active.empty()) placement.Idle();
    WaitForWork(multi, idle_wait_ms);
  }
  for (auto& request : active) StopTransfer(multi, *request);
  active.clear();
  curl_multi_cleanup(multi);
}

}  // namespace

std::mutex& Lock() { return State().lock; }

void FinishClose(std::shared_ptr<Object> object) {
  while (object != nullptr) {
    {
      // Claimed under the lock: the worker, ending a child's close, and a caller closing the
      // parent inside WinHttpCloseHandle may both find the parent ready.
      std::lock_guard<std::mutex> hold(Lock());
      if (!object->closed || object->open_children > 0 || object->closing_claimed) return;
      object->closing_claimed = true;
    }
    HINTERNET handle = object->handle;
    Notify(*object, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &handle, sizeof(handle), true);
    std::shared_ptr<Object> parent;
    {
      std::lock_guard<std::mutex> hold(Lock());
      object->closing_delivered = true;
      parent = std::move(object->parent);
      if (parent != nullptr) --parent->open_children;
      // Not woken for this: the worker lingers after the last close anyway, and finds it out
      // at its next look, which spares a token's last close a wake-up of another thread.
      --State().live_objects;
    }
    object = std::move(parent);
  }
}

Request::~Request() {
  // Normally freed by the close on the worker; this covers a process that exits with the
  // handle open, after the worker has stopped.
  if (transfer.easy != nullptr) curl_easy_cleanup(transfer.easy);
  curl_slist_free_all(transfer.header_list);
}

HINTERNET InsertObject(std::shared_ptr<Object> object) {
  WorkerState& state = State();
  HINTERNET handle = reinterpret_cast<HINTERNET>(state.next_handle);
  state.next_handle += 8;
  object->handle = handle;
  state.table.emplace(reinterpret_cast<uintptr_t>(handle), std::move(object));
  HandleOpenedLocked();
  return handle;
}

std::shared_ptr<Object> FindObjectLocked(HINTERNET handle) {
  auto found = State().table.find(reinterpret_cast<uintptr_t>(handle));
  return found == State().table.end() ? nullptr : found->second;
}

void RemoveObjectLocked(HINTERNET handle) {
  State().table.erase(reinterpret_cast<uintptr_t>(handle));
}

void WakeWorkerLocked() {
  WorkerState& state = State();
  // Sequentially consistent, against the worker's store to `sleeping` and load of
  // `tasks_waiting`: either the worker sees the task or this sees it about to wait.
  state.tasks_waiting.store(true);
  if (state.wake_fd >= 0 && state.sleeping.exchange(false)) {
    uint64_t one = 1;
    // Fails only when the counter is full, and a full counter wakes the worker too.
    ssize_t written = write(state.wake_fd, &one, sizeof(one));
    (void)written;
  }
}

void PostTaskLocked(Task task, bool wake) {
  State().tasks.push_back(std::move(task));
  if (wake) {
    WakeWorkerLocked();
  } else {
    State().tasks_waiting.store(true);
  }
}

void HandleOpenedLocked() {
  static std::once_flag curl_initialised;
  std::call_once(curl_initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Joiner();
  WorkerState& state = State();
  if (!state.running) {
    // The previous worker has left its loop and touches nothing shared any more.
    if (state.thread.joinable()) state.thread.join();
    if (state.wake_fd < 0) state.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A thread that cannot start throws (the opening call fails with it) and leaves the state
    // as it was, so the next handle tries again.
    std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), &curl_multi_cleanup);
    state.stopping = false;
    state.thread = std::thread(WorkerMain, multi.get());
    state.multi = multi.release();
    state.running = true;
  }
  ++state.live_objects;
}

void RequestWorkerStop() {
  WorkerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.stopping = true;
  // Whatever the worker is doing, and however its tasks' wake-ups went: libcurl's own wake-up
  // ends the wait it is in or the next one it starts.
  if (state.multi != nullptr) curl_multi_wakeup(state.multi);
}

void StopWorker() {
  RequestWorkerStop();
  JoinWorker();
  // The pooled connections go with the worker that used them (at exit, at unload); a worker
  // that is still leaving (the stop ran on it) keeps them for the process's end. Under the
  // lock, so that no new worker starts using them meanwhile.
  std::lock_guard<std::mutex> hold(State().lock);
  if (!State().running) ClosePooledConnections();
}

void JoinWorker() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(State().lock);
    thread = std::move(State().thread);
  }
  if (!thread.joinable()) return;
  // A process that exits from a status callback runs this on the worker, which cannot wait
  // for itself; it leaves when the callback returns.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

bool WorkerRunning() {
  std::lock_guard<std::mutex> hold(State().lock);
  return State().running;
}

bool WorkerWaiting() { return State().sleeping.load(); }

void SetWorkerIdleWait(int milliseconds) { State().idle_wait_ms.store(milliseconds); }

void Notify(Object& object, DWORD status, void* information, DWORD information_length,
            bool after_close) {
  WINHTTP_STATUS_CALLBACK callback;
  DWORD mask;
  DWORD_PTR context;
  {
    std::lock_guard<std::mutex> hold(Lock());
    if (object.closing_delivered || (object.closed && !after_close)) return;
    callback = object.callback;
    mask = object.notification_mask;
    context = object.context;
  }
  if (callback != nullptr && (mask & status) != 0) {
    callback(object.handle, context, status, information, information_length);
  }
}

}  // namespace winhttp_internal
