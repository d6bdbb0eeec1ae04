// The client against nginx on loopback: plain and TLS requests, keep-alive reuse, gzip,
// redirects, body limits, trace hooks and contexts.
#include "kit/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/net/tcp.h"
#include "tests/support/command.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/test_certs.h"

namespace kit::http {
namespace {

using qv::testing::TempDir;
namespace fs = std::filesystem;

// Exercises the client against two kinds of peer: one nginx process shared by the fixture's tests,
// and small coroutine servers that send one scripted reply per connection. Suite setup writes
// certificates, chooses ports, starts nginx and then creates the files it serves. The fixture's
// tests send through a blocking helper pinned to one loop, so a pooled connection can be picked up
// by the next request. Results are judged from outside the client: nginx echoes request fields or
// its connection number in the body, and counting dial functions show how often a connection was
// opened.
constexpr size_t kLimit = 100000;

// nginx fills the variables in per request, and a header that was not sent becomes nothing, so a
// bare GET starts "GET len= type= auth=". The tests compare prefixes and neighbouring fields, so
// the order and spacing here are part of what they expect.
std::string Echo() {
  return "return 200 \"$request_method len=$http_content_length type=$http_content_type "
         "auth=$http_authorization cookie=$http_cookie body=$http_x_body\";";
}

// nginx with a main server (redirects, static files, gzip), a second plain server on another
// port, and a TLS server whose certificate a test CA signed for "test.example".
class NginxTest : public ::testing::Test {
 protected:
  // Leaves peer_ null when a program is missing; SetUp reads that as the sign to skip. peer_ is
  // set only after nginx has started.
  static void SetUpTestSuite() {
    if (!qv::testing::HaveProgram("nginx") || !qv::testing::HaveProgram("openssl")) return;
    auto certs = TempDir::Create("qv-http-certs");
    ASSERT_TRUE(certs);
    certs_ = new TempDir(std::move(*certs));
    const std::string d = certs_->Path().string();
    auto made = qv::testing::WriteTestCertificates(d, "DNS:test.example");
    ASSERT_TRUE(made) << made.error().Message();
    std::ifstream in(d + "/ca.pem");
    ca_pem_ =
        new std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // These two ports go into the config text as numbers, so they must be known before nginx
    // starts. The main server's port stays in the text as the placeholder {port}.
    auto p2 = qv::testing::FreeTcpPort();
    auto p3 = qv::testing::FreeTcpPort();
    ASSERT_TRUE(p2 && p3);
    port2_ = *p2;
    port3_ = *p3;
    std::string hops;
    // Each hop redirects to the next lower number and /hop/0 answers 200, so /hop/N costs exactly
    // N redirects: /hop/10 sits on the default limit and /hop/11 is one past it.
    for (int i = 1; i <= 11; ++i) {
      hops += fmt::format("    location = /hop/{} {{ return 302 /hop/{}; }}\n", i, i - 1);
    }
    std::string redirects;
    // /r/CODE stays on the main server, /x/CODE leads to the second port. The doubled braces
    // around port shrink to {port} here; the result is later inserted as an argument, not as a
    // format string, so they are not reduced again.
    for (int code : {301, 302, 303, 307, 308}) {
      redirects += fmt::format(
          "    location = /r/{0} {{ return {0} http://127.0.0.1:{{port}}/echo; }}\n"
          "    location = /x/{0} {{ return {0} http://127.0.0.1:{1}/echo; }}\n",
          code, port2_);
    }
    qv::testing::PeerOptions o;
    o.program = "nginx";
    o.config_name = "nginx.conf";
    // These strings do not pass through fmt, so their placeholders have single braces, unlike
    // those in the config below.
    o.args = {"-p", "{dir}", "-e", "{dir}/error.log", "-c", "{config}"};
    // Doubled braces come out single, both for nginx blocks and for the {dir} and {port}
    // placeholders; {0} to {5} are fmt's own arguments. "daemon off" keeps nginx in the foreground
    // as the started process, and the temp paths keep its scratch files inside the peer's
    // directory. gzip_min_length 1 keeps a short length from ruling out compression.
    o.config = fmt::format(
        "daemon off;\nworker_processes 1;\npid {{dir}}/nginx.pid;\nerror_log {{dir}}/error.log;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n"
        "  access_log {{dir}}/access.log;\n"
        "  default_type text/plain;\n"
        "  client_body_temp_path {{dir}}/body_temp;\n"
        "  proxy_temp_path {{dir}}/proxy_temp;\n"
        "  fastcgi_temp_path {{dir}}/fastcgi_temp;\n"
        "  uwsgi_temp_path {{dir}}/uwsgi_temp;\n"
        "  scgi_temp_path {{dir}}/scgi_temp;\n"
        "  server {{\n"
        "    listen 127.0.0.1:{{port}};\n"
        "    root {{dir}}/www;\n"
        "    location = /echo {{ {0} }}\n"
        "    location = /conn {{ return 200 \"$connection\"; }}\n"
        "    location = /hop/0 {{ return 200 \"arrived\"; }}\n"
        "{1}{2}"
        "    location = /noloc {{ return 302; }}\n"
        "    location /gz/ {{ gzip on; gzip_types text/plain; gzip_min_length 1; }}\n"
        "  }}\n"
        "  server {{\n"
        "    listen 127.0.0.1:{3};\n"
        "    location = /echo {{ {0} }}\n"
        "  }}\n"
        "  server {{\n"
        "    listen 127.0.0.1:{4} ssl;\n"
        "    ssl_certificate {5}/srv.pem;\n"
        "    ssl_certificate_key {5}/srv.key;\n"
        "    root {{dir}}/www;\n"
        "    location = /echo {{ return 200 \"tls $ssl_protocol $ssl_server_name "
        "$http_content_length\"; }}\n"
        "    location = /conn {{ return 200 \"$connection\"; }}\n"
        "  }}\n"
        "}}\n",
        Echo(), hops, redirects, port2_, port3_, d);
    auto peer = qv::testing::Peer::Start(o);
    ASSERT_TRUE(peer) << peer.error().Message();
    // Ownership moves to the static pointer, which TearDownTestSuite deletes.
    peer_ = peer->release();
    const std::string www = peer_->Dir() / "www";
    // The content can be made after nginx has started, because nginx looks files up per request.
    // This one call creates both www and www/gz.
    fs::create_directories(www + "/gz");
    // nginx's workers drop root rights; they must be able to read the content.
    fs::permissions(peer_->Dir().Path(), fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
    // Numbered lines up to at least 60000 bytes: repetitive enough to shrink clearly under gzip,
    // yet different on each line, so a lost or repeated piece would show in the comparison.
    std::string text;
    for (int i = 0; text.size() < 60000; ++i) text += fmt::format("line {} of some text\n", i);
    *text_ = text;
    // Each temporary stream is flushed and closed at the end of its statement, so the files are
    // complete before a test asks for them.
    std::ofstream(www + "/gz/text.txt") << text;
    // One file of exactly kLimit bytes and one a single byte longer, for both sides of the body
    // limit.
    std::ofstream(www + "/n.bin") << std::string(kLimit, 'a');
    std::ofstream(www + "/n1.bin") << std::string(kLimit + 1, 'a');
  }
  // The peer goes first, since the nginx config names key files in the certificate directory.
  // After a skipped setup both pointers are null and the deletes do nothing.
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the tests may use peer_ without
    // checking it.
    if (!peer_) GTEST_SKIP() << "needs nginx and openssl";
  }

