/*
 * Runs a small HTTP server for memory figures on one background thread. Start checks the address
 * and binds the socket on the caller's thread, so those errors are returned directly, then starts
 * the thread that runs the io_context. There Accept spawns one Serve per connection, which reads a
 * single request, gets the reply from Answer, writes it and closes. Close posts the shutdown to
 * that same thread and joins it before the shared State can go away.
 */
#include "pelorix/box/debug.h"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <fstream>
#include <thread>

#include "kit/http/server.h"
#include "kit/json/json.h"
#include "kit/net/addr.h"
#include "kit/text/number.h"
#include "kit/url/url.h"

namespace pelorix::box {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Indexed by the power in SizeText, which stops at 6, the last entry. A 64-bit count stays below
// 16 EB, so no further unit is needed.
constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};

// The fields of /proc/self/status that the memory page shows, read in one pass: the main stack
// in KiB ("VmStk:  132 kB") and the thread count ("Threads: 4").
struct ProcessStatus {
  uint64_t stack_kib = 0;
  uint64_t threads = 0;
};

// The offsets 6 and 8 are the lengths of the prefixes. strtoull skips the blanks after the colon
// and stops at " kB". If the file cannot be opened the loop does not run and both figures stay 0.
ProcessStatus ReadProcessStatus() {
  ProcessStatus out;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmStk:", 0) == 0) out.stack_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) out.threads = std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return out;
}

std::string MemoryPage() {
  struct mallinfo2 mi = mallinfo2();
  struct rusage ru {};
  double rss = 0;
  // On Linux ru_maxrss is the peak in KiB, not the current size. The integer division drops the
  // fraction: 51300 KiB gives 50.
  if (getrusage(RUSAGE_SELF, &ru) == 0) rss = static_cast<double>(ru.ru_maxrss / 1024);
  kit::json::OrderedJson page = kit::json::OrderedJson::object();
  // Bytes in use from the allocator's arenas plus those in blocks it mapped separately.
  page["heap"] = SizeText(mi.uordblks + mi.hblkhd);
  const ProcessStatus status = ReadProcessStatus();
  page["stack"] = SizeText(status.stack_kib * 1024);
  page["idle"] = SizeText(mi.fordblks);
  // The process has at least one thread, so an unread status shows 1 rather than 0.
  page["threads"] = std::max<uint64_t>(1, status.threads);
  page["rss"] = rss;
  return kit::json::WriteIndented(page);
}

constexpr std::string_view kPprofIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>Profiles are not collected by this program. Use /debug/memory for memory figures and\n"
    "/debug/gc to return free memory to the system.</p>\n"
    "</body></html>\n";

// Maps a request to a reply without touching the socket. The query is left out of the comparison;
// a target that does not parse is compared as it stands. Other methods on the gc and memory paths
// fall through to the 404.
kit::http::ServerResponse Answer(const kit::http::ServerRequest& req) {
  kit::http::ServerResponse res;
  res.keep_alive = false;
  auto parsed = kit::url::Parse(req.target);
  std::string path = parsed ? parsed->path : req.target;
  auto status = [&](int code, std::string body, const char* type) {
    res.status = code;
    res.header.Set("Content-Type", type);
    res.body = std::move(body);
    return res;
  };
  if (path == "/debug/gc" && req.method == "GET") {
    // Trimming can take a while and would hold up the server's only thread, so it runs apart. The
    // 204 says that it was asked for, not that it has finished.
    std::thread([] { malloc_trim(0); }).detach();
    res.status = 204;
    return res;
  }
  if (path == "/debug/memory" && req.method == "GET") {
    return status(200, MemoryPage(), "application/json");
  }
  if (path == "/debug/pprof") {
    res.status = 301;
    res.header.Set("Location", "/debug/pprof/");
    return res;
  }
  if (path.rfind("/debug/pprof/", 0) == 0) {
    return status(200, std::string(kPprofIndex), "text/html; charset=utf-8");
  }
  return status(404, "404 page not found\n", "text/plain; charset=utf-8");
}

