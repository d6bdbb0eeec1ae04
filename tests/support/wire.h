// Plain blocking sockets for wire-level tests of the local proxy port: a TCP client that sends
// crafted bytes and reads with a time limit, a UDP socket, a UDP echo server, an HTTP origin
// that records the heads it receives and a TCP server with a thread per connection. They use
// the kernel directly, so they share no code with what they test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::testing {

using namespace std::chrono_literals;

class WireClient {
 public:
  explicit WireClient(uint16_t port, std::chrono::milliseconds timeout = 5s);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool Ok() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Exactly `n` bytes, or fewer when the stream ends or the time limit passes.
  std::string Recv(size_t n);
  // Up to and including the first `end` (all that came when the stream ended or the time limit
  // passed first).
  std::string RecvUntil(std::string_view end);
  // Up to and including the empty line of an HTTP head.
  std::string RecvHead() { return RecvUntil("\r\n\r\n"); }

  // Everything until the stream ends (or the time limit passes), and how it ended.
  struct Rest {
    std::string data;
    bool eof = false;        // orderly end
    bool reset = false;      // connection reset
    bool timed_out = false;  // still open
  };
  Rest RecvAll();
  void ShutdownWrite();
  void Close();

 private:
  int fd_ = -1;
};

class UdpSocket {
 public:
  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool Ok() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }
  bool SendTo(uint16_t port, std::string_view bytes);
  // The next datagram, or none within `timeout`.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A SOCKS5 UDP association (no authentication) with the proxy on 127.0.0.1:`proxy_port`:
// datagrams to IPv4 destinations through the relay the proxy names. The association ends with
// the object (its TCP connection closes).
class Socks5Udp {
 public:
  explicit Socks5Udp(uint16_t proxy_port);
  ~Socks5Udp();
  Socks5Udp(const Socks5Udp&) = delete;
  Socks5Udp& operator=(const Socks5Udp&) = delete;

  bool Ok() const { return udp_ >= 0; }
  bool SendTo(const std::string& ipv4, uint16_t port, std::string_view bytes);
  // The payload of the next datagram, or none within `timeout`.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout);

 private:
  int tcp_ = -1, udp_ = -1;
  uint16_t relay_port_ = 0;
};

// Answers every datagram with the same bytes, from its own thread.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  bool Ok() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An HTTP origin: reads each connection's head (up to the empty line), records it, writes
// `response` and closes after the client does or after a second.
class HeadRecorder {
 public:
  explicit HeadRecorder(std::string response);
  ~HeadRecorder();
  bool Ok() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }
  std::vector<std::string> Heads();
  // Waits until `n` heads arrived or `timeout` passed.
  std::vector<std::string> WaitHeads(size_t n, std::chrono::milliseconds timeout = 5s);

 private:
  void Serve(int fd);

  std::string response_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// A TCP server on 127.0.0.1 (a port the kernel picks) that hands each connection to `serve`
// on a thread of its own. Its end shuts every connection down (which ends the reads `serve`
// waits in), joins the threads and closes the sockets.
class ThreadedTcpServer {
 public:
  explicit ThreadedTcpServer(std::function<void(int fd)> serve);
  ~ThreadedTcpServer();
  ThreadedTcpServer(const ThreadedTcpServer&) = delete;
  ThreadedTcpServer& operator=(const ThreadedTcpServer&) = delete;

  bool Ok() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }

 private:
  const std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

// Blocking reads and writes for a `serve`: all `n` bytes, or false when the stream ends first
// or fails.
bool ReadFull(int fd, void* buf, size_t n);
bool WriteAll(int fd, const void* buf, size_t n);
// Sends back every byte the peer sends; when the peer ends its side (or the stream fails),
// ends the sending side.
void EchoUntilEnd(int fd);

}  // namespace qv::testing