  static std::string Url(const std::string& path) {
    return fmt::format("http://127.0.0.1:{}{}", peer_->Port(), path);
  }

  static ClientPtr NewClient(ClientOptions o = {}) {
    auto c = Client::New(std::move(o));
    // EXPECT rather than ASSERT, because the fatal form needs a function returning void; a failure
    // is recorded and the caller gets null.
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  static Result<Response> Do(const ClientPtr& c, Request req,
                             async::ContextPtr ctx = async::Context::Background()) {
    // One loop for every request: idle connections are reused on the loop that made them.
    return async::RunSync(
        ctx, [&]() -> Task<Result<Response>> { co_return co_await c->Do(ctx, req); },
        async::Runtime::Global().ExecutorAt(0));
  }

  // A dial function that sends every host name to the TLS server.
  static DialFunc ToTlsServer(std::atomic<int>* dials = nullptr) {
    return [dials](async::ContextPtr ctx, std::string, uint16_t) -> Task<Result<net::ConnPtr>> {
      if (dials) ++*dials;
      return net::DialTcp(std::move(ctx), net::Socksaddr(net::IpAddr::Loopback4(), port3_));
    };
  }

  static inline qv::testing::Peer* peer_ = nullptr;
  static inline TempDir* certs_ = nullptr;
  static inline std::string* ca_pem_ = nullptr;
  static inline std::string text_storage_;
  static inline std::string* text_ = &text_storage_;
  static inline uint16_t port2_ = 0;
  static inline uint16_t port3_ = 0;
};

TEST_F(NginxTest, GetAndPost) {
  auto c = NewClient();
  auto get = Do(c, Request{.url = Url("/echo")});
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->status, 200);
  // A GET without a body carries no Content-Length, hence nothing between "len=" and the space.
  EXPECT_EQ(get->body.substr(0, 10), "GET len= t");
  EXPECT_EQ(get->header.Get("content-type"), "text/plain");

