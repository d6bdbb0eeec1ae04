// The XHTTP test server against curl: each mode carries 10 MiB both ways over HTTP/1.1 and
// HTTP/2, in clear text and under TLS, with every byte checked by SHA-256; refused requests get
// their status codes.
#include "tests/support/xhttp_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "pelorix/common/tls/client.h"
#include "tests/support/command.h"
#include "tests/support/generated.h"
#include "tests/support/reality_site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace qv::testing {
namespace {

// 10,485,760 bytes, ten times the 1 MiB of download a session queues, so a transfer also exercises
// a Write that has to wait. It is also more than ten full packets of 1,000,000 bytes.
constexpr size_t kSize = 10u << 20;
const std::string kHost = "test.example";

// What the handler saw of each session.
struct Seen {
  uint64_t up_bytes = 0;
  std::string up_sha;
};
// Filled by handlers on the server's loop and read by the test thread, so `sessions` is touched
// only with `mu` held. `cv` is signalled after an entry is added.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Seen> sessions;
};

// Digests the whole string in one call. The hex text must have the same form as what
// WriteGenerated and FileSha256 return, because the tests compare the strings directly.
std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

// Lets Handle wait for the WriteAll it spawned. `done` has no lock, so both coroutines must stay
// on the same executor. The flag is set before the wake-up and tested in a loop, so a writer that
// finishes first is not missed.
struct Written {
  bool done = false;
  kit::async::Notify notify;
};

// Sends `down` in pieces of 256 KiB, 40 of them for 10 MiB, and stops at the first failed write.
// The by-value shared pointers live in the coroutine frame and keep the viewed bytes alive while
// it is suspended.
kit::async::Task<void> WriteAll(kit::net::ConnPtr t, std::shared_ptr<const std::string> down,
                                std::shared_ptr<Written> w) {
  const auto bytes = std::as_bytes(std::span(*down));
  for (size_t off = 0; off < bytes.size(); off += 256 * 1024) {
    const kit::Status sent =
        co_await t->Write(bytes.subspan(off, std::min<size_t>(256 * 1024, bytes.size() - off)));
    if (!sent) break;
  }
  // Reached after a failed write too. Handle waits for this flag before it closes the tunnel and
  // would otherwise hang.
  w->done = true;
  w->notify.Wake();
}

