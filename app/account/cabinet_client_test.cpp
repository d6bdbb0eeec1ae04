// The account cabinet client against nginx playing the cabinet's API: every reply shape, every
// error text, redirects that leave https or the host, bodies over the limits; then the
// cabinet's operations on the application core signing in, importing and resynchronising, with
// the refresh token only in the credential store.
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/account/cabinet_panel_fixture.h"

namespace app {
namespace {

using namespace std::chrono_literals;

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
  CabinetManager& cabinet = *c.cabinet;
  auto* store = c.store.get();
  ASSERT_TRUE(c.subs->SubscribeURL(subURL("one"), "Mine"));
  clearLog("subs.log");
  const std::string before = EncodeState(core.Snapshot().state);
  const std::string file = qv::testing::ReadFile(c.statePath());

  // A refused sign-in changes nothing.
  auto n = cabinet.Login("meridia", "m@example.com", "pw");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), want);
  EXPECT_EQ(EncodeState(core.Snapshot().state), before);
  EXPECT_EQ(qv::testing::ReadFile(c.statePath()), file);
  EXPECT_EQ(store->Get(cabinetCredentialKey("meridia"))->value_or(""), "ref-saved-meridia");

  // A refused resynchronisation adds nothing either, but keeps the token the cabinet gave in
  // exchange for the saved one: the saved one may no longer be valid.
  n = cabinet.SyncSaved("meridia");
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
  n = cabinet.Login("zelta", "z@example.com", "pw");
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
      {kit::FromCode(std::make_error_code(std::errc::connection_refused), "dial tcp 127.0.0.1:443"),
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

// Every failure text of the cabinet, each from one case, through the cabinet's operations where
// the text is theirs and through the client where it is the client's.
TEST_F(CabinetPanel, EveryCabinetErrorText) {
  State st = FreshState();
  st.cabinet.push_back({"zelta", "z@example.com", "1234567", "", ""});
  Core c = newCore({{"meridia", "Meridia - VPN", base(), base("/nolink/api")},
                    {"zelta", "Zelta - VPN", base(), base("/ok/api")}},
                   st);
  ASSERT_TRUE(c.app);
  App& core = *c.app;
  CabinetManager& cabinet = *c.cabinet;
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
      {"blank e-mail", [&] { return status(cabinet.Login("meridia", "  ", "pw")); },
       "введите email и пароль"},
      {"empty password", [&] { return status(cabinet.Login("meridia", "a@b", "")); },
       "введите email и пароль"},
      {"login 500 with a long page", login("html"), "вход: HTTP 500 " + kHtml80 + "…"},
      {"login reply not JSON", login("notjson"), "вход: неверный ответ сервера"},
      {"login reply over 1 MiB", login("big"), "вход: неверный ответ сервера"},
      {"login reply without access token", login("noaccess"), "вход: нет access_token"},
      {"sync of an unknown project", [&] { return status(ops.cabinetSync("other")); },
       "кабинет не выбран"},
      {"sync never signed in", [&] { return status(cabinet.SyncSaved("meridia")); },
       "сначала войдите в кабинет"},
      {"saved token of 7 characters", [&] { return status(cabinet.SyncSaved("zelta")); },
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

// The cabinet's operations: sign in, import every subscription with its panel hosts, keep the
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
  CabinetManager& cabinet = *c.cabinet;
  auto* store = c.store.get();

  // Two subscriptions, one of which fails: one imported, the account saved all the same, but
  // without a refresh token in the reply it does not count as signed in.
  auto n = cabinet.Login("meridia", " me@example.com ", "pw");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  State s = core.Snapshot().state;
  ASSERT_EQ(s.cabinet.size(), 1u);
  EXPECT_EQ(s.cabinet[0].email, "me@example.com");
  EXPECT_EQ(s.cabinet[0].refreshToken, "");

  // Five URLs, of which the cabinet's own "three", "four" and "account" do not answer.
  n = cabinet.Login("zelta", "z@example.com", "secret-password");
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
  n = cabinet.SyncSaved("zelta");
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
  ASSERT_TRUE(cabinet.Logout("zelta"));
  EXPECT_EQ(cabinet.SyncSaved("zelta").error().Message(), "сначала войдите в кабинет");
  EXPECT_FALSE(core.Snapshot().state.subscriptions.empty());
}

}  // namespace
}  // namespace app