  Request post{.method = "POST", .url = Url("/echo"), .body = "hello"};
  post.header.Set("content-type", "text/x-test");
  auto r = Do(c, post);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.substr(0, 30), "POST len=5 type=text/x-test au");
}

TEST_F(NginxTest, KeepAliveReusesOneConnectionUntilIdleOnesAreClosed) {
  std::atomic<int> dials{0};
  ClientOptions o;
  // Counts connections rather than requests: a request served from the idle pool does not get
  // here.
  o.dial = [&dials](async::ContextPtr ctx, std::string host,
                    uint16_t port) -> Task<Result<net::ConnPtr>> {
    ++dials;
    return net::DialTcp(std::move(ctx), net::Socksaddr::FromHost(host, port));
  };
  // The options are passed by value, so changing `o` further down does not affect this client.
  auto c = NewClient(o);
  auto a = Do(c, Request{.url = Url("/conn")});
  auto b = Do(c, Request{.url = Url("/conn")});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body);  // nginx's connection serial number
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(c->IdleConnections(), 1u);

  c->CloseIdleConnections();
  EXPECT_EQ(c->IdleConnections(), 0u);
  // With the pool emptied, the next request has to dial again, which shows as a new serial number
  // and a second dial.
  auto d = Do(c, Request{.url = Url("/conn")});
  ASSERT_TRUE(d);
  EXPECT_NE(d->body, a->body);
  EXPECT_EQ(dials, 2);

  // Without keep-alive both requests get a connection of their own, and nothing is left in the
  // pool.
  o.keep_alive = false;
  auto no_reuse = NewClient(o);
  auto e = Do(no_reuse, Request{.url = Url("/conn")});
  auto f = Do(no_reuse, Request{.url = Url("/conn")});
  ASSERT_TRUE(e && f);
  EXPECT_NE(e->body, f->body);
  EXPECT_EQ(no_reuse->IdleConnections(), 0u);
}

TEST_F(NginxTest, GzipReplyIsDecompressedUnlessTheCallerAskedForAnEncoding) {
  auto c = NewClient();
  auto r = Do(c, Request{.url = Url("/gz/text.txt")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->uncompressed);
  EXPECT_EQ(r->body, *text_);
  // The body is no longer gzip at this point, so a leftover Content-Encoding would mislead the
  // caller.
  EXPECT_FALSE(r->header.Has("Content-Encoding"));

  Request own{.url = Url("/gz/text.txt")};
  // Setting Accept-Encoding by hand turns the transparent decoding off: the caller gets the gzip
  // bytes as sent, with the header still in place.
  own.header.Set("Accept-Encoding", "gzip");
  auto raw = Do(c, own);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->uncompressed);
  EXPECT_EQ(raw->header.Get("Content-Encoding"), "gzip");
  EXPECT_LT(raw->body.size(), text_->size());

  // The limit applies to the decompressed body.
  Request limited{.url = Url("/gz/text.txt"), .max_body = text_->size() - 1};
  // The compressed reply is smaller than the limit, so only counting the decoded bytes can make
  // this fail. One byte more, below, and the same request passes.
  auto big = Do(c, limited);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrBodyTooLarge)) << big.error().Message();
  limited.max_body = text_->size();
  EXPECT_TRUE(Do(c, limited));
}

