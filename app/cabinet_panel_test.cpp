// The account cabinet client and the own-protocol panel client against nginx over HTTPS with a
// test CA, playing both APIs: every reply shape, every error text, redirects that leave https or
// the host, bodies over the limits; then the application core signing in, importing and
// resynchronising, with the refresh token only in the credential store.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/bridge_seams.h"
#include "app/cabinet_client.h"
#include "app/device.h"
#include "app/fake_engine.h"
#include "app/qrvn_panel.h"
#include "app/state_file.h"
#include "kit/base/folder.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using qv::testing::Peer;

// 80 characters, then more: the login error quotes the first 80 and "…".
const std::string kHtml80 = "<html><body>" + [] {
  std::string s;
  for (int i = 0; i < 68; ++i) s += "Ы";
  return s;
}();
const std::string kHtml = kHtml80 + std::string(120, 'x') + "</body></html>";

const std::string kPanelReply = R"({"version":1,"status":"ok","label":"","vless":"vless-uuid",
  "device":{"id":"00112233445566778899aabbccddeeff","secret":"5ec7e7","username":"player"},
  "hosts":[
    {"id":"h1","name":"Own 1","address":"10.9.0.1","port":25565,"handshakeHost":"mc.example",
     "serverKey":"S0VZ","protocol":763,"after":"B","afterIndex":0},
    {"transport":"QRVN-V2-QUIC","id":"h2","name":"Own 2","address":"10.9.0.2","port":443,
     "serverKey":"S0VZ","after":"","description":" Fast "},
    {"transport":"","id":"h3","name":"Empty","address":"10.9.0.3","serverKey":"S0VZ"},
    {"transport":"QRVN-V4","id":"h4","name":"Future","address":"10.9.0.4","serverKey":"S0VZ"},
    {"id":"h5","name":"Keyless","address":"10.9.0.5"}]})";

std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

