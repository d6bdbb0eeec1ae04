// A small loopback server for the HTTP upgrade and WebSocket transports, written from RFC 6455
// and HTTP/1.1: it records each request head, answers the upgrade, and then echoes the stream
// (as unmasked binary frames for WebSocket, as raw bytes for a plain upgrade). Early data that
// a client put in the path or a header is echoed first.
#pragma once

#include <openssl/evp.h>

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "tests/support/loop_server.h"
#include "kit/text/base64.h"

namespace qv::testing {

class UpgradeServer {
 public:
  enum class Mode { kWebSocket, kRawUpgrade };
  struct Options {
    Mode mode = Mode::kWebSocket;
    // Sent as the whole response head instead of the proper one (for refusal tests); "{accept}"
    // becomes the WebSocket accept value.
    std::string response;
    // Sent right after the response head, in the same write.
    std::string greeting;
    // The path prefix after which early data is expected (WebSocket).
    std::string early_path_prefix;
    // The header that carries early data (WebSocket), canonical name.
    std::string early_header;
  };

  explicit UpgradeServer(Options o) : s_(std::make_shared<Shared>()) { s_->o = std::move(o); }
  ~UpgradeServer() { Stop(); }

  kit::Status Start(boost::asio::any_io_executor ex) {
    return loop_.Start(ex, [s = s_](kit::net::ConnPtr c) { return Serve(s, std::move(c)); });
  }
  void Stop() { loop_.Stop(); }
  uint16_t Port() const { return loop_.Port(); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(s_->mu);
    return s_->requests;
  }

 private:
  // What the accept loop and the connections share; they may outlive the server object.
  struct Shared {
    Options o;
    std::mutex mu;
    std::vector<std::string> requests;
  };

  static std::string HeaderValue(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = head.find("\r\n", at);
    std::string v = head.substr(at, end - at);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }

  static kit::async::Task<void> Serve(std::shared_ptr<Shared> s, kit::net::ConnPtr conn) {
    const Options& o_ = s->o;
    std::string head;
    std::array<std::byte, 1> b;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
      if (!co_await kit::net::ReadFull(*conn, b)) co_return;
      head.push_back(static_cast<char>(b[0]));
    }
    {
      std::lock_guard lock(s->mu);
      s->requests.push_back(head);
    }
    const std::string key = HeaderValue(head, "Sec-WebSocket-Key");
    const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[20];
    unsigned len = 0;
    EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
    const std::string accept =
        kit::text::base64::Std.Encode(std::string_view(reinterpret_cast<char*>(md), len));
    std::string resp = o_.response;
    if (resp.empty()) {
      resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
      if (o_.mode == Mode::kWebSocket) resp += "Sec-WebSocket-Accept: {accept}\r\n";
      resp += "\r\n";
    }
    if (auto at = resp.find("{accept}"); at != std::string::npos) resp.replace(at, 8, accept);
    // Early data comes back first.
    std::string early;
    if (!o_.early_header.empty()) {
      early = HeaderValue(head, o_.early_header);
    } else if (!o_.early_path_prefix.empty()) {
      const size_t sp = head.find(' ');
      const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      if (path.rfind(o_.early_path_prefix, 0) == 0) early = path.substr(o_.early_path_prefix.size());
    }
    if (!early.empty()) {
      auto decoded = kit::text::base64::RawUrl.Decode(early);
      early = decoded ? *decoded : "";
    }
    std::string first = resp + Out(o_, o_.greeting) + Out(o_, early);
    if (!co_await conn->Write(std::as_bytes(std::span(first)))) co_return;
    if (o_.response.find(" 101 ") == std::string::npos && !o_.response.empty()) {
      conn->Close();
      co_return;
    }
    kit::net::BufferedReader r(*conn);
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      if (o_.mode == Mode::kRawUpgrade) {
        auto n = co_await r.Read(buf);
        if (!n || !co_await conn->Write(std::span(buf).first(*n))) break;
        continue;
      }
      std::array<uint8_t, 14> h;
      auto hb = std::as_writable_bytes(std::span(h));
      if (!co_await r.ReadFull(hb.first(2))) break;
      const uint8_t op = h[0] & 0x0f;
      uint64_t n = h[1] & 0x7f;
      if (n == 126) {
        if (!co_await r.ReadFull(hb.first(2))) break;
        n = kit::GetU16BE(h.data());
      } else if (n == 127) {
        if (!co_await r.ReadFull(hb.first(8))) break;
        n = kit::GetU64BE(h.data());
      }
      std::array<uint8_t, 4> mask{};
      if (!co_await r.ReadFull(std::as_writable_bytes(std::span(mask)))) break;
      std::string payload(n, '\0');
      if (!co_await r.ReadFull(std::as_writable_bytes(std::span(payload)))) break;
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
      if (op == 8) break;
      if (op != 2) continue;
      std::string out = Out(o_, payload);
      if (!co_await conn->Write(std::as_bytes(std::span(out)))) break;
    }
    conn->Close();
  }

  // A binary frame from the server (unmasked), or the raw bytes.
  static std::string Out(const Options& o_, const std::string& payload) {
    if (payload.empty()) return "";
    if (o_.mode == Mode::kRawUpgrade) return payload;
    std::string f = "\x82";
    if (payload.size() <= 125) {
      f.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xffff) {
      f.push_back(126);
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      f.push_back(127);
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xff));
    }
    return f + payload;
  }

  std::shared_ptr<Shared> s_;
  LoopServer loop_;
};

}  // namespace qv::testing
