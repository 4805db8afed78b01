#include "winhttp/connection_pool.h"

#include <atomic>
#include <map>
#include <mutex>

namespace winhttp_internal {
namespace {

struct Pool {
  std::mutex lock;  // the worker makes shares; a stopping process closes them from elsewhere
  std::map<std::string, CURLSH*> shares;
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

void SetPooledConnectionMaxIdle(long seconds) {
  ThePool().max_idle_seconds.store(seconds > 0 ? seconds : kPooledConnectionMaxIdleSeconds);
}

long PooledConnectionMaxIdle() { return ThePool().max_idle_seconds.load(); }

}  // namespace winhttp_internal