class CabinetPanel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* p : {"nginx", "openssl"}) {
      if (!qv::testing::HaveProgram(p)) return;
    }
    certs_ = new qv::testing::TempDir(*qv::testing::TempDir::Create("qv-cabcert"));
    ASSERT_TRUE(
        qv::testing::WriteTestCertificates(certs_->Path().string(), "IP:127.0.0.1,IP:127.0.0.2"));
    // The program's own transports trust the system's roots: here, only the test CA. Nothing
    // in this process has made an https request yet (each suite runs in a process of its own).
    ::setenv("SSL_CERT_FILE", (certs_->Path() / "ca.pem").c_str(), 1);
    www_ = new qv::testing::TempDir(*qv::testing::TempDir::Create("qv-cabwww"));
    std::filesystem::permissions(www_->Path(), std::filesystem::perms(0755));
    const std::string pad(kMaxCabinetReply, 'x');
    ASSERT_TRUE(www_->WriteFile("big.json", R"({"access_token":"acc-big","pad":")" + pad + "\"}"));
    ASSERT_TRUE(www_->WriteFile("bigpanel.json", R"({"version":1,"pad":")" + pad + "\"}"));
    ASSERT_TRUE(www_->WriteFile("panel.json", kPanelReply));
    ASSERT_TRUE(www_->WriteFile("one.txt",
                                "trojan://pw@a.example.net:443#A\n"
                                "trojan://pw@b.example.net:443#B\n"
                                "trojan://pw@c.example.net:443#C\n"));
    ASSERT_TRUE(www_->WriteFile("two.txt", "trojan://pw@d.example.net:443#D\n"));
    const std::string www = www_->Path().string();
    auto ok = [](const std::string& json) {
      return " { default_type application/json; return 200 '" + oneLine(json) + "'; }\n";
    };
    auto bearer = [](const std::string& token) {
      return "if ($http_authorization != \"Bearer " + token + "\") { return 401; }\n";
    };
    qv::testing::NginxSite site;
    site.listen_extra = " ssl";
    site.http =
        "  log_format api '$request_method $request_uri|$request_body|$http_authorization|"
        "$http_user_agent|$http_origin|$http_referer|$http_x_requested_with|"
        "$http_accept_language|$content_type|$http_x_hwid|$http_x_qrvn_transports|"
        "$http_x_device_os|$http_x_device_model|$http_accept|$host';\n"
        // The back end the login requests are handed to, so that their bodies get logged.
        "  server { listen unix:" +
        www +
        "/back.sock; access_log off;\n"
        "    location = /login " +
        ok(R"({"access_token":"acc-ok","refresh_token":"ref-ok-123456"})") +
        "    location = /big.json { root " + www + "; default_type application/json; }\n  }\n" +
        // Subscriptions in plain http on another loopback address.
        "  server { listen 127.0.0.3:{port}; access_log {dir}/subs.log api; root " + www +
        ";\n    default_type text/plain;\n"
        "    location = /subs/one { add_header qrvn-panel ' https://127.0.0.1:{port}/pok/ ';"
        " rewrite ^ /one.txt break; }\n"
        "    location = /subs/two { add_header qrvn-panel https://127.0.0.1:{port}/pok;"
        " rewrite ^ /two.txt break; }\n"
        "    location = /subs/gone { return 404; }\n  }\n";
    std::string s =
        "    listen 127.0.0.2:{port} ssl;\n"
        "    ssl_certificate " +
        (certs_->Path() / "srv.pem").string() +
        ";\n"
        "    ssl_certificate_key " +
        (certs_->Path() / "srv.key").string() +
        ";\n"
        "    access_log {dir}/access.log api;\n"
        "    root " +
        www + ";\n";
    const std::string login = "/api/cabinet/auth/email/login";
    const std::string refresh = "/api/cabinet/auth/refresh";
    const std::string list = "/api/cabinet/subscriptions";
    const std::string link = "/api/cabinet/subscription/connection-link";
    const std::string subs = "http://127.0.0.3:{port}/subs/";
    // The locations that answer 200 with a JSON body, by path.
    const std::pair<std::string, std::string> jsonReplies[] = {
        {"/data" + login,
         R"({"data":{"access_token":" acc-data ","refresh_token":"ref-data-123"}})"},
        {"/mixed" + login,
         R"({"access_token":"acc-mixed","data":{"refresh_token":"ref-mixed-123"}})"},
        {"/norefresh" + login, R"({"access_token":"acc-ok"})"},
        {"/noaccess" + login, R"({"refresh_token":"ref-only-123"})"},
        {"/ok" + refresh, R"({"access_token":"acc-ok","refresh_token":"ref-new-123456"})"},
        {"/norefresh" + refresh, R"({"data":{"access_token":"acc-ok"}})"},
        {"/noaccess" + refresh, R"({})"},
        {"/nolink" + list, R"({"subscriptions":[{"id":0},{"url":"x"}]})"},
        {"/data" + list, R"({"subscriptions":[]})"},
        {"/data" + link, R"({"subscription_url":")" + subs + R"(one"})"},
    };
    for (const auto& [path, json] : jsonReplies) s += "    location = " + path + ok(json);
    // Login replies.
    s += "    location = /ok" + login + " { proxy_pass http://unix:" + www +
         "/back.sock:/login; }\n";
    s += "    location = /html" + login + " { return 500 '" + kHtml + "'; }\n";
    s += "    location = /notjson" + login + " { return 200 '<html>maintenance</html>'; }\n";
    s += "    location = /big" + login + " { proxy_method GET; proxy_pass http://unix:" + www +
         "/back.sock:/big.json; }\n";
    s += "    location = /leave" + login + " { return 302 /leave/step; }\n";
    s += "    location = /leave/step { return 302 http://127.0.0.1:{port}/ok" + login + "; }\n";
    s += "    location = /elsewhere" + login + " { return 307 https://127.0.0.2:{port}/ok" + login +
         "; }\n";
    // Refresh replies.
    s += "    location = /html" + refresh + " { return 401 '" + kHtml + "'; }\n";
    s += "    location = /notjson" + refresh + " { return 200 '<html>maintenance</html>'; }\n";
    // Subscription lists: each URL fallback, the connection link by id and without one.
    s += "    location = /ok" + list + " { " + bearer("acc-ok") +
         " default_type application/json;" + " return 200 '" +
         oneLine(R"({"subscriptions":[
             {"id":1,"tariff_name":"Basic","subscription_url":")" +
                 subs + R"(one"},
             {"id":2,"tariff_name":30,"subscription_url":"ftp://x","subscriptionUrl":")" +
                 subs +
                 R"(two"},
             {"id":"3","tariff_name":null,"subscription_url":"","subscriptionUrl":7,"url":")" +
                 subs + R"(three"},
             {"id":4,"tariff_name":"","subscription_url":"not a url"},
             {"id":0.5,"tariff_name":"Half"},
             "not an object",
             {"id":0,"tariff_name":"Nothing"}]})") +
         "'; }\n";
    s += "    location = /ok" + link + " { " + bearer("acc-ok") +
         " default_type application/json;"
         " if ($arg_subscription_id = 4) { return 200 '{\"display_link\":\"" +
         subs +
         "four\"}'; }"
         " return 200 '{\"subscription_url\":\"nope\",\"url\":\"" +
         subs + "account\"}'; }\n";
    s += "    location = /norefresh" + list + " { " + bearer("acc-ok") +
         " default_type application/json; return 200 '{\"subscriptions\":[{\"id\":7,"
         "\"subscription_url\":\"" +
         subs + "one\"},{\"id\":8,\"url\":\"" + subs + "gone\"}]}'; }\n";
    s += "    location = /html" + list + " { return 503 '" + kHtml + "'; }\n";
    s += "    location = /moved" + list + " { return 302 https://127.0.0.2:{port}/ok" + list +
         "; }\n";
    s += "    location = /nolink" + link + " { return 404; }\n";
    s += "    location = /notjson" + list + " { return 200 '[1,2]'; }\n";
    // Lists at the bound and one past it: half with a URL, half that would ask for a link.
    auto listOf = [&](size_t n) {
      std::string items;
      for (size_t i = 1; i <= n; ++i) {
        if (!items.empty()) items += ",";
        items += i % 2 ? R"({"id":)" + std::to_string(i) + R"(,"url":")" + subs + "two\"}"
                       : R"({"id":)" + std::to_string(i) + "}";
      }
      return "{\"subscriptions\":[\"not an object\"," + items + "]}";
    };
    for (const auto& [prefix, n] :
         {std::pair<std::string, size_t>{"full", kMaxCabinetSubscriptions},
          {"many", kMaxCabinetSubscriptions + 1}}) {
      s += "    location = /" + prefix + login +
           ok(R"({"access_token":"acc-ok","refresh_token":"ref-)" + prefix + R"(-123456"})");
      s += "    location = /" + prefix + refresh +
           ok(R"({"access_token":"acc-ok","refresh_token":"ref-)" + prefix + R"(-new-123"})");
      s += "    location = /" + prefix + list + " { " + bearer("acc-ok") +
           " default_type application/json; return 200 '" + listOf(n) + "'; }\n";
      s += "    location = /" + prefix + link + " { " + bearer("acc-ok") +
           " default_type application/json; return 200 '{\"url\":\"" + subs + "one\"}'; }\n";
    }
    // Panels.
    s += "    location ~ ^/pok/api/client/sub/ { if (-f " + www +
         "/panel-down) { return 503; } default_type application/json;"
         " alias " +
         www + "/panel.json; }\n";
    s += "    location ~ ^/p503/ { return 503 '" + kHtml + "'; }\n";
    s += "    location ~ ^/pv2/ " + ok(R"({"version":2,"vless":"v","device":{}})");
    s += "    location ~ ^/pnull/ " + ok(R"({"Version":1,"vless":"v","device":null,"hosts":[
         {"id":"h","address":"a","serverKey":"k"}]})");
    s += "    location ~ ^/pbad/ { return 200 'not json'; }\n";
    s += "    location ~ ^/pbig/ { default_type application/json; alias " + www +
         "/bigpanel.json; }\n";
    s += "    location ~ ^/pdown/ { return 302 http://127.0.0.1:{port}/pok/api/client/sub/x; }\n";
    s += "    location ~ ^/ploop/ { return 302 /ploop/again; }\n";
    s += "    location ~ ^/pmove/ { return 302 https://127.0.0.2:{port}/pok/api/client/sub/x; }\n";
    site.server = s;
    auto p = Peer::Start(qv::testing::NginxPeer(site));
    ASSERT_TRUE(p) << p.error().Message();
    nginx_ = p->release();
  }

  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete www_;
    www_ = nullptr;
    delete certs_;
    certs_ = nullptr;
    ::unsetenv("SSL_CERT_FILE");
  }

  void SetUp() override {
    if (!nginx_) GTEST_SKIP() << "nginx and openssl are needed";
    clearLog();
    std::filesystem::remove(www_->Path() / "panel-down");
  }

  // The application core on a fresh data folder with `saved` as its state file, the given
  // cabinets and a credential store the test keeps.
  struct Core {
    qv::testing::TempDir dir;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<App> app;
    std::string statePath() const { return app::statePath(dir.Path().string()); }
  };
  static Core newCore(
      std::vector<CabinetEntry> cabinets, const std::optional<State>& saved = {},
      std::function<void(std::string_view)> log = [](std::string_view) {}) {
    Core c{*qv::testing::TempDir::Create("qv-cabapp")};
    if (saved) EXPECT_TRUE(SaveState(c.statePath(), *saved, c.store.get()));
    AppOptions o;
    o.data_dir = c.dir.Path().string();
    o.eng = std::make_shared<FakeEngine>();
    o.credentials = c.store;
    o.log = std::move(log);
    o.cabinets = std::move(cabinets);
    auto a = App::newApp(std::move(o));
    EXPECT_TRUE(a) << a.error().Message();
    if (a) c.app = std::move(*a);
    return c;
  }

  // A TCP socket bound to a free loopback port, listening (accepted, never answered) or not
  // (refused); `url` is https to it.
  struct Loopback {
    kit::Fd fd;
    std::string url;
  };
  static Loopback loopback(bool listening) {
    Loopback l{kit::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), ""};
    EXPECT_TRUE(l.fd.valid());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (listening) EXPECT_EQ(::listen(l.fd.get(), 4), 0);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    l.url = "https://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    return l;
  }

  // Empties an access log of nginx.
  static void clearLog(const char* log = "access.log") {
    std::ofstream(nginx_->Dir() / log, std::ios::trunc).flush();
  }

  // The names of the profiles of `group`, in list order.
  static std::vector<std::string> namesIn(const State& s, const std::string& group) {
    std::vector<std::string> names;
    for (const auto& p : s.profiles) {
      if (p.group == group) names.push_back(p.name);
    }
    return names;
  }

  static std::string base(const std::string& path = "") {
    return "https://127.0.0.1:" + std::to_string(nginx_->Port()) + path;
  }
  static std::string subURL(const std::string& name) {
    return "http://127.0.0.3:" + std::to_string(nginx_->Port()) + "/subs/" + name;
  }
  static cabinetClient client(const std::string& prefix) {
    return {{"meridia", "Meridia - VPN", base(), base("/" + prefix + "/api/")}, nullptr};
  }

  // The access log's lines, split at "|". nginx writes a line after answering: give a late one
  // a moment.
  static std::vector<std::vector<std::string>> requests(const char* log = "access.log") {
    std::this_thread::sleep_for(200ms);
    std::ifstream in(nginx_->Dir() / log);
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::stringstream ss(line);
      for (std::string f; std::getline(ss, f, '|');) fields.push_back(f);
      out.push_back(fields);
    }
    return out;
  }

  static inline qv::testing::TempDir* certs_ = nullptr;
  static inline qv::testing::TempDir* www_ = nullptr;
  static inline Peer* nginx_ = nullptr;
};

