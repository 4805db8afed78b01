// Connections and TLS sessions kept between requests. Every request makes its own session,
// connection and request handles, as callers of this interface must; what the network allows
// to be kept (an open connection, a TLS session to resume) is kept here, for the process, so
// that a second request to the same server costs no new handshake.
#pragma once

#include <curl/curl.h>

#include <string>

namespace winhttp_internal {

// How long a pooled connection may wait unused before it is closed instead of reused.
constexpr long kPooledConnectionMaxIdleSeconds = 30;

// The share that holds the connections and TLS sessions of the requests that may use one
// another's: `key` names everything that makes two connections interchangeable beyond what
// libcurl compares itself (scheme, host, port, proxy and tunnel): the proxy's credentials,
// revocation checking, the trust store in force. Null when none can be made (the request
// then connects afresh). Worker thread only.
CURLSH* ConnectionPoolFor(const std::string& key);

// Closes every pooled connection and forgets the TLS sessions; the worker has stopped, or is
// about to be started again by the caller. Safe to call at any time the worker does not run.
void ClosePooledConnections();

// libcurl looks at its kept connections at most once a second before it picks one, so one that
// the server closed, or sent bytes on after its answer, in the meantime would be reused: the
// request would fail, or read those bytes as its answer. So the layer watches the sockets of
// kept connections itself. Worker thread only, like everything that touches the connections.
//   PooledSocketIdle: a transfer on `socket` ended and libcurl may keep its connection.
//   PooledSocketBusy: a request goes out on `socket` (a kept connection reused).
//   PooledSocketClosed: libcurl closes `socket`, as CURLOPT_CLOSESOCKETFUNCTION.
//   ShutDownStalePooledSockets: before a transfer starts, every idle socket with something to
//     read (bytes, or the end of the stream) is shut down, so that libcurl finds it dead, or,
//     should it reuse it anyway, fails on it before any answer and retries on a new connection.
void PooledSocketIdle(curl_socket_t socket);
void PooledSocketBusy(curl_socket_t socket);
int PooledSocketClosed(void* context, curl_socket_t socket);
void ShutDownStalePooledSockets();

// For tests: how long a connection may stay idle in the pool (seconds; 0 restores the default).
void SetPooledConnectionMaxIdle(long seconds);
long PooledConnectionMaxIdle();

}  // namespace winhttp_internal