TEST_F(NginxTest, BodyLimitAcceptsExactlyTheLimit) {
  ClientOptions o;
  o.max_body = kLimit;
  auto c = NewClient(o);
  // Exactly 100000 bytes are accepted and 100001 refused, so the limit is inclusive.
  auto ok = Do(c, Request{.url = Url("/n.bin")});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body.size(), kLimit);
  auto over = Do(c, Request{.url = Url("/n1.bin")});
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrBodyTooLarge)) << over.error().Message();
}

TEST_F(NginxTest, RedirectsFollowMethodAndBodyRules) {
  struct Case {
    int code;
    std::string want;  // start of the final body
  };
  // After 301, 302 and 303 the POST turns into a GET and loses its body and Content-Type; 307 and
  // 308 repeat the method and the body. The trailing space in each prefix makes sure the type
  // field ends there.
  for (const Case& tc : std::vector<Case>{{301, "GET len= type= "},
                                          {302, "GET len= type= "},
                                          {303, "GET len= type= "},
                                          {307, "POST len=5 type=text/x-test "},
                                          {308, "POST len=5 type=text/x-test "}}) {
    SCOPED_TRACE(tc.code);
    auto c = NewClient();
    Request req{.method = "POST", .url = Url(fmt::format("/r/{}", tc.code)), .body = "hello"};
    req.header.Set("Content-Type", "text/x-test");
    req.header.Set("Authorization", "Bearer secret");
    req.header.Set("Cookie", "a=b");
    auto r = Do(c, req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.substr(0, tc.want.size()), tc.want);
    // Same host: credentials kept.
    EXPECT_NE(r->body.find("auth=Bearer secret cookie=a=b"), std::string::npos) << r->body;

    // To another port: credentials dropped.
    req.url = Url(fmt::format("/x/{}", tc.code));
    auto x = Do(c, req);
    ASSERT_TRUE(x) << x.error().Message();
    EXPECT_EQ(x->body.substr(0, tc.want.size()), tc.want);
    // Both fields must be empty and adjacent. The address is the same as before, so the port alone
    // makes this a different destination for credentials.
    EXPECT_NE(x->body.find("auth= cookie= "), std::string::npos) << x->body;
    // The response reports the URL after the redirect, not the one requested.
    EXPECT_EQ(x->url, fmt::format("http://127.0.0.1:{}/echo", port2_));
  }
}