TEST_F(CabinetPanel, LoginAndRefreshReadTokensWhereverTheyAre) {
  struct Case {
    std::string prefix;
    std::string access, refresh;
  };
  for (const auto& c : std::vector<Case>{{"ok", "acc-ok", "ref-ok-123456"},
                                         {"data", "acc-data", "ref-data-123"},
                                         {"mixed", "acc-mixed", "ref-mixed-123"},
                                         {"norefresh", "acc-ok", ""}}) {
    SCOPED_TRACE(c.prefix);
    auto t = cabinetLogin(client(c.prefix), "  me@example.com ", " pass word ");
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->accessToken, c.access);
    EXPECT_EQ(t->refreshToken, c.refresh);
  }
  // The body went to the back end: the e-mail trimmed, the password as typed; the headers of
  // every cabinet request.
  auto log = requests();
  ASSERT_GE(log.size(), 1u);
  ASSERT_EQ(log[0].size(), 15u);
  EXPECT_EQ(log[0][0], "POST /ok/api/cabinet/auth/email/login");
  EXPECT_EQ(log[0][1],
            R"({\x22email\x22:\x22me@example.com\x22,\x22password\x22:\x22 pass word \x22})");
  EXPECT_EQ(log[0][2], "-");
  EXPECT_EQ(log[0][3], "Mozilla/5.0 Quorvanta/0.2.3 (Linux)");
  EXPECT_EQ(log[0][4], base());
  EXPECT_EQ(log[0][5], base("/"));
  EXPECT_EQ(log[0][6], "XMLHttpRequest");
  EXPECT_EQ(log[0][7], "ru-RU,ru;q=0.9");
  EXPECT_EQ(log[0][8], "application/json; charset=utf-8");
  EXPECT_EQ(log[0][13], "application/json, text/plain, */*");

  // A saved token in quotes still refreshes; a reply without a refresh token keeps the old one.
  auto r = cabinetRefresh(client("ok"), " \"ref-saved-1\" ");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->accessToken, "acc-ok");
  EXPECT_EQ(r->refreshToken, "ref-new-123456");
  r = cabinetRefresh(client("norefresh"), "\"ref-saved-1\"");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->refreshToken, "ref-saved-1");
  log = requests();
  EXPECT_EQ(log.back()[0], "POST /norefresh/api/cabinet/auth/refresh");
}

