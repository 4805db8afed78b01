// The sockets libcurl opens for the layer follow the layer's descriptor rule: never 0-2.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include "win32/descriptors.h"

namespace winhttp_internal {

// CURLOPT_OPENSOCKETFUNCTION for every easy handle the layer makes: the socket libcurl would
// open, closed on exec, and moved above the standard streams when the process started
// without one of them (a socket on descriptor 1 would carry what the process prints).
inline curl_socket_t OpenCurlSocket(void* /*context*/, curlsocktype /*purpose*/,
                                    curl_sockaddr* address) {
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  fd = tovrel::platform::AboveStandardStreams(fd);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace winhttp_internal