// Sends `down` while reading the upload (until its end or `expect_up` bytes), then ends the
// download and records what came up.
kit::async::Task<void> Handle(kit::net::ConnPtr t, std::string id,
                              std::shared_ptr<const std::string> down, uint64_t expect_up,
                              std::shared_ptr<Log> log) {
  auto w = std::make_shared<Written>();
  // The writer runs as its own coroutine so that both directions move at once. Writing first would
  // stall once the download queue is full, and the upload would not be read meanwhile.
  kit::async::Spawn(co_await boost::asio::this_coro::executor, WriteAll(t, down, w));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  uint64_t n = 0;
  std::vector<std::byte> buf(64 * 1024);
  // Stops by count as well as by end of stream. The last read may carry more than was expected;
  // the surplus is counted and hashed, so the test's comparison shows it.
  while (n < expect_up) {
    auto r = co_await t->Read(buf);
    // End of stream and a real error both end the loop here. A short upload is recognised later by
    // its byte count and digest.
    if (!r) break;
    EVP_DigestUpdate(md, buf.data(), *r);
    n += *r;
  }
  unsigned char out[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  while (!w->done) co_await w->notify.Wait();
  (void)t->CloseWrite();
  // Comes after CloseWrite, which ends the download response; Close then ends the session.
  t->Close();
  // The record is made after the tunnel is closed, so curl can exit before the entry exists. Tests
  // therefore fetch it through Await.
  std::lock_guard lock(log->mu);
  log->sessions[id] = Seen{n, Hex(out, len)};
  log->cv.notify_all();
}

// One row of the test parameters. `name` becomes part of the test's name and the prefix of its
// output files, so it must be unique and made of letters, digits or underscores.
struct Transport {
  std::string name;
  bool tls;
  std::vector<std::string> curl;  // the HTTP version flags
  std::string version;            // as the server records it
};

// Runs each test once per transport. Inside this unnamed namespace the fixture hides the server
// class of the same name, which is why the server is written with its full qualification. Files,
// certificates and payloads are shared by the suite; the log and port belong to one test.
class XhttpServer : public ::testing::TestWithParam<Transport> {
 protected:
  // Runs once before the suite's tests, so the payloads are generated and hashed a single time for
  // all transports.
  static void SetUpTestSuite() {
    auto dir = TempDir::Create("qv-xhttp");
    ASSERT_TRUE(dir);
    dir_ = new TempDir(std::move(*dir));
    auto certs = TestCertificates::Create();
    ASSERT_TRUE(certs);
    certs_ = new TestCertificates(std::move(*certs));
    up_sha_ = WriteGenerated((*dir_) / "up.bin", kSize);
    std::string down(kSize, '\0');
    // The fixed seed gives the same bytes on each run. Each character keeps the low 8 bits of one
    // generator output, so the payload covers arbitrary binary values.
    std::mt19937 rng(7);
    for (char& c : down) c = static_cast<char>(rng());
    down_ = std::make_shared<const std::string>(std::move(down));
    down_sha_ = Sha256(*down_);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when the setup stopped at an
    // assertion.
    delete certs_;
    delete dir_;
  }

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without these tools reports a
    // skip and not a failure.
    for (const char* p : {"curl", "openssl"}) {
      if (!HaveProgram(p)) GTEST_SKIP() << p << " is missing";
    }
  }

  // Starts a server for the transport under test whose handler expects `expect_up` bytes.
  std::unique_ptr<qv::testing::XhttpServer> Start(XhttpServerOptions o,
                                                  uint64_t expect_up = kSize) {
    // These settings replace whatever the caller put in `o`. The path lacks its final slash on
    // purpose of the normalising: the server turns it into "/xh/", so "/xh/abc" matches and
    // "/xhabc" does not.
    o.path = "/xh";
    o.host = kHost;
    // A session must see its download request within 5 s of being made, or the server drops it.
    o.session_timeout = std::chrono::seconds(5);
    // The lambda copies the shared pointers, so handlers still running after the fixture is gone
    // keep the payload and log alive. It is a plain function returning Handle's task; the
    // coroutine holds its own parameters and does not depend on the captures.
    o.handler = [down = down_, expect_up, log = log_](kit::net::ConnPtr t, std::string id) {
      return Handle(std::move(t), std::move(id), down, expect_up, log);
    };
    if (GetParam().tls) {
      pelorix::option::InboundTLSOptions t;
      t.enabled = true;
      t.certificate_path = certs_->Path("srv.pem");
      t.key_path = certs_->Path("srv.key");
      // Both protocols are offered, so curl's version flag decides which one is negotiated.
      t.alpn = {"h2", "http/1.1"};
      o.tls = t;
    }
    auto s = std::make_unique<qv::testing::XhttpServer>(std::move(o));
    auto st = s->Start(kit::async::Runtime::Global().NextExecutor());
    EXPECT_TRUE(st) << st.error().Message();
    // The kernel picks the port, so Url and Curl give usable results only after Start.
    port_ = s->Port();
    return s;
  }

  // The default padding of 200 lies within the accepted 100 to 1000. Pass false when the padding
  // goes elsewhere, has a length of its own or is to be missing; `path` must not carry a query
  // when `padded` is true.
  std::string Url(const std::string& path, bool padded = true) const {
    return std::string(GetParam().tls ? "https://" : "http://") + kHost + ":" +
           std::to_string(port_) + path + (padded ? "?x_padding=" + std::string(200, 'X') : "");
  }

  // curl with the transport's flags and `args`; its output.
  CommandResult Curl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {
        "curl", "-sS",       "--max-time",
        "120",  "--resolve", kHost + ":" + std::to_string(port_) + ":127.0.0.1"};
    argv.insert(argv.end(), GetParam().curl.begin(), GetParam().curl.end());
    if (GetParam().tls) {
      argv.push_back("--cacert");
      argv.push_back(certs_->Path("ca.pem"));
    }
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunCommand(argv);
    // A curl that could not be run becomes exit code -1 with the reason as its output, so the
    // callers' assertions print it.
    return r ? *r : CommandResult{-1, r.error().Message()};
  }

  // The upload the handler saw for `session`, waiting for it to end.
  Seen Await(const std::string& session) {
    std::unique_lock lock(log_->mu);
    // The predicate is tested before waiting, so an entry recorded earlier returns at once. After
    // 60 s without one the result is an empty Seen, and the test fails on its byte count instead
    // of hanging.
    log_->cv.wait_for(lock, std::chrono::seconds(60),
                      [&] { return log_->sessions.count(session) > 0; });
    auto it = log_->sessions.find(session);
    return it == log_->sessions.end() ? Seen{} : it->second;
  }

  void ExpectVersion(const qv::testing::XhttpServer& s) {
    // Checks the version the server recorded, so a curl that fell back to another HTTP version is
    // caught even when its transfer succeeded.
    for (const auto& r : s.Requests()) EXPECT_EQ(r.version, GetParam().version) << r.path;
  }

  // The response head curl dumped, in lower case.
  static std::string LowerFile(const std::string& path) {
    std::string s = ReadFile(path);
    // The cast matters because tolower is undefined for negative values other than EOF.
    // Lower-casing lets one set of expected strings serve HTTP/2, whose field names are lower
    // case, and HTTP/1.1; the padding's "X" becomes "x" as well.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static void ExpectDownloadHeaders(const std::string& head) {
    // Matches the status line of both "HTTP/1.1 200 OK" and "HTTP/2 200".
    EXPECT_NE(head.find(" 200"), std::string::npos) << head;
    EXPECT_NE(head.find("x-accel-buffering: no"), std::string::npos) << head;
    EXPECT_NE(head.find("cache-control: no-store"), std::string::npos) << head;
    EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos) << head;
    EXPECT_NE(head.find("x-padding: "
                        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                        "xxxxxxxxxxxxxx"),
              std::string::npos)
        << head;
  }

  static std::string Path(const std::string& name) { return (*dir_) / name; }
  // The transports share one directory, so the prefix keeps one run from reading another's output.
  std::string Tagged(const std::string& name) const { return Path(GetParam().name + "-" + name); }

  static TempDir* dir_;
  static TestCertificates* certs_;
  static std::string up_sha_;
  static std::string down_sha_;
  static std::shared_ptr<const std::string> down_;
  // A fresh fixture object is built for each test, so fixed session ids reused under the next
  // transport start with an empty log.
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  uint16_t port_ = 0;
};

