#include "winhttp/connection_pool.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace winhttp_internal {
namespace {

struct Pool {
  std::mutex lock;  // the worker makes shares; a stopping process closes them from elsewhere
  std::map<std::string, CURLSH*> shares;
  // Its own lock: closing the shares closes their sockets.
  std::mutex sockets_lock;
  std::set<curl_socket_t> idle_sockets;
  std::atomic<long> max_idle_seconds{kPooledConnectionMaxIdleSeconds};
};

// Never destroyed: the process's exit closes the pool through the worker's stop, after the
// worker has left, whatever the order of static destructors.
Pool& ThePool() {
  static auto* pool = new Pool;
  return *pool;
}

CURLSH* MakeShare() {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  // Connections and TLS sessions only: cookies are never kept, and name lookups follow the
  // system's answers as they change.
  if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return nullptr;
  }
  return share;
}

}  // namespace

CURLSH* ConnectionPoolFor(const std::string& key) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  auto found = pool.shares.find(key);
  if (found != pool.shares.end()) return found->second;
  CURLSH* share = MakeShare();
  if (share != nullptr) pool.shares.emplace(key, share);
  return share;
}

void ClosePooledConnections() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  for (auto it = pool.shares.begin(); it != pool.shares.end();) {
    // A share that a request's handle still holds stays until a later close.
    if (curl_share_cleanup(it->second) == CURLSHE_OK) {
      it = pool.shares.erase(it);
    } else {
      ++it;
    }
  }
}

void PooledSocketIdle(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return;
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.sockets_lock);
  pool.idle_sockets.insert(socket);
}

void PooledSocketBusy(curl_socket_t socket) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.sockets_lock);
  pool.idle_sockets.erase(socket);
}

int PooledSocketClosed(void*, curl_socket_t socket) {
  PooledSocketBusy(socket);
  return close(socket);
}

void ShutDownStalePooledSockets() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.sockets_lock);
  if (pool.idle_sockets.empty()) return;
  std::vector<pollfd> watched;
  for (curl_socket_t socket : pool.idle_sockets) watched.push_back({socket, POLLIN, 0});
  if (poll(watched.data(), watched.size(), 0) <= 0) return;
  for (const pollfd& entry : watched) {
    if (entry.revents == 0) continue;
    // Still libcurl's to close; it now reads the end of the stream on it at once.
    shutdown(entry.fd, SHUT_RDWR);
    pool.idle_sockets.erase(entry.fd);
  }
}

void SetPooledConnectionMaxIdle(long seconds) {
  ThePool().max_idle_seconds.store(seconds > 0 ? seconds : kPooledConnectionMaxIdleSeconds);
}

long PooledConnectionMaxIdle() { return ThePool().max_idle_seconds.load(); }

}  // namespace winhttp_internal
