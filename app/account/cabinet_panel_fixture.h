// The fixture of the cabinet and panel client tests: nginx over HTTPS with a test CA playing
// both APIs (every reply shape, redirects that leave https or the host, bodies over the limits),
// and the application core built on a fresh data folder with its subscription and cabinet
// operations.
#pragma once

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

#include "app/account/cabinet_client.h"
#include "app/account/cabinet_manager.h"
#include "app/account/qrvn_panel.h"
#include "app/bridge/bridge_seams.h"
#include "app/core/app.h"
#include "app/core/device.h"
#include "app/core/fake_engine.h"
#include "app/import/subscription_manager.h"
#include "app/state/state_file.h"
#include "kit/base/folder.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace app {

// 80 characters, then more: the login error quotes the first 80 and "…".
inline const std::string kHtml80 = "<html><body>" + [] {
  // The opening tags are 12 characters and the loop adds 68, which makes 80. Each of the 68 takes
  // two bytes in UTF-8, so the text is 148 bytes long and a cut counted in bytes would fall
  // elsewhere.
  std::string s;
  for (int i = 0; i < 68; ++i) s += "Ы";
  return s;
}();
// Everything added here lies past the 80th character, so none of it belongs in a quoted error. The
// text has no single quote, because the locations below put it between single quotes.
inline const std::string kHtml = kHtml80 + std::string(120, 'x') + "</body></html>";

// The hosts differ in what they leave out: h1 has no transport key, h3 has an empty one, h4 names
// another transport, and h5 has no serverKey. The description of h2 has spaces at both ends. The
// text is served from a file, so its line breaks can stay.
inline const std::string kPanelReply =
    R"({"version":1,"status":"ok","label":"","vless":"vless-uuid",
  "device":{"id":"00112233445566778899aabbccddeeff","secret":"5ec7e7","username":"player"},
  "hosts":[
    {"id":"h1","name":"Own 1","address":"10.9.0.1","port":25565,"handshakeHost":"mc.example",
     "serverKey":"S0VZ","protocol":763,"after":"B","afterIndex":0},
    {"transport":"QRVN-V2-QUIC","id":"h2","name":"Own 2","address":"10.9.0.2","port":443,
     "serverKey":"S0VZ","after":"","description":" Fast "},
    {"transport":"","id":"h3","name":"Empty","address":"10.9.0.3","serverKey":"S0VZ"},
    {"transport":"QRVN-V4","id":"h4","name":"Future","address":"10.9.0.4","serverKey":"S0VZ"},
    {"id":"h5","name":"Keyless","address":"10.9.0.5"}]})";

// In the replies used here the breaks stand between JSON tokens, where a space means the same, so
// the document's value does not change.
inline std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