TEST_F(CabinetPanel, SubscriptionListFallsBackUrlByUrl) {
  auto got = cabinetFetchSubURLs(client("ok"), "acc-ok");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->urls, (std::vector<std::string>{subURL("one"), subURL("two"), subURL("three"),
                                                 subURL("four"), subURL("account")}));
  EXPECT_EQ(got->names,
            (std::vector<std::string>{"Basic", "30", "Meridia - VPN", "Meridia - VPN", "Half"}));
  // The connection link by id for 4, without one for 0.5; every request with the bearer token.
  std::vector<std::string> asked;
  for (const auto& l : requests()) {
    asked.push_back(l[0]);
    EXPECT_EQ(l[2], "Bearer acc-ok");
  }
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "GET /ok/api/cabinet/subscriptions",
                       "GET /ok/api/cabinet/subscription/connection-link?subscription_id=4",
                       "GET /ok/api/cabinet/subscription/connection-link"}));

  // No URL in the list: the account's connection link, named with the brand's title.
  got = cabinetFetchSubURLs(client("data"), "acc");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->urls, std::vector<std::string>{subURL("one")});
  EXPECT_EQ(got->names, std::vector<std::string>{"Meridia - VPN"});
  // A failing connection link is only no URL.
  EXPECT_EQ(cabinetConnectionLink(client("nolink"), "acc", 3), "");

  // A list moved to another host: followed without the bearer token, which that host then misses.
  clearLog();
  got = cabinetFetchSubURLs(client("moved"), "acc-ok");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "подписки: HTTP 401");
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0][2], "Bearer acc-ok");
  EXPECT_EQ(log[1].back(), "127.0.0.2");
  EXPECT_EQ(log[1][2], "-");
}