TempDir* XhttpServer::dir_ = nullptr;
TestCertificates* XhttpServer::certs_ = nullptr;
std::string XhttpServer::up_sha_;
std::string XhttpServer::down_sha_;
std::shared_ptr<const std::string> XhttpServer::down_;

TEST_P(XhttpServer, StreamOneCarriesBothWaysInOneRequest) {
  auto server = Start({});
  std::vector<std::string> args = {
      "--data-binary",
      "@" + Path("up.bin"),
      "-H",
      "Content-Type: application/grpc",
      "-H",
      "Referer: https://" + kHost + "/xh/?x_padding=" + std::string(150, 'X'),
      "-o",
      Tagged("one.down"),
      "-D",
      Tagged("one.head")};
  // HTTP/1.1 streams the body in chunks, as a client that does not know its length would.
  if (GetParam().version == "HTTP/1.1")
    args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
  // The URL has no padding of its own, so acceptance rests on the 150 characters in the Referer.
  args.push_back(Url("/xh/", false));
  auto r = Curl(args);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(FileSha256(Tagged("one.down")), down_sha_);
  ExpectDownloadHeaders(LowerFile(Tagged("one.head")));
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].kind, "stream-one");
  // A stream-one URL names no session, so the id is taken from the server's record.
  const Seen seen = Await(reqs[0].session);
  EXPECT_EQ(seen.up_bytes, kSize);
  EXPECT_EQ(seen.up_sha, up_sha_);
  ExpectVersion(*server);
}

