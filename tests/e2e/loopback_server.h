// A loopback HTTP server for the window tests: a page from another origin on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace storloom::e2e {

// Answers every connection with one small HTML page, until stopped.
class LoopbackPageServer {
 public:
  LoopbackPageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the value initialisation, so the kernel picks a free one at bind.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    // Reads back the address the kernel gave the socket; without this port() could not tell a test
    // where to connect.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, once the socket listens and port_ is set, because serve() uses fd_ from its
    // first step.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPageServer() {
    // Set before the shutdown, which wakes a thread blocked in accept4; that call then fails and
    // serve() returns, so the join can complete.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buffer[4096];
      (void)::recv(client, buffer, sizeof buffer, 0);
      const std::string body = "<!doctype html><title>elsewhere</title><p>a remote page</p>";
      // Content-Length is taken from the body itself, so the two stay in step when the page text
      // changes.
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace storloom::e2e
