// A listening TCP socket on 127.0.0.1 at a free port, for tests that serve raw HTTP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace quarvel::core::testing {

struct Listener {
  int socket = -1;  // -1 when it could not listen
  std::uint16_t port = 0;
};

inline Listener listen_on_loopback(int backlog = 8) {
  Listener out{::socket(AF_INET, SOCK_STREAM, 0), 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if (out.socket < 0 || ::bind(out.socket, raw, length) != 0 ||
      ::listen(out.socket, backlog) != 0 || ::getsockname(out.socket, raw, &length) != 0) {
    if (out.socket >= 0) ::close(out.socket);
    return {};
  }
  out.port = ntohs(address.sin_port);
  return out;
}

}  // namespace quarvel::core::testing