// A cabinet reply may list at most kMaxCabinetSubscriptions subscriptions. One that lists more
// is refused before any link is asked for or any subscription fetched: a sign-in against it
// leaves the state, the file and the saved token as they were; a resynchronisation keeps only
// the refresh token the cabinet gave for the saved one.
TEST_F(CabinetPanel, TooManySubscriptionsInOneReplyAddNothing) {
  auto full = cabinetFetchSubURLs(client("full"), "acc-ok");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->urls.size(), kMaxCabinetSubscriptions);

  clearLog();
  const std::string want =
      "в кабинете слишком много подписок: " + std::to_string(kMaxCabinetSubscriptions + 1) +
      ", можно не больше " + std::to_string(kMaxCabinetSubscriptions) + "; ничего не добавлено";
  auto many = cabinetFetchSubURLs(client("many"), "acc-ok");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), want);
  auto asked = requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0][0], "GET /many/api/cabinet/subscriptions");

  // The application core, signed in to both brands, with a subscription of its own.
  State st = FreshState();
  st.cabinet.push_back(
      {"meridia", "m@example.com", "ref-saved-meridia", base("/many/api"), base()});
  Core c = newCore({{"meridia", "Meridia - VPN", base(), base("/many/api")},
                    {"zelta", "Zelta - VPN", base(), base("/full/api")}},
                   st);
  ASSERT_TRUE(c.app);
  App& core = *c.app;
  auto* store = c.store.get();
  ASSERT_TRUE(core.SubscribeURL(subURL("one"), "Mine"));
  clearLog("subs.log");
  const std::string before = EncodeState(core.Snapshot().state);
  const std::string file = qv::testing::ReadFile(c.statePath());

  // A refused sign-in changes nothing.
  auto n = core.CabinetLogin("meridia", "m@example.com", "pw");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), want);
  EXPECT_EQ(EncodeState(core.Snapshot().state), before);
  EXPECT_EQ(qv::testing::ReadFile(c.statePath()), file);
  EXPECT_EQ(store->Get(cabinetCredentialKey("meridia"))->value_or(""), "ref-saved-meridia");

  // A refused resynchronisation adds nothing either, but keeps the token the cabinet gave in
  // exchange for the saved one: the saved one may no longer be valid.
  n = core.CabinetSyncSaved("meridia");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), want);
  EXPECT_EQ(store->Get(cabinetCredentialKey("meridia"))->value_or(""), "ref-many-new-123");
  State after = core.Snapshot().state;
  ASSERT_EQ(after.cabinet.size(), 1u);
  EXPECT_EQ(after.cabinet[0].refreshToken, "ref-many-new-123");
  after.cabinet[0].refreshToken = "ref-saved-meridia";
  EXPECT_EQ(EncodeState(after), before);
  // The file holds the account (its token in the store) and no new subscription.
  auto reread = OpenState(c.statePath(), store, {.read_only = true});
  ASSERT_TRUE(reread) << reread.error().Message();
  ASSERT_EQ(reread->state.cabinet.size(), 1u);
  EXPECT_EQ(reread->state.cabinet[0].refreshToken, "ref-many-new-123");
  EXPECT_EQ(reread->state.subscriptions.size(), after.subscriptions.size());
  EXPECT_TRUE(requests("subs.log").empty()) << "a subscription was fetched";

  // At the bound every subscription is imported.
  n = core.CabinetLogin("zelta", "z@example.com", "pw");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, static_cast<int>(kMaxCabinetSubscriptions));
  EXPECT_EQ(core.Snapshot().state.cabinet.size(), 2u);
}

// A cabinet that accepts the connection and never answers: the exchange ends at its deadline
// (20 s in the program, shortened here) with the client's error.
TEST_F(CabinetPanel, SilentCabinetEndsAtTheDeadline) {
  const Loopback silent = loopback(true);
  cabinetClient c{{"meridia", "Meridia - VPN", silent.url, silent.url + "/api"}, nullptr, 300ms};
  auto t = cabinetLogin(c, "me@example.com", "pw");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "вход: " + std::string(kErrCabinetTimeout));
  const kit::Error* cause = kit::As<kit::Error>(t.error());
  ASSERT_NE(cause, nullptr);
  EXPECT_TRUE(kit::Is(*cause, kit::ErrDeadlineExceeded)) << cause->Message();
}