TEST_F(NginxTest, RedirectLimitAndPolicies) {
  auto c = NewClient();
  // Ten redirects mean eleven requests in all; the policy accepts the tenth redirect and refuses
  // the eleventh.
  auto ten = Do(c, Request{.url = Url("/hop/10")});
  ASSERT_TRUE(ten) << ten.error().Message();
  EXPECT_EQ(ten->body, "arrived");
  auto eleven = Do(c, Request{.url = Url("/hop/11")});
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(Is(eleven.error(), ErrTooManyRedirects)) << eleven.error().Message();

  // A 3xx without Location is a response.
  auto noloc = Do(c, Request{.url = Url("/noloc")});
  ASSERT_TRUE(noloc);
  EXPECT_EQ(noloc->status, 302);

  // The same client is used on purpose: a new policy applies to the requests that follow.
  c->SetRedirectPolicy(NoRedirects());
  auto r = Do(c, Request{.url = Url("/r/302")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  // The 3xx comes back untouched, with the Location as nginx sent it.
  EXPECT_EQ(r->header.Get("Location"), Url("/echo"));

  const Error refused("refused by policy");
  c->SetRedirectPolicy(
      [&](const Request& next, const Response& redirect, int) -> Result<RedirectAction> {
        EXPECT_EQ(redirect.status, 307);
        // The policy sees the follow-up request with its target already filled in, before it is
        // sent.
        EXPECT_EQ(next.url, Url("/echo"));
        return Fail(refused);
      });
  auto p = Do(c, Request{.url = Url("/r/307")});
  ASSERT_FALSE(p);
  // The policy's error stays recognisable with Is in the error that the caller receives.
  EXPECT_TRUE(Is(p.error(), refused));
}

TEST_F(NginxTest, TraceMarksInOrder) {
  std::vector<std::string> marks;
  Request req{.url = "https://test.example/echo"};
  // The hooks append without a lock: they run on the request's loop while this thread is blocked
  // in Do, and `marks` is read only after both requests have ended.
  req.trace.tls_handshake_done = [&] { marks.push_back("tls"); };
  req.trace.wrote_headers = [&] { marks.push_back("headers"); };
  req.trace.first_response_byte = [&] { marks.push_back("byte"); };
  ClientOptions o;
  o.dial = ToTlsServer();
  // The test CA is not among the system's trusted roots, so without this the handshake would fail.
  o.tls.extra_ca_pem = *ca_pem_;
  auto c = NewClient(o);
  ASSERT_TRUE(Do(c, req));
  ASSERT_TRUE(Do(c, req));  // reuses the connection: no handshake
  EXPECT_EQ(marks, (std::vector<std::string>{"tls", "headers", "byte", "headers", "byte"}));
}

TEST_F(NginxTest, TlsVerification) {
  std::atomic<int> dials{0};
  ClientOptions o;
  o.dial = ToTlsServer(&dials);
  o.tls.extra_ca_pem = *ca_pem_;
  auto c = NewClient(o);
  auto ok = Do(c, Request{.url = "https://test.example/echo"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body.substr(0, 4), "tls ");
  EXPECT_NE(ok->body.find("test.example"), std::string::npos);  // sent as SNI
  EXPECT_EQ(ok->body.find("TLSv1.1"), std::string::npos);

  // Many records each way: a large upload (written apart from the head) and a download.
  Request up{
      .method = "POST", .url = "https://test.example/echo", .body = std::string(300000, 'u')};
  auto posted = Do(c, up);
  ASSERT_TRUE(posted) << posted.error().Message();
  // The server echoes the Content-Length it received last, after the SNI name, so the leading
  // space anchors the whole number.
  EXPECT_NE(posted->body.find(" 300000"), std::string::npos) << posted->body;
  auto down = Do(c, Request{.url = "https://test.example/n.bin"});
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->body, std::string(kLimit, 'a'));
  // The three requests so far shared one connection. This has to be checked before the next
  // request, whose different host name needs a connection of its own.
  EXPECT_EQ(dials, 1);

  // The CA is trusted here, but the certificate names only test.example, so the host name check is
  // what fails.
  auto wrong = Do(c, Request{.url = "https://other.example/echo"});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("certificate verify failed"), std::string::npos)
      << wrong.error().Message();

  // The opposite case: the name matches, but the CA was not added, so the chain cannot be
  // verified.
  ClientOptions untrusted;
  untrusted.dial = ToTlsServer();
  auto u = Do(NewClient(untrusted), Request{.url = "https://test.example/echo"});
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().Message().find("certificate verify failed"), std::string::npos)
      << u.error().Message();
}

