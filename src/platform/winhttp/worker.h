// The layer's one worker thread. It owns a libcurl multi handle and every easy handle in
// it (libcurl does no locking, so every libcurl call on them is made here), runs the
// callers' asynchronous steps that the public calls hand over, and delivers every
// notification except HANDLE_CREATED, which the creating call delivers itself, and those that
// a call completes inside itself: a read that received bytes fill or that finds the body's end,
// and the closing of a handle with nothing left to stop (a session or connection whose handles
// are all closed, a request whose transfer is over or never began).
//
// The thread starts with the first handle and ends a second after the last handle has
// delivered its closing notification, unless a new handle came meanwhile: a program that asks
// for one token after another keeps one worker, and one that has closed all its handles runs
// no thread of ours soon after.
#pragma once

#include <memory>

#include "winhttp/objects.h"

namespace winhttp_internal {

enum class TaskKind { kSend, kReceive, kRead, kClose };

struct Task {
  TaskKind kind = TaskKind::kClose;
  std::shared_ptr<Object> object;
  char* buffer = nullptr;  // kRead: the caller's buffer and its size
  DWORD size = 0;
  int caller_cpu = -1;  // kRead: the processor the caller ran on; -1 when unknown
};

// Hands `task` to the worker and wakes it; with `wake` false, only a worker about to wait looks
// at it first, and one already waiting finds it when the network wakes it: for a task that
// has nothing to do before then. Call with Lock() held.
void PostTaskLocked(Task task, bool wake = true);
// Wakes the worker to look at its transfers again (one that may resume). Call with Lock() held.
void WakeWorkerLocked();

// Counts a new handle and starts the worker if it is not running. Call with Lock() held.
void HandleOpenedLocked();

// Asks the worker to stop and wakes it, whatever it is doing; it leaves once the tasks it holds
// are done, without waiting for more. Handles left open deliver nothing more. Call without
// Lock(); callable on the worker itself (from a status callback).
void RequestWorkerStop();
// RequestWorkerStop, then waits for the worker to leave: what the process's exit and the
// library's unload do (on the worker itself it does not wait). A handle opened afterwards starts
// a new worker.
void StopWorker();
// Waits for a worker asked to stop to leave (the second half of StopWorker).
void JoinWorker();

// For tests of the worker's life: whether it runs, whether it is in (or about to enter) its
// wait for libcurl's sockets, and how long that wait lasts with nothing to do (1000 ms).
bool WorkerRunning();
bool WorkerWaiting();
void SetWorkerIdleWait(int milliseconds);

// Delivers `object`'s closing notification once it is closed and its children have delivered
// theirs, then lets its parent follow; each object's closing goes out once, whichever thread
// gets there. Call without Lock().
void FinishClose(std::shared_ptr<Object> object);

// Calls `object`'s status callback for `status` when the callback is set and the mask asks
// for it. Nothing is delivered once the closing notification went out, and after
// WinHttpCloseHandle only what the close itself causes (`after_close`). Call without Lock().
void Notify(Object& object, DWORD status, void* information, DWORD information_length,
            bool after_close = false);

// The worker's side of one request's transfer (transfer.cc).
// Builds the easy handle from the request's settings and starts it in `multi`; on failure
// records the WinHTTP error in the transfer, to be reported as the send's error.
void StartTransfer(CURLM* multi, Request& request);
// libcurl reported the transfer done with `result`.
void FinishTransfer(CURLM* multi, Request& request, CURLcode result);
// Takes the easy handle out of `multi` and frees it (a close, or the end of the transfer).
void StopTransfer(CURLM* multi, Request& request);
// Moves received body bytes into the caller's pending read.
void ServePendingRead(Request& request);
// Resumes a transfer paused for want of room once the piece libcurl holds back fits.
void ResumeTransfer(Request& request);
// The body bytes received and not yet read.
size_t BufferedBodyBytes(Transfer& transfer);
// On the caller's thread, with Lock() held and no read outstanding: takes a read of up to
// `size` bytes from the body bytes already received, into `*taken`, when that many are there
// or the body has ended (then what is left, maybe nothing: the end of the body), and wakes the
// worker when that made room for a paused transfer. False, with nothing taken, otherwise.
bool TakeBufferedRead(Request& request, char* buffer, DWORD size, DWORD* taken);

}  // namespace winhttp_internal