TEST_P(XhttpServer, StreamUpUploadsInOnePostBesideTheDownload) {
  XhttpServerOptions o;
  // Equal bounds fix the interval at 20 ms, so filler can appear during a short test instead of
  // after 20 s or more.
  o.stream_up_filler_min = o.stream_up_filler_max = std::chrono::milliseconds(20);
  auto server = Start(o);
  const std::string sid = "3f1c6a52-9d1e-4b8a-a2f0-0c5e7d9b1a24";
  CommandResult get;
  // The download runs beside the upload because the handler ends the session only after both
  // directions are finished. `get` is written by this thread and read only after the join.
  std::thread downloader([&] {
    get = Curl({"-o", Tagged("up.down"), "-D", Tagged("up.head"), Url("/xh/" + sid)});
  });
  // `-T` streams the file but would make curl send PUT, so the method is set to POST explicitly.
  std::vector<std::string> args = {"-X", "POST",
                                   "-T", Path("up.bin"),
                                   "-H", "Content-Type: application/grpc",
                                   "-o", Tagged("up.filler")};
  if (GetParam().version == "HTTP/1.1")
    args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
  args.push_back(Url("/xh/" + sid));
  auto post = Curl(args);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  downloader.join();
  ASSERT_EQ(post.exit_code, 0) << post.output;
  ASSERT_EQ(get.exit_code, 0) << get.output;
  EXPECT_EQ(FileSha256(Tagged("up.down")), down_sha_);
  ExpectDownloadHeaders(LowerFile(Tagged("up.head")));
  // The upload's response carries nothing but filler.
  const std::string filler = ReadFile(Tagged("up.filler"));
  // An empty file passes as well, since the upload may end before the first filler is due.
  EXPECT_EQ(filler.find_first_not_of('X'), std::string::npos) << filler.substr(0, 64);
  const Seen seen = Await(sid);
  EXPECT_EQ(seen.up_bytes, kSize);
  EXPECT_EQ(seen.up_sha, up_sha_);
  // A set ignores which of the two requests came first. A refused request would add an empty kind
  // and fail the comparison.
  std::set<std::string> kinds;
  for (const auto& r : server->Requests()) kinds.insert(r.kind);
  EXPECT_EQ(kinds, (std::set<std::string>{"download", "stream-up"}));
  ExpectVersion(*server);
}

TEST_P(XhttpServer, PacketUpReassemblesPostsThatCameOutOfOrder) {
  auto server = Start({});
  const std::string sid = "9a0e2f7c-51b4-4c3d-8e6a-7b2d4f1c0e93";
  const std::string all = ReadFile(Path("up.bin"));
  ASSERT_EQ(all.size(), kSize);
  // 11 packets of at most 1,000,000 bytes, posted last first: all but one wait for packet 0.
  constexpr size_t kPacket = 1000000;
  std::vector<std::string> urls;
  std::vector<std::string> files;
  // Gives sequence numbers 0 to 10. Packet 10 starts at 10,000,000 and holds the remaining 485,760
  // bytes, because substr stops at the end of the string.
  for (size_t seq = 0; seq * kPacket < all.size(); ++seq) {
    files.push_back(Tagged("packet" + std::to_string(seq)));
    std::ofstream(files.back(), std::ios::binary) << all.substr(seq * kPacket, kPacket);
    urls.push_back(Url("/xh/" + sid + "/" + std::to_string(seq)));
  }
  CommandResult get;
  std::thread downloader([&] {
    get = Curl({"-o", Tagged("packet.down"), "-D", Tagged("packet.head"), Url("/xh/" + sid)});
  });
  // Testing before decrementing lets an unsigned index run from 10 down to 0 without wrapping.
  // Each curl finishes before the next starts, which works because a packet is answered once
  // queued; waiting for delivery would block on packet 10.
  for (size_t i = urls.size(); i-- > 0;) {
    auto r =
        Curl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + files[i], urls[i]});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "200") << "packet " << i;
  }
  downloader.join();
  ASSERT_EQ(get.exit_code, 0) << get.output;
  EXPECT_EQ(FileSha256(Tagged("packet.down")), down_sha_);
  ExpectDownloadHeaders(LowerFile(Tagged("packet.head")));
  const Seen seen = Await(sid);
  EXPECT_EQ(seen.up_bytes, kSize);
  EXPECT_EQ(seen.up_sha, up_sha_);
  ExpectVersion(*server);
}

