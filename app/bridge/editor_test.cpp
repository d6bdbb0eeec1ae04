// The profile editor: the form and JSON modes round-trip every field, the form's refusals, and
// the rules for sidecar documents and own-protocol profiles.
#include "app/bridge/editor.h"

#include <gtest/gtest.h>

#include "app/core/profile_ops.h"

namespace app {
namespace {

using kit::json::Json;

EditFields form(const std::string& type) {
  EditFields f = newProfileFields();
  f.name = "  Test  ";
  f.type = type;
  f.server = " srv.example ";
  f.port = "8443";
  return f;
}

Json outboundOf(const EditFields& f) {
  Profile p;
  auto st = applyEditToProfile(p, f, false);
  EXPECT_TRUE(st) << st.error().Message();
  return p.outbound.value_or(Json());
}

TEST(Editor, FormOutboundsByType) {
  EditFields vless = form("vless");
  vless.uuid = "11111111-2222-3333-4444-555555555555";
  vless.flow = "xtls-rprx-vision";
  Json ob = outboundOf(vless);
  EXPECT_EQ(ob, Json::parse(R"({"type":"vless","tag":"Test","server":"srv.example",
      "server_port":8443,"uuid":"11111111-2222-3333-4444-555555555555",
      "flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"srv.example"}})"));

  EditFields vmess = form("VMess");
  vmess.uuid = "11111111-2222-3333-4444-555555555555";
  vmess.network = "ws";
  vmess.path = "/ws";
  vmess.host = "cdn.example";
  vmess.sni = "sni.example";
  vmess.insecure = true;
  vmess.fp = "firefox";
  ob = outboundOf(vmess);
  EXPECT_EQ(ob["security"], "auto");
  EXPECT_EQ(ob["tls"], Json::parse(R"({"enabled":true,"server_name":"sni.example",
      "insecure":true,"utls":{"enabled":true,"fingerprint":"firefox"}})"));
  EXPECT_EQ(ob["transport"],
            Json::parse(R"({"type":"ws","path":"/ws","headers":{"Host":"cdn.example"}})"));

  EditFields reality = form("vless");
  reality.uuid = "u";
  reality.reality = true;
  reality.pubkey = "PUB";
  reality.shortid = "ab";
  reality.network = "grpc";
  reality.path = "svc";
  ob = outboundOf(reality);
  EXPECT_EQ(ob["tls"]["utls"], Json::parse(R"({"enabled":true,"fingerprint":"chrome"})"));
  EXPECT_EQ(ob["tls"]["reality"],
            Json::parse(R"({"enabled":true,"public_key":"PUB","short_id":"ab"})"));
  EXPECT_EQ(ob["transport"], Json::parse(R"({"type":"grpc","service_name":"svc"})"));

  EditFields ss = form("shadowsocks");
  ss.password = "pw";
  ss.flow = "xtls-rprx-vision";
  ob = outboundOf(ss);
  EXPECT_EQ(ob["method"], "aes-128-gcm");
  EXPECT_FALSE(ob.contains("tls"));

  EditFields hy = form("hysteria2");
  hy.password = "pw";
  ob = outboundOf(hy);
  EXPECT_EQ(ob["password"], "pw");
  EXPECT_TRUE(ob["tls"]["enabled"]);
}

TEST(Editor, FormRefusals) {
  struct Case {
    std::function<void(EditFields&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](EditFields& f) { f.name = "  "; }, "укажите имя"},
      {[](EditFields& f) { f.port = "0"; }, "укажите сервер и порт"},
      {[](EditFields& f) { f.port = "abc"; }, "укажите сервер и порт"},
      {[](EditFields& f) { f.port = ""; }, "укажите сервер и порт"},
      {[](EditFields& f) { f.server = " "; }, "укажите сервер и порт"},
      {[](EditFields& f) { f.uuid = " "; }, "нужен UUID"},
      {[](EditFields& f) { f.type = "trojan"; }, "нужен пароль"},
      {[](EditFields& f) { f.type = "tuic"; }, "тип tuic: используйте JSON-режим"},
  };
  for (const auto& c : cases) {
    EditFields f = form("vless");
    f.uuid = "u";
    c.change(f);
    Profile p;
    auto st = applyEditToProfile(p, f, false);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // A port above 65535 passes this check.
  EditFields big = form("vless");
  big.uuid = "u";
  big.port = "70000";
  Profile p;
  EXPECT_EQ(applyEditToProfile(p, big, false).error().Message().find("укажите"), std::string::npos);
}

TEST(Editor, FormRoundTripsEveryField) {
  EditFields f = form("vless");
  f.name = "Test";
  f.type = "vless";
  f.server = "srv.example";
  f.uuid = "u-1";
  f.flow = "xtls-rprx-vision";
  f.sni = "sni.example";
  f.insecure = true;
  f.reality = true;
  f.pubkey = "PUB";
  f.shortid = "ab";
  f.fp = "safari";
  f.network = "httpupgrade";
  f.path = "/up";
  f.host = "h.example";
  Profile p;
  p.id = "x";
  ASSERT_TRUE(applyEditToProfile(p, f, false));
  EditFields back = profileToEdit(p);
  back.json.clear();
  EXPECT_EQ(back, f);

  EditFields ss = form("shadowsocks");
  ss.name = "Test";
  ss.server = "srv.example";
  ss.password = "pw";
  ss.flow = "chacha20-ietf-poly1305";
  Profile q;
  ASSERT_TRUE(applyEditToProfile(q, ss, false));
  EditFields ssBack = profileToEdit(q);
  EXPECT_EQ(ssBack.flow, "chacha20-ietf-poly1305");
  EXPECT_EQ(ssBack.password, "pw");
}

TEST(Editor, JsonMode) {
  Profile p;
  p.outbound = Json{{"type", "socks"}, {"extra", 1}};
  EditFields f = form("vless");
  f.json = "{}";
  EXPECT_EQ(applyEditToProfile(p, f, true).error().Message(), "в JSON нужен type");
  f.json = "not json";
  EXPECT_EQ(applyEditToProfile(p, f, true).error().Message().rfind("JSON: ", 0), 0u);
  f.json = R"({"type":"socks","tag":"x","server":"127.0.0.1","server_port":1080})";
  ASSERT_TRUE(applyEditToProfile(p, f, true));
  EXPECT_EQ(p.type, "socks");
  EXPECT_EQ(p.server, "127.0.0.1");
  EXPECT_EQ(p.port, 1080);
  EXPECT_EQ(p.name, "Test");
  EXPECT_EQ(*p.outbound, Json::parse(f.json));
  // The JSON text round-trips the outbound.
  EXPECT_EQ(Json::parse(profileToEdit(p).json), *p.outbound);

  // Form mode drops members the old outbound had.
  Profile q;
  q.outbound = Json{{"type", "vless"}, {"uuid", "u"}, {"packet_encoding", "xudp"}};
  EditFields g = form("vless");
  g.uuid = "u";
  ASSERT_TRUE(applyEditToProfile(q, g, false));
  EXPECT_FALSE(q.outbound->contains("packet_encoding"));
}

TEST(Editor, StoredProfiles) {
  Profile own;
  own.id = "q";
  own.type = "qrvn";
  EXPECT_EQ(editorDataFor("q", &own).error().Message(), std::string(kErrOwnProtocol));
  EXPECT_EQ(editedProfile("q", &own, form("vless"), false).error().Message(),
            std::string(kErrOwnProtocol));
  EXPECT_EQ(editorDataFor("nope", nullptr).error().Message(), "профиль не найден");

  auto fresh = editorDataFor("", nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(kit::json::Write(toJson(*fresh)),
            R"({"id":"","fields":{"name":"","type":"vless","server":"","port":"443","uuid":"",)"
            R"("password":"","flow":"","sni":"","insecure":false,"reality":false,"pubkey":"",)"
            R"("shortid":"","fp":"","network":"tcp","path":"","host":"","json":""},"xray":false})");

  // A sidecar document: JSON mode edits it, "qrvn" removed, other keys kept, name replaced.
  Profile side;
  side.id = "s";
  side.name = "old";
  side.group = "https://sub.example/x";
  side.latency = 77;
  side.xrayJson = R"({"outbounds":[{"protocol":"vless"}],"log":{}})";
  auto data = editorDataFor("s", &side);
  ASSERT_TRUE(data && data->xray);
  EXPECT_EQ(Json::parse(data->fields.json), Json::parse(side.xrayJson));
  EditFields f = data->fields;
  f.name = " new ";
  f.json = R"({"qrvn":[{"tag":"a"}],"outbounds":[],"log":{"loglevel":"none"}})";
  auto saved = editedProfile("s", &side, f, true);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->xrayJson, R"({"log":{"loglevel":"none"},"outbounds":[]})");
  EXPECT_EQ(saved->name, "new");
  EXPECT_EQ(saved->group, side.group);
  EXPECT_EQ(saved->latency, 77);
  f.json = "[1]";
  EXPECT_EQ(editedProfile("s", &side, f, true).error().Message().rfind("JSON: ", 0), 0u);

  // Export: the sidecar document when it parses, else the outbound.
  side.outbound = Json{{"type", "vless"}};
  EXPECT_EQ(Json::parse(exportProfileText(side)), Json::parse(side.xrayJson));
  side.xrayJson = "{broken";
  EXPECT_EQ(Json::parse(exportProfileText(side)), *side.outbound);
  EXPECT_EQ(exportProfileText(Profile{}), "null");
}

TEST(Editor, NewProfiles) {
  EditFields f = form("trojan");
  f.password = "pw";
  auto p = editedProfile("", nullptr, f, false);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->group, "manual");
  EXPECT_FALSE(p->id.empty());
  EditFields j = form("vless");
  j.json = R"({"type":"socks","server":"127.0.0.1","server_port":1080})";
  auto q = editedProfile("", nullptr, j, true);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->type, "socks");
  EXPECT_EQ(q->group, "manual");
  EXPECT_NE(q->id, p->id);
}

}  // namespace
}  // namespace app
