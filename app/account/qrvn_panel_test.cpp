// The own-protocol panel client against nginx playing the panel's API: the request it makes,
// the reply it reads, and every failure.
#include <string>
#include <vector>

#include "app/account/cabinet_panel_fixture.h"

namespace app {
namespace {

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

}  // namespace
}  // namespace app