// Network failures on the way to the cabinet read as the step and the cause in words: a port
// nobody listens on, and each kind of failure the transport gives.
TEST_F(CabinetPanel, NetworkFailuresNameTheirCause) {
  // Bound, never listening: connections to it are refused.
  const Loopback closed = loopback(false);
  cabinetClient c{{"meridia", "Meridia - VPN", closed.url, closed.url + "/api"}, nullptr, 5s};
  auto t = cabinetLogin(c, "me@example.com", "pw");
  auto r = cabinetRefresh(c, "ref-saved-1");
  auto l = cabinetFetchSubURLs(c, "acc");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "вход: " + std::string(kErrCabinetRefused));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "сессия: " + std::string(kErrCabinetRefused));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "подписки: " + std::string(kErrCabinetRefused));

  const std::pair<kit::Error, std::string_view> cases[] = {
      {kit::FromCode(boost::system::error_code(boost::asio::error::host_not_found),
                     "lookup cabinet.example"),
       kErrCabinetNoHost},
      {kit::FromCode(boost::system::error_code(boost::asio::error::host_not_found_try_again),
                     "lookup cabinet.example"),
       kErrCabinetNoHost},
      {kit::FromCode(std::make_error_code(std::errc::connection_refused), "dial tcp 127.0.0.1"),
       kErrCabinetRefused},
      {kit::Error::Wrap(kit::ErrDeadlineExceeded, "dial"), kErrCabinetTimeout},
      {kit::Error("tls: certificate verify failed: self-signed certificate"), kErrCabinetUntrusted},
      {kit::FromCode(std::make_error_code(std::errc::network_unreachable), "dial tcp"),
       kErrCabinetNoNetwork},
      {kit::Error::Wrap(kit::ErrEOF, "read"), kErrCabinetNoNetwork},
      {kit::Error(std::string(kErrCabinetDowngrade)), kErrCabinetDowngrade},
      {kit::Error("http: malformed status line"), "http: malformed status line"},
  };
  for (const auto& [err, want] : cases) {
    SCOPED_TRACE(err.Message());
    const kit::Error got = cabinetNetError("вход", err);
    const bool mapped = want != err.Message();
    EXPECT_EQ(got.Message(), mapped ? "вход: " + std::string(want) : err.Message());
  }
}

// Every failure text of the cabinet, each from one case, through the application core where
// the text is the core's and through the client where it is the client's.
TEST_F(CabinetPanel, EveryCabinetErrorText) {
  State st = FreshState();
  st.cabinet.push_back({"zelta", "z@example.com", "1234567", "", ""});
  Core c = newCore({{"meridia", "Meridia - VPN", base(), base("/nolink/api")},
                    {"zelta", "Zelta - VPN", base(), base("/ok/api")}},
                   st);
  ASSERT_TRUE(c.app);
  App& core = *c.app;
  // What the bridge calls.
  const SubscriptionOps ops = subscriptionOpsFor(core);
  const std::string downgradeMessage(kErrCabinetDowngrade);

  struct Case {
    std::string name;
    std::function<kit::Status()> run;
    std::string want;
  };
  // Any result as a status: its error or none.
  auto status = [](const auto& r) { return r ? kit::Ok() : kit::Status(kit::Fail(r.error())); };
  // One call of the client against the cabinet at /<prefix>/api.
  auto viaClient = [&](auto call) {
    return [=](std::string prefix) {
      return [=]() -> kit::Status { return status(call(client(prefix))); };
    };
  };
  auto login =
      viaClient([](const cabinetClient& c) { return cabinetLogin(c, "me@example.com", "pw"); });
  auto refresh = viaClient([](const cabinetClient& c) { return cabinetRefresh(c, "ref-saved-1"); });
  auto list = viaClient([](const cabinetClient& c) { return cabinetFetchSubURLs(c, "acc-ok"); });
  const std::vector<Case> cases = {
      {"unknown project", [&] { return status(ops.cabinetLogin("other", "a@b", "pw")); },
       "выберите Meridia или Zelta"},
      {"blank e-mail", [&] { return status(core.CabinetLogin("meridia", "  ", "pw")); },
       "введите email и пароль"},
      {"empty password", [&] { return status(core.CabinetLogin("meridia", "a@b", "")); },
       "введите email и пароль"},
      {"login 500 with a long page", login("html"), "вход: HTTP 500 " + kHtml80 + "…"},
      {"login reply not JSON", login("notjson"), "вход: неверный ответ сервера"},
      {"login reply over 1 MiB", login("big"), "вход: неверный ответ сервера"},
      {"login reply without access token", login("noaccess"), "вход: нет access_token"},
      {"sync of an unknown project", [&] { return status(ops.cabinetSync("other")); },
       "кабинет не выбран"},
      {"sync never signed in", [&] { return status(core.CabinetSyncSaved("meridia")); },
       "сначала войдите в кабинет"},
      {"saved token of 7 characters", [&] { return status(core.CabinetSyncSaved("zelta")); },
       "нет сохранённого входа"},
      {"refresh 401", refresh("html"), "сессия: HTTP 401"},
      {"refresh without access token", refresh("noaccess"), "сессия истекла"},
      {"list 503 with a long page", list("html"), "подписки: HTTP 503"},
      {"no subscription URL anywhere", list("nolink"), "в кабинете нет ссылки подписки"},
      {"redirect chain that leaves https", login("leave"), downgradeMessage},
      {"credentials redirected to another host", login("elsewhere"),
       std::string(kErrCabinetBodyElsewhere)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The refresh and list replies that do not decode give the decoder's own error.
  auto bad = refresh("notjson")();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("json: ", 0), 0u) << bad.error().Message();
  bad = list("notjson")();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("json: ", 0), 0u) << bad.error().Message();

  // The 7-character token asked nothing; the downgrade was refused before the http request,
  // and the credentials never reached the other host.
  for (const auto& l : requests()) {
    EXPECT_EQ(l[0].find("/ok/"), std::string::npos) << l[0];
    EXPECT_NE(l.back(), "127.0.0.2") << l[0];
  }
  // Nothing changed in the state.
  EXPECT_EQ(core.Snapshot().state.cabinet.size(), 1u);
  EXPECT_TRUE(core.Snapshot().state.subscriptions.empty());
}