TEST_P(XhttpServer, RefusedRequestsGetTheirStatus) {
  XhttpServerOptions o;
  o.max_buffered_posts = 3;
  // No case uploads 2^40 bytes, so the handler never ends a session by count and sessions can
  // carry over from one curl to the next.
  auto server = Start(o, uint64_t{1} << 40);
  const std::string big = Tagged("big.post");
  // One byte over the default packet limit of 1,000,000.
  std::ofstream(big, std::ios::binary) << std::string(1000001, 'a');
  const std::string pad = "?x_padding=" + std::string(100, 'X');
  // Each URL is asked by a curl of its own, in order.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Three digits per URL, joined in request order: "200500" means the first was accepted and the
    // second refused with 500.
    std::string codes;  // one per URL
  };
  // All cases share one server, so their order matters: the last ones rely on "s5" having been
  // ended and "s2" having taken a packet in earlier rows.
  const std::vector<Case> cases = {
      {"other path", {Url("/other/abc")}, "404"},
      {"path without its slash", {Url("/xhabc")}, "404"},
      {"other host", {"-H", "Host: other.example", Url("/xh/abc")}, "404"},
      {"no padding", {Url("/xh/abc", false)}, "400"},
      {"padding too short", {Url("/xh/abc", false) + "?x_padding=" + std::string(99, 'X')}, "400"},
      {"padding too long", {Url("/xh/abc", false) + "?x_padding=" + std::string(1001, 'X')}, "400"},
      {"padding in the referer overrides the query",
       {"-H", "Referer: https://" + kHost + "/xh/?x_padding=X", Url("/xh/abc")},
       "400"},
      {"download without a session", {Url("/xh/")}, "400"},
      {"sequence not a number",
       {"-d", "x", Url("/xh/s1/abc"), Url("/xh/s1/-1"), Url("/xh/s1/0x1")},
       "500500500"},
      {"sequence delivered twice", {"-d", "x", Url("/xh/s2/0"), Url("/xh/s2/0")}, "200500"},
      {"packet too large", {"--data-binary", "@" + big, Url("/xh/s3/0")}, "413"},
      {"method", {"-X", "PUT", "-d", "x", Url("/xh/s4/0")}, "405"},
      // Packets 1-3 wait for packet 0; packet 4 is one too many and ends the session, which
      // then takes nothing more.
      {"too many waiting packets",
       {"-d", "x", Url("/xh/s5/1"), Url("/xh/s5/2"), Url("/xh/s5/3"), Url("/xh/s5/4"),
        Url("/xh/s5/0")},
       "200200200500500"},
      {"download of an ended session", {Url("/xh/s5")}, "409"},
      {"stream upload of an ended session", {"-X", "POST", "-d", "x", Url("/xh/s5")}, "409"},
      {"second stream upload", {"-X", "POST", "-d", "x", Url("/xh/s2")}, "409"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> common = {"-o", "/dev/null", "-w", "%{http_code}"};
    std::vector<std::string> urls;
    for (const auto& a : c.args) {
      if (a.rfind("http", 0) == 0) {
        urls.push_back(a);
      } else {
        common.push_back(a);
      }
    }
    std::string codes;
    for (const auto& url : urls) {
      auto args = common;
      args.push_back(url);
      codes += Curl(args).output;
    }
    EXPECT_EQ(codes, c.codes);
  }
  ExpectVersion(*server);
}

// Echoes each connection until its end, then half-closes.
kit::async::Task<void> Echo(kit::net::ConnPtr c) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    // Sends back just the bytes read, and is awaited before the buffer is filled again.
    const kit::Status sent = co_await c->Write(std::span(buf).first(*n));
    if (!sent) break;
  }
  (void)c->CloseWrite();
  c->Close();
}

// Serves each connection in its own coroutine. Closing the listener makes the pending accept fail,
// which ends this loop.
kit::async::Task<void> Accept(kit::net::TcpListenerPtr ln) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    kit::async::Spawn(co_await boost::asio::this_coro::executor, Echo(*c));
  }
}

// The body of a chunked response; false when it is malformed or unfinished.
bool Dechunk(std::string_view in, std::string& out) {
  for (;;) {
    const size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return false;
    // The size line is hexadecimal: "1a" announces 26 bytes of data.
    const size_t n = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    in.remove_prefix(eol + 2);
    // The zero-size chunk marks a complete body, and whatever follows it is ignored. Data is
    // appended, so `out` should start empty.
    if (n == 0) return true;
    // The two extra bytes are the line break after the data. For "3", a line break and "abc", a
    // chunk missing its closing break is reported as unfinished.
    if (in.size() < n + 2) return false;
    out.append(in.substr(0, n));
    in.remove_prefix(n + 2);
  }
}