TEST_F(NginxTest, ContextEndsTheRequest) {
  // A server that accepts and never answers.
  auto ln = net::ListenTcp(async::Runtime::Global().ExecutorAt(0),
                           net::Socksaddr(net::IpAddr::Loopback4(), 0));
  // Accept is never called. The kernel completes the TCP connection from the listen backlog, so
  // the client connects, sends its request and then waits for an answer that does not come.
  ASSERT_TRUE(ln);
  auto c = NewClient();
  auto ctx = async::WithTimeout(async::Context::Background(), std::chrono::milliseconds(200));
  auto r = Do(c, Request{.url = fmt::format("http://{}/", (*ln)->Addr().ToString())}, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();

  // The client's own limit on waiting for the response header.
  ClientOptions o;
  // The context has no deadline this time, so only the client's own limit can end the wait. The
  // error counts as a timeout and names the phase.
  o.response_header_timeout = std::chrono::milliseconds(100);
  auto r2 = Do(NewClient(o), Request{.url = fmt::format("http://{}/", (*ln)->Addr().ToString())});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(IsTimeout(r2.error())) << r2.error().Message();
  EXPECT_NE(r2.error().Message().find("timeout awaiting response headers"), std::string::npos);

  auto done = async::WithCancel(async::Context::Background());
  // Cancelled before the call. The URL is one that nginx would answer, so the failure comes from
  // the context.
  done->Cancel();
  auto d = Do(c, Request{.url = Url("/echo")}, done);
  ASSERT_FALSE(d);
  (*ln)->Close();
}

// A server that answers one request per connection as if it kept the connection, then closes
// it: the next request finds the kept connection dead and goes out again on a new one.
TEST(HttpTest, RequestOnConnectionClosedWhileIdleIsRetried) {
  auto ex = async::Runtime::Global().ExecutorAt(0);
  auto ln = net::ListenTcp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
  ASSERT_TRUE(ln);
  auto listener = *ln;
  // Shared ownership, because the spawned server coroutine runs independently of this function and
  // keeps its own reference to the counter.
  auto accepted = std::make_shared<std::atomic<int>>(0);
  // Listener and counter are parameters, not captures: parameters are moved into the coroutine
  // frame, while captures would live in the lambda object, which is gone once this statement ends.
  async::Spawn(ex, [](net::TcpListenerPtr l, std::shared_ptr<std::atomic<int>> n) -> Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      // Accept fails once the listener is closed at the end of the test, and that ends this loop.
      if (!c) co_return;
      ++*n;
      std::string got;
      std::array<std::byte, 4096> buf;
      // The request head may arrive in several pieces, so reading goes on until the blank line
      // that ends it.
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto r = co_await (*c)->Read(buf);
        if (!r) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      // HTTP/1.1 with a Content-Length and no "Connection: close" tells the client that the
      // connection may be reused, so it goes into the idle pool although the server closes it
      // next.
      std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      co_await (*c)->Write(std::as_bytes(std::span(reply.data(), reply.size())));
      (*c)->Close();
    }
  }(listener, accepted));
  auto c = *Client::New();
  const std::string url = fmt::format("http://{}/", listener->Addr().ToString());
  // The first round dials and leaves the connection in the pool; the second takes it, finds it
  // closed and must still succeed. Both run on `ex`, since a pooled connection is reused only on
  // its own loop.
  for (int i = 0; i < 2; ++i) {
    auto r = async::RunSync(
        async::Context::Background(),
        [&]() -> Task<Result<Response>> {
          // g++ 12 destroys an aggregate temporary twice when it is a coroutine argument
          // inside co_await: build the request first.
          Request req{.url = url};
          co_return co_await c->Do(async::Context::Background(), std::move(req));
        },
        ex);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "ok");
  }
  // One accepted connection per round: the failed attempt on the old connection reaches no Accept,
  // and the retry opens just one new one.
  EXPECT_EQ(*accepted, 2);
  listener->Close();
}

