// Calls that must not wait on a FIFO: a check that lets a waiting call go instead of hanging
// the test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace test_support {

// Runs `call` on a thread of its own and says whether it came back by itself. An open that
// waits on the FIFO at `fifo` for its other end is let go by opening that end, so a test of a
// call that waits fails instead of hanging.
inline bool ReturnsWithoutWaitingOn(const std::string& fifo, const std::function<void()>& call) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread thread([&] {
    call();
    done.set_value();
  });
  bool returned = finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    int other_end = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (other_end >= 0) close(other_end);
  }
  thread.join();
  return returned;
}

}  // namespace test_support