asio::awaitable<void> Serve(tcp::socket socket) {
  kit::http::ServerConn conn(std::move(socket));
  // Bodies are limited to 64 KiB. A failed read ends the coroutine without a reply.
  auto req = co_await conn.Read({.body_bytes = 64 * 1024});
  if (!req) co_return;
  const kit::http::ServerResponse res = Answer(*req);
  (void)co_await conn.Write(res, req->version);
  conn.Close();
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor aborts the pending accept, which ends the loop. Other errors arrive in
    // ec instead of being thrown, and accepting goes on.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

// Divides by 1024 up to the unit, then rounds to one decimal, shown only below 10. Rounding comes
// before that test: 1536 gives "1.5 kB", while 10189 is 9.95, rounds to 10.0 and prints "10 kB",
// not "10.0 kB".
std::string SizeText(uint64_t bytes) {
  if (bytes < 10) return std::to_string(bytes) + " B";
  int power = 0;
  double value = static_cast<double>(bytes);
  while (power < 6 && value >= 1024) {
    value /= 1024;
    ++power;
  }
  double rounded = std::floor(value * 10 + 0.5) / 10;
  if (rounded < 10) return fmt::format("{:.1f} {}", rounded, kUnits[power]);
  return fmt::format("{:.0f} {}", rounded, kUnits[power]);
}

struct DebugServer::State {
  // Must be declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string address;
  std::mutex mu;
  bool closed = false;
};

kit::Result<std::unique_ptr<DebugServer>> DebugServer::Start(std::string_view listen) {
  auto hp = kit::url::SplitHostPort(listen);
  if (!hp) return kit::Fail(hp.error());
  const std::string host = hp->host;
  const std::string port_text = hp->port;
  kit::net::IpAddr ip;
  // An empty host means loopback here, not all interfaces, so ":8080" binds 127.0.0.1.
  if (host.empty() || host == "localhost") {
    ip = kit::net::IpAddr::Loopback4();
  } else {
    auto parsed = kit::net::IpAddr::Parse(host);
    if (!parsed) return kit::Fail(kit::Errorf("invalid listen address: {}", listen));
    ip = *parsed;
  }
  if (!ip.IsLoopback()) {
    return kit::Fail(kit::Errorf("listen {}: the debug server listens on loopback addresses only",
                                 listen));
  }
  auto port = kit::text::ParseUint(port_text);
  // Checked before the cast to 16 bits, which would turn 65536 into 0.
  if (!port || *port > 65535) return kit::Fail(kit::Errorf("invalid port: {}", port_text));
  auto state = std::make_shared<State>();
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(ip.ToString(), ec), static_cast<uint16_t>(*port));
  if (ec) return kit::Fail(kit::Errorf("invalid listen address: {}", listen));
  // Each step runs only if the ones before succeeded, so ec still holds the first failure when it
  // is reported.
  state->acceptor.open(ep.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(ep, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return kit::Fail(kit::Errorf("listen tcp {}: {}", listen, ec.message()));
  // Read back from the socket because port 0 lets the system choose one.
  auto local = state->acceptor.local_endpoint(ec);
  state->address = kit::url::JoinHostPort(local.address().to_string(),
                                          std::to_string(local.port()));
  // Spawned before the thread starts: run() returns at once when the io_context has no work.
  asio::co_spawn(state->io, Accept(state->acceptor), asio::detached);
  state->thread = std::thread([s = state.get()] { s->io.run(); });
  return std::unique_ptr<DebugServer>(new DebugServer(std::move(state)));
}

DebugServer::~DebugServer() { Close(); }

std::string DebugServer::Address() const { return state_->address; }

void DebugServer::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
  }
  // The acceptor is used by the server thread, so it is closed there. stop() then makes run()
  // return without waiting for open requests, which lets the join below finish. For that reason
  // Close must not be called from the server thread itself.
  asio::post(state_->io, [s = state_.get()] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    s->io.stop();
  });
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace pelorix::box