TEST_F(CabinetPanel, PanelRequestAndReply) {
  auto hosts = fetchQrvnHosts(base("/pok/"), subURL("AbC123/clash"), "install-1", nullptr);
  ASSERT_TRUE(hosts) << hosts.error().Message();
  ASSERT_EQ(hosts->size(), 2u);
  const Profile& v1 = (*hosts)[0];
  EXPECT_EQ(v1.name, "Own 1");
  EXPECT_EQ(v1.type, "qrvn");
  EXPECT_EQ(v1.server, "10.9.0.1");
  EXPECT_EQ(v1.port, 25565);
  EXPECT_EQ(v1.description, "QRVN-V1 | secure");
  ASSERT_TRUE(v1.qrvn);
  EXPECT_EQ(*v1.qrvn,
            (QrvnParams{"QRVN-V1", "h1", "mc.example", "S0VZ", 763, "player",
                        "00112233445566778899aabbccddeeff", "5ec7e7", "vless-uuid", "B", 0}));
  EXPECT_EQ((*hosts)[1].description, "Fast");
  EXPECT_EQ((*hosts)[1].qrvn->transport, "QRVN-V2-QUIC");

  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][0], "GET /pok/api/client/sub/AbC123");
  EXPECT_EQ(log[0][3], "Quorvanta/0.2.3");
  EXPECT_EQ(log[0][9], "install-1");
  EXPECT_EQ(log[0][10], qrvnCapabilities());  // with ",QRVN-V3" where an ICMP socket opens
  EXPECT_EQ(log[0][11], currentDevice().OS);
  EXPECT_EQ(log[0][12], currentDevice().Name);
  EXPECT_EQ(log[0][13], "application/json");

  // A redirect to another host: followed, without the device headers.
  hosts = fetchQrvnHosts(base("/pmove"), subURL("x"), "install-1", nullptr);
  ASSERT_TRUE(hosts) << hosts.error().Message();
  log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1][9], "install-1");
  EXPECT_EQ(log[2].back(), "127.0.0.2");
  EXPECT_EQ(log[2][9], "-");
  EXPECT_EQ(log[2][12], "-");
  EXPECT_EQ(log[2][10], qrvnCapabilities());
}

// Every failure of the panel client, each from one case.
TEST_F(CabinetPanel, EveryPanelErrorText) {
  struct Case {
    std::string name, panel, sub;
    std::string want;  // "json: " means the decoder's error; "" no error and no hosts
  };
  const std::vector<Case> cases = {
      {"no subscription id", base("/pok"), "https://sub.example/",
       "QRVN: не удалось определить ID подписки"},
      {"panel with user information", "https://user@127.0.0.1:1", subURL("a"),
       "QRVN: invalid panel URL"},
      {"plain http elsewhere than loopback", "http://10.0.0.1", subURL("a"),
       "QRVN: credential issuance requires HTTPS (HTTP is allowed only on loopback)"},
      {"endless redirects", base("/ploop"), subURL("a"), "QRVN: too many redirects"},
      {"redirect from https to http", base("/pdown"), subURL("a"),
       "QRVN: HTTPS redirect downgrade rejected"},
      {"status 503", base("/p503"), subURL("a"), "QRVN: панель ответила HTTP 503"},
      {"reply not JSON", base("/pbad"), subURL("a"), "json: "},
      {"reply over 1 MiB", base("/pbig"), subURL("a"), "json: "},
      {"version 2", base("/pv2"), subURL("a"), "QRVN: неизвестный формат ответа панели"},
      {"no device", base("/pnull"), subURL("a"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fetchQrvnHosts(c.panel, c.sub, "install-1", nullptr);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->empty());
    } else if (c.want == "json: ") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message().rfind("json: ", 0), 0u) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // The endless chain stopped at 10 requests; the downgrade was never requested.
  int loops = 0;
  for (const auto& l : requests()) {
    if (l[0].find("/ploop/") != std::string::npos) ++loops;
    EXPECT_EQ(l[0].find("/pok/"), std::string::npos) << l[0];
  }
  EXPECT_EQ(loops, 10);
}