// One nginx, one certificate folder and one web folder serve the whole suite through the static
// pointers at the end of the class. Each test picks a scenario by the path prefix it gives to
// client() or base(), then reads back what was sent with requests(). Tests that need the
// application core build their own with newCore().
class CabinetPanel : public ::testing::Test {
 protected:
  // The order matters: certificates and the trust variable come first, then the files and the
  // configuration that refers to them, then the start of nginx, and last the list files that need
  // its port. nginx_ is set only after a successful start.
  static void SetUpTestSuite() {
    for (const char* p : {"nginx", "openssl"}) {
      // Leaves nginx_ null, which SetUp takes as the sign to skip every test.
      if (!qv::testing::HaveProgram(p)) return;
    }
    certs_ = new qv::testing::TempDir(*qv::testing::TempDir::Create("qv-cabcert"));
    ASSERT_TRUE(
        qv::testing::WriteTestCertificates(certs_->Path().string(), "IP:127.0.0.1,IP:127.0.0.2"));
    // The program's own transports trust the system's roots: here, only the test CA. Nothing
    // in this process has made an https request yet (each suite runs in a process of its own).
    ::setenv("SSL_CERT_FILE", (certs_->Path() / "ca.pem").c_str(), 1);
    www_ = new qv::testing::TempDir(*qv::testing::TempDir::Create("qv-cabwww"));
    // Lets nginx workers that run as another user enter the folder and read its files.
    std::filesystem::permissions(www_->Path(), std::filesystem::perms(0755));
    // The padding alone fills the limit, so the JSON around it takes each body over: by 35 bytes
    // for big.json and by 22 for bigpanel.json, whatever the limit is.
    const std::string pad(kMaxCabinetReply, 'x');
    ASSERT_TRUE(www_->WriteFile("big.json", R"({"access_token":"acc-big","pad":")" + pad + "\"}"));
    ASSERT_TRUE(www_->WriteFile("bigpanel.json", R"({"version":1,"pad":")" + pad + "\"}"));
    ASSERT_TRUE(www_->WriteFile("panel.json", kPanelReply));
    // Three profiles here and one in the next file, so a test can tell by the count which
    // subscription was imported.
    ASSERT_TRUE(www_->WriteFile("one.txt",
                                "trojan://pw@a.example.net:443#A\n"
                                "trojan://pw@b.example.net:443#B\n"
                                "trojan://pw@c.example.net:443#C\n"));
    ASSERT_TRUE(www_->WriteFile("two.txt", "trojan://pw@d.example.net:443#D\n"));
    const std::string www = www_->Path().string();
    // Gives the block that follows a location's path. The JSON sits between single quotes and
    // nginx expands "$" in it, so it must hold neither a single quote nor a dollar sign.
    auto ok = [](const std::string& json) {
      return " { default_type application/json; return 200 '" + oneLine(json) + "'; }\n";
    };
    // Goes at the head of a location. The header must match the whole text: with "acc-ok", a
    // request carrying "Bearer acc-mixed", or no header, gets 401.
    auto bearer = [](const std::string& token) {
      return "if ($http_authorization != \"Bearer " + token + "\") { return 401; }\n";
    };
    qv::testing::NginxSite site;
    site.listen_extra = " ssl";
    // The log format has 15 fields separated by "|", and requests() returns them by position: 0 is
    // the method with the URI, 1 the body, 2 the authorization, 9 the x-hwid header, 14 the host.
    // nginx writes "-" for a header that was not sent and \x22 for a double quote in a body. A
    // field added in the middle shifts the indexes the tests use.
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
    // The second address belongs to the same server and answers with the same locations, so a
    // redirect to it changes nothing but the host.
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
    // A cabinet location is a scenario prefix followed by one of these paths: client("ok") has the
    // API base "/ok/api/", so its login goes to "/ok/api/cabinet/auth/email/login".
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
    // The prefixes vary where the tokens sit: "data" wraps both, with spaces around the access
    // token, "mixed" has one at each level, and "norefresh" and "noaccess" leave one out.
    for (const auto& [path, json] : jsonReplies) s += "    location = " + path + ok(json);
    // Login replies.
    s += "    location = /ok" + login + " { proxy_pass http://unix:" + www +
         "/back.sock:/login; }\n";
    s += "    location = /html" + login + " { return 500 '" + kHtml + "'; }\n";
    s += "    location = /notjson" + login + " { return 200 '<html>maintenance</html>'; }\n";
    // The request is turned into a GET because nginx answers 405 to a POST for a static file.
    s += "    location = /big" + login + " { proxy_method GET; proxy_pass http://unix:" + www +
         "/back.sock:/big.json; }\n";
    // The first hop stays on the same https host and only the second leaves for plain http, so a
    // client that checks just the first redirect would be caught here.
    s += "    location = /leave" + login + " { return 302 /leave/step; }\n";
    s += "    location = /leave/step { return 302 http://127.0.0.1:{port}/ok" + login + "; }\n";
    // A 307 keeps the method and the body, so following it would send the email and the password
    // to the other host.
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
    // nginx exposes the query parameter subscription_id as $arg_subscription_id. Id 4 gets only a
    // display_link; any other request, with or without an id, gets an unusable subscription_url
    // and the address in `url`.
    s += "    location = /ok" + link + " { " + bearer("acc-ok") +
         " default_type application/json;"
         " if ($arg_subscription_id = 4) { return 200 '{\"display_link\":\"" +
         subs +
         "four\"}'; }"
         " return 200 '{\"subscription_url\":\"nope\",\"url\":\"" +
         subs + "account\"}'; }\n";
    // One address that is served and one that answers 404, for an import that succeeds only in
    // part.
    s += "    location = /norefresh" + list + " { " + bearer("acc-ok") +
         " default_type application/json; return 200 '{\"subscriptions\":[{\"id\":7,"
         "\"subscription_url\":\"" +
         subs + "one\"},{\"id\":8,\"url\":\"" + subs + "gone\"}]}'; }\n";
    s += "    location = /html" + list + " { return 503 '" + kHtml + "'; }\n";
    // Still https and the same path, with only the host changed: following it would carry the
    // bearer token to another host.
    s += "    location = /moved" + list + " { return 302 https://127.0.0.2:{port}/ok" + list +
         "; }\n";
    // The "nolink" list has one row with id 0 and one whose url is "x", so with this 404 the
    // account yields no address.
    s += "    location = /nolink" + link + " { return 404; }\n";
    // Valid JSON in spite of the prefix, but an array where an object is expected.
    s += "    location = /notjson" + list + " { return 200 '[1,2]'; }\n";
    // Lists at the bound and one past it: most with a URL, every tenth one that would ask for a
    // link (each ask is an exchange of its own).
    auto listOf = [&](size_t n) {
      // Rows are numbered from 1 and every tenth has an id only: for n = 20, rows 10 and 20 lack a
      // URL and 18 have one. The string put before the rows is not an object and is not part of n.
      std::string items;
      for (size_t i = 1; i <= n; ++i) {
        if (!items.empty()) items += ",";
        items += i % 10 ? R"({"id":)" + std::to_string(i) + R"(,"url":")" + subs + "two\"}"
                        : R"({"id":)" + std::to_string(i) + "}";
      }
      return "{\"subscriptions\":[\"not an object\"," + items + "]}";
    };
    std::vector<std::pair<std::string, std::string>> lists;
    // "full" has exactly the permitted number of rows and "many" one more, so together they pin
    // down the bound.
    for (const auto& [prefix, n] :
         {std::pair<std::string, size_t>{"full", kMaxCabinetSubscriptions},
          {"many", kMaxCabinetSubscriptions + 1}}) {
      // The refresh token changes between sign-in and refresh, from "ref-full-123456" to
      // "ref-full-new-123", so a test can see which one was saved.
      s += "    location = /" + prefix + login +
           ok(R"({"access_token":"acc-ok","refresh_token":"ref-)" + prefix + R"(-123456"})");
      s += "    location = /" + prefix + refresh +
           ok(R"({"access_token":"acc-ok","refresh_token":"ref-)" + prefix + R"(-new-123"})");
      // Served from a file (written once the port is known): nginx refuses a reply text this
      // long in its configuration.
      lists.emplace_back(prefix + "-list.json", listOf(n));
      s += "    location = /" + prefix + list + " { " + bearer("acc-ok") +
           " default_type application/json; alias " + www + "/" + prefix + "-list.json; }\n";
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
    // The version key has a capital letter, the device is null, and the only host has neither a
    // name nor a port.
    s += "    location ~ ^/pnull/ " + ok(R"({"Version":1,"vless":"v","device":null,"hosts":[
         {"id":"h","address":"a","serverKey":"k"}]})");
    s += "    location ~ ^/pbad/ { return 200 'not json'; }\n";
    s += "    location ~ ^/pbig/ { default_type application/json; alias " + www +
         "/bigpanel.json; }\n";
    // Leaves https on the same address, while "pmove" below keeps https and changes the host.
    s += "    location ~ ^/pdown/ { return 302 http://127.0.0.1:{port}/pok/api/client/sub/x; }\n";
    // The target matches this same location, so the redirects never end by themselves.
    s += "    location ~ ^/ploop/ { return 302 /ploop/again; }\n";
    s += "    location ~ ^/pmove/ { return 302 https://127.0.0.2:{port}/pok/api/client/sub/x; }\n";
    site.server = s;
    auto p = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
    ASSERT_TRUE(p) << p.error().Message();
    // The suite owns the server from here on, and TearDownTestSuite deletes it.
    nginx_ = p->release();
    for (auto& [name, text] : lists) {
      // Each pass replaces the first "{port}", six characters, with digits, so the loop ends when
      // none is left. nginx opens these files when they are requested, so writing them after its
      // start is early enough.
      for (size_t at; (at = text.find("{port}")) != std::string::npos;) {
        text.replace(at, 6, std::to_string(nginx_->Port()));
      }
      ASSERT_TRUE(www_->WriteFile(name, text));
    }
  }

  // nginx goes first, since it serves from the two folders deleted after it. The pointers may all
  // be null when a program was missing, and deleting null does nothing. Setting them to null lets
  // a repeated run of the suite start afresh.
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
    // The macro returns from SetUp, so the lines below, which use nginx_, run only with a server.
    if (!nginx_) GTEST_SKIP() << "nginx and openssl are needed";
    // Empties access.log only; a test that counts requests in subs.log must clear that one itself.
    clearLog();
    // While this file exists, the "/pok/" panel answers 503. A test creates it to take the panel
    // down without restarting nginx, and the next test must find the panel up.
    std::filesystem::remove(www_->Path() / "panel-down");
  }

  // The application core on a fresh data folder with `saved` as its state file and a
  // credential store the test keeps, and its subscription and cabinet operations (the given
  // cabinets).
  struct Core {
    // The order of the members is the order of their lifetimes: the cabinet operations are
    // destroyed first, then the subscriptions, the application, the credential store and the
    // folder. The managers hold references to the objects above them, which are on the heap, so
    // moving a Core keeps those references valid.
    qv::testing::TempDir dir;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<App> app;
    std::unique_ptr<SubscriptionManager> subs;
    std::unique_ptr<CabinetManager> cabinet;
    std::string statePath() const { return app::statePath(dir.Path().string()); }
  };
  static Core newCore(
      std::vector<CabinetEntry> cabinets, const std::optional<State>& saved = {},
      std::function<void(std::string_view)> log = [](std::string_view) {}) {
    Core c{*qv::testing::TempDir::Create("qv-cabapp")};
    if (saved) {
      // Written before the application is built, with the same credential store that it is then
      // given.
      EXPECT_TRUE(SaveState(c.statePath(), *saved, c.store.get()));
    }
    AppOptions o;
    o.data_dir = c.dir.Path().string();
    o.eng = std::make_shared<FakeEngine>();
    o.credentials = c.store;
    o.log = std::move(log);
    auto a = App::newApp(std::move(o));
    EXPECT_TRUE(a) << a.error().Message();
    // ASSERT cannot be used in a function that returns a value, so a failed start is reported by
    // the EXPECT and the caller gets a Core whose three pointers are null.
    if (!a) return c;
    c.app = std::move(*a);
    c.subs = std::make_unique<SubscriptionManager>(*c.app);
    c.cabinet = std::make_unique<CabinetManager>(*c.app, *c.subs, std::move(cabinets));
    return c;
  }

  // A TCP socket bound to a free loopback port, listening (accepted, never answered) or not
  // (refused); `url` is https to it.
  struct Loopback {
    // Holds the port: once the Loopback is destroyed, another process may take it, so it must
    // outlive the use of `url`.
    kit::Fd fd;
    std::string url;
  };
  static Loopback loopback(bool listening) {
    Loopback l{kit::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), ""};
    EXPECT_TRUE(l.fd.valid());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one and getsockname below reads it back.
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (listening) {
      // The kernel completes connections into the backlog without an accept, so a client connects
      // and then waits for a TLS answer that never comes. Without this call the connection is
      // refused at once.
      EXPECT_EQ(::listen(l.fd.get(), 4), 0);
    }
    socklen_t len = sizeof sa;
    EXPECT_EQ(::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    l.url = "https://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    return l;
  }

  // Empties an access log of nginx.
  static void clearLog(const char* log = "access.log") {
    // nginx keeps the log open for appending, so after the cut it goes on from the new end of the
    // file and needs no reopening.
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
  // The API base ends with a slash here, while that of the built-in table does not.
  static cabinetClient client(const std::string& prefix) {
    return {{"meridia", "Meridia - VPN", base(), base("/" + prefix + "/api/")}, nullptr};
  }

  // The access log's lines, split at "|". nginx writes a line after answering: give a late one
  // a moment.
  static std::vector<std::vector<std::string>> requests(const char* log = "access.log") {
    // A fixed wait, not a check: it applies to each call, even when the lines are already there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ifstream in(nginx_->Dir() / log);
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::stringstream ss(line);
      // An empty field in the middle is kept, so positions hold, but a "|" inside a header or a
      // body would shift the fields after it.
      for (std::string f; std::getline(ss, f, '|');) fields.push_back(f);
      out.push_back(fields);
    }
    return out;
  }

  static inline qv::testing::TempDir* certs_ = nullptr;
  static inline qv::testing::TempDir* www_ = nullptr;
  // base(), subURL(), clearLog() and requests() use it without a check, so they may be called only
  // once SetUp has let the test run.
  static inline qv::testing::Peer* nginx_ = nullptr;
};

}  // namespace app