// Servers that send a fixed answer and close: the end of the stream ends a body read to the
// end, and is an error anywhere else, an interim answer included.
TEST(HttpTest, StreamEndingInsideAnAnswer) {
  struct Case {
    std::string reply;
    std::string body;  // empty: the request fails with "unexpected EOF"
  };
  // The first reply has no length, so the close marks the end of its body. The others stop too
  // early: after an interim 100 with no final answer, inside the final status line, and after 2 of
  // 5 promised body bytes.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\nto the end", "to the end"},
      {"HTTP/1.1 100 Continue\r\n\r\n", ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 O", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", ""},
  };
  auto ex = async::Runtime::Global().ExecutorAt(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto ln = net::ListenTcp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
    ASSERT_TRUE(ln);
    auto listener = *ln;
    // The reply is taken by value, so the coroutine owns its copy. It serves a single connection
    // and then ends.
    async::Spawn(ex, [](net::TcpListenerPtr l, std::string reply) -> Task<void> {
      auto conn = co_await l->Accept();
      if (!conn) co_return;
      std::string got;
      std::array<std::byte, 4096> buf;
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto r = co_await (*conn)->Read(buf);
        if (!r) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      co_await (*conn)->Write(std::as_bytes(std::span(reply.data(), reply.size())));
      (*conn)->Close();
    }(listener, c.reply));
    auto client = *Client::New();
    const std::string url = fmt::format("http://{}/", listener->Addr().ToString());
    auto r = async::RunSync(
        async::Context::Background(),
        [&]() -> Task<Result<Response>> {
          Request req{.url = url};
          co_return co_await client->Do(async::Context::Background(), std::move(req));
        },
        ex);
    if (c.body.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("unexpected EOF"), std::string::npos)
          << r.error().Message();
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->body, c.body);
    }
    listener->Close();
  }
}

TEST(HttpTest, BadRequestsAreRefusedBeforeSending) {
  std::atomic<int> dials{0};
  ClientOptions o;
  o.dial = [&dials](async::ContextPtr ctx, std::string host,
                    uint16_t port) -> Task<Result<net::ConnPtr>> {
    ++dials;
    return net::DialTcp(std::move(ctx), net::Socksaddr::FromHost(host, port));
  };
  auto c = *Client::New(o);
  // In order: a space inside the method, a scheme other than http or https, no host, and a port
  // above 65535.
  for (const Request& req : std::vector<Request>{
           {.method = "GE T", .url = "http://127.0.0.1:1/"},
           {.url = "ftp://127.0.0.1/"},
           {.url = "http://"},
           {.url = "http://127.0.0.1:99999/"},
       }) {
    auto r = async::RunSync(async::Context::Background(), [&]() -> Task<Result<Response>> {
      co_return co_await c->Do(async::Context::Background(), req);
    });
    EXPECT_FALSE(r) << req.url;
  }
  Request inj{.url = "http://127.0.0.1:1/"};
  // Written out as it is, the line break would end this field and start a second one, so the value
  // must be refused rather than sent.
  inj.header.Add("X-A", "v\r\nX-Injected: 1");
  auto r = async::RunSync(async::Context::Background(), [&]() -> Task<Result<Response>> {
    co_return co_await c->Do(async::Context::Background(), inj);
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("invalid header value"), std::string::npos);
  // Covers all five requests: none of them got as far as opening a connection.
  EXPECT_EQ(dials, 0);
}

TEST(HttpTest, HeaderKeysAndReferences) {
  // The first letter and each letter after a hyphen become upper case and the rest lower, so "WWW"
  // turns into "Www". A name with a space is not a valid field name and comes back unchanged.
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"content-type", "Content-Type"},
                                                        {"WWW-AUTHENTICATE", "Www-Authenticate"},
                                                        {"x", "X"},
                                                        {"bad name", "bad name"}}) {
    EXPECT_EQ(CanonicalHeaderKey(in), want);
  }
  auto base = url::Parse("http://h:8/a/b/c?q=1");
  ASSERT_TRUE(base);
  // Relative paths start from the base's directory /a/b/, so "d" replaces "c" and "../d" climbs to
  // /a/d. "//o:9/x" keeps only the scheme, and "?n=2" keeps the path and replaces the query; the
  // base's own q=1 is not carried over in any case.
  for (auto [ref, want] :
       std::vector<std::pair<std::string, std::string>>{{"https://o/x", "https://o/x"},
                                                        {"//o:9/x", "http://o:9/x"},
                                                        {"/x/y?z=1", "http://h:8/x/y?z=1"},
                                                        {"d", "http://h:8/a/b/d"},
                                                        {"../d", "http://h:8/a/d"},
                                                        {"./", "http://h:8/a/b/"},
                                                        {"?n=2", "http://h:8/a/b/c?n=2"}}) {
    auto r = ResolveReference(*base, ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(*r, want) << ref;
  }
}

}  // namespace
}  // namespace kit::http