// The application core: sign in, import every subscription with its panel hosts, keep the
// refresh token in the credential store only, resynchronise with it, keep the panel's hosts when
// the panel is down, sign out.
TEST_F(CabinetPanel, SignInImportsResyncsAndSignsOut) {
  std::vector<std::string> logged;
  std::mutex logMu;
  Core c = newCore({{"meridia", "Meridia - VPN", base(), base("/norefresh/api")},
                    {"zelta", "Zelta - VPN", base(), base("/ok/api/")}},
                   std::nullopt, [&](std::string_view line) {
                     std::lock_guard lock(logMu);
                     logged.emplace_back(line);
                   });
  ASSERT_TRUE(c.app);
  App& core = *c.app;
  auto* store = c.store.get();

  // Two subscriptions, one of which fails: one imported, the account saved all the same, but
  // without a refresh token in the reply it does not count as signed in.
  auto n = core.CabinetLogin("meridia", " me@example.com ", "pw");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  State s = core.Snapshot().state;
  ASSERT_EQ(s.cabinet.size(), 1u);
  EXPECT_EQ(s.cabinet[0].email, "me@example.com");
  EXPECT_EQ(s.cabinet[0].refreshToken, "");

  // Five URLs, of which the cabinet's own "three", "four" and "account" do not answer.
  n = core.CabinetLogin("zelta", "z@example.com", "secret-password");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  s = core.Snapshot().state;
  ASSERT_EQ(s.cabinet.size(), 2u);
  EXPECT_EQ(s.cabinet[1].project, "zelta");
  EXPECT_EQ(s.cabinet[1].refreshToken, "ref-ok-123456");
  EXPECT_EQ(s.cabinet[1].apiBase, base("/ok/api/"));
  // The subscription's panel hosts stand where the panel puts them: Own 2 first, Own 1 after B.
  EXPECT_EQ(namesIn(s, subURL("one")), (std::vector<std::string>{"Own 2", "A", "B", "Own 1", "C"}));
  for (const auto& sub : s.subscriptions) {
    if (sub.url == subURL("one")) {
      EXPECT_EQ(sub.name, "Basic");
    }
  }

  // The token is in the credential store and nowhere in the file or the log.
  EXPECT_EQ(store->Get(cabinetCredentialKey("zelta"))->value_or(""), "ref-ok-123456");
  std::ifstream in(c.statePath());
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str().find("ref-ok-123456"), std::string::npos);
  EXPECT_EQ(file.str().find("5ec7e7"), std::string::npos);
  EXPECT_NE(file.str().find("\"zelta\""), std::string::npos);

  // Resynchronisation with the saved token; the panel is down now: its hosts stay, and one line
  // without the subscription's path says so.
  std::ofstream(www_->Path() / "panel-down").flush();
  n = core.CabinetSyncSaved("zelta");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  s = core.Snapshot().state;
  EXPECT_EQ(s.cabinet[1].refreshToken, "ref-new-123456");
  EXPECT_EQ(namesIn(s, subURL("one")), (std::vector<std::string>{"Own 2", "A", "B", "Own 1", "C"}));
  {
    std::lock_guard lock(logMu);
    int panelLines = 0;
    for (const auto& l : logged) {
      EXPECT_EQ(l.find("ref-"), std::string::npos) << l;
      EXPECT_EQ(l.find("/subs/"), std::string::npos) << l;
      EXPECT_EQ(l.find("/api/client/sub"), std::string::npos) << l;
      if (l.find("QRVN panel unavailable, keeping previous hosts: ") == 0) ++panelLines;
    }
    EXPECT_GE(panelLines, 1);
  }

  // Sign-out: the account goes, the subscriptions stay; the resync asks to sign in.
  ASSERT_TRUE(core.CabinetLogout("zelta"));
  EXPECT_EQ(core.CabinetSyncSaved("zelta").error().Message(), "сначала войдите в кабинет");
  EXPECT_FALSE(core.Snapshot().state.subscriptions.empty());
}

}  // namespace
}  // namespace app