// Behind REALITY (the platform's server), relaying to a TCP echo target: a REALITY client
// sends a "stream-one" request over HTTP/1.1 and gets its bytes back.
TEST(XhttpServerReality, StreamOneBehindRealityReachesTheTarget) {
  auto ctx = kit::async::Context::Background();
  auto ex = kit::async::Runtime::Global().NextExecutor();
  auto echo_ln = kit::net::ListenTcp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  ASSERT_TRUE(echo_ln);
  kit::async::Spawn(ex, Accept(*echo_ln));
  auto site = RealitySite::Start(ex, "site.test", "0123456789abcdef");
  ASSERT_TRUE(site) << site.error().Message();

  XhttpServerOptions o;
  o.path = "/xh/";
  // No handler is set, so the server relays each session to this port.
  o.target_port = (*echo_ln)->Addr().Port();
  o.tls = (*site)->ServerOptions();
  qv::testing::XhttpServer server(o);
  auto st = server.Start(ex);
  ASSERT_TRUE(st) << st.error().Message();

  pelorix::option::OutboundTLSOptions c;
  c.enabled = true;
  c.server_name = "site.test";
  c.utls = pelorix::option::OutboundUTLSOptions{};
  c.utls->enabled = true;
  c.utls->fingerprint = "chrome";
  c.reality = pelorix::option::OutboundRealityOptions{};
  c.reality->enabled = true;
  // The key and short id must match the site's, as must the server name above.
  c.reality->public_key = (*site)->PublicKey();
  c.reality->short_id = "0123456789abcdef";
  auto client = pelorix::common::tls::NewClient(ctx, "127.0.0.1", c);
  ASSERT_TRUE(client) << client.error().Message();

  std::string body(1u << 20, '\0');
  std::mt19937 rng(11);
  for (char& ch : body) ch = static_cast<char>(rng());
  const kit::net::Socksaddr addr(kit::net::IpAddr::Loopback4(), server.Port());
  // Blocks the test thread until the coroutine finishes on `ex`, so the locals captured by
  // reference outlive it.
  auto got = kit::async::RunSync(
      ctx,
      [&]() -> kit::async::Task<kit::Result<std::string>> {
        KIT_CO_ASSIGN_OR_RETURN(auto raw, co_await kit::net::DialTcp(ctx, addr));
        KIT_CO_ASSIGN_OR_RETURN(auto tls,
                                co_await pelorix::common::tls::ClientHandshake(ctx, raw, *client));
        const std::string req =
            "POST /xh/?x_padding=" + std::string(100, 'X') +
            " HTTP/1.1\r\nHost: site.test\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        // The whole request is written before anything is read. The 1 MiB body equals what a
        // session queues for download, so a much larger one could leave both ends waiting on each
        // other.
        KIT_CO_TRY(co_await tls->Write(std::as_bytes(std::span(req))));
        std::string resp;
        std::vector<std::byte> buf(64 * 1024);
        for (;;) {
          auto n = co_await tls->Read(buf);
          // The server closes the connection after a streaming response, so the end of the stream
          // ends the loop. Dechunk then tells a complete body from a cut one by its final chunk.
          if (!n) break;
          resp.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        tls->Close();
        co_return resp;
      },
      ex);
  ASSERT_TRUE(got) << got.error().Message();
  const size_t head_end = got->find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << got->substr(0, 200);
  EXPECT_EQ(got->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got->substr(0, head_end);
  std::string echoed;
  EXPECT_TRUE(Dechunk(std::string_view(*got).substr(head_end + 4), echoed));
  EXPECT_EQ(Sha256(echoed), Sha256(body));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].kind, "stream-one");
  (*echo_ln)->Close();
}

// Covers both HTTP versions, each in clear text and under TLS. The clear-text HTTP/2 row starts
// with the protocol's preface, with no upgrade from HTTP/1.1.
INSTANTIATE_TEST_SUITE_P(Transports, XhttpServer,
                         ::testing::Values(Transport{"h1", false, {"--http1.1"}, "HTTP/1.1"},
                                           Transport{
                                               "h2c", false, {"--http2-prior-knowledge"}, "HTTP/2"},
                                           Transport{"h1tls", true, {"--http1.1"}, "HTTP/1.1"},
                                           Transport{"h2tls", true, {"--http2"}, "HTTP/2"}),
                         [](const ::testing::TestParamInfo<Transport>& i) { return i.param.name; });

}  // namespace
}  // namespace qv::testing
