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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <fstream>
#include <thread>

#include "kit/json/json.h"
#include "kit/net/addr.h"
#include "kit/text/number.h"
#include "kit/url/url.h"

namespace pelorix::box {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};

// The fields of /proc/self/status that the memory page shows, read in one pass: the main stack
// in KiB ("VmStk:  132 kB") and the thread count ("Threads: 4").
struct ProcessStatus {
  uint64_t stack_kib = 0;
  uint64_t threads = 0;
};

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
  if (getrusage(RUSAGE_SELF, &ru) == 0) rss = static_cast<double>(ru.ru_maxrss / 1024);
  kit::json::OrderedJson page = kit::json::OrderedJson::object();
  page["heap"] = SizeText(mi.uordblks + mi.hblkhd);
  const ProcessStatus status = ReadProcessStatus();
  page["stack"] = SizeText(status.stack_kib * 1024);
  page["idle"] = SizeText(mi.fordblks);
  page["threads"] = std::max<uint64_t>(1, status.threads);
  page["rss"] = rss;
  return kit::json::WriteIndented(page);
}

constexpr std::string_view kPprofIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>Profiles are not collected by this program. Use /debug/memory for memory figures and\n"
    "/debug/gc to return free memory to the system.</p>\n"
    "</body></html>\n";

http::response<http::string_body> Answer(const http::request<http::string_body>& req) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(false);
  std::string target(req.target());
  auto parsed = kit::url::Parse(target);
  std::string path = parsed ? parsed->path : target;
  auto status = [&](http::status s, std::string body, const char* type) {
    res.result(s);
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  };
  if (path == "/debug/gc" && req.method() == http::verb::get) {
    std::thread([] { malloc_trim(0); }).detach();
    res.result(http::status::no_content);
    return res;
  }
  if (path == "/debug/memory" && req.method() == http::verb::get) {
    return status(http::status::ok, MemoryPage(), "application/json");
  }
  if (path == "/debug/pprof") {
    res.result(http::status::moved_permanently);
    res.set(http::field::location, "/debug/pprof/");
    res.prepare_payload();
    return res;
  }
  if (path.rfind("/debug/pprof/", 0) == 0) {
    return status(http::status::ok, std::string(kPprofIndex), "text/html; charset=utf-8");
  }
  return status(http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
}

asio::awaitable<void> Serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  boost::system::error_code ec;
  co_await http::async_read(socket, buffer, parser,
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto res = Answer(parser.get());
  co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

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
  if (!port || *port > 65535) return kit::Fail(kit::Errorf("invalid port: {}", port_text));
  auto state = std::make_shared<State>();
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(ip.ToString(), ec), static_cast<uint16_t>(*port));
  if (ec) return kit::Fail(kit::Errorf("invalid listen address: {}", listen));
  state->acceptor.open(ep.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(ep, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return kit::Fail(kit::Errorf("listen tcp {}: {}", listen, ec.message()));
  auto local = state->acceptor.local_endpoint(ec);
  state->address = kit::url::JoinHostPort(local.address().to_string(),
                                          std::to_string(local.port()));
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
  asio::post(state_->io, [s = state_.get()] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    s->io.stop();
  });
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace pelorix::box
