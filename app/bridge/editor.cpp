#include "app/bridge/editor.h"

#include <charconv>

#include "app/core/loose.h"
#include "app/core/profile_ops.h"
#include "app/synth/synth_platform.h"
#include "kit/text/text.h"

namespace app {

namespace {

using kit::json::OrderedJson;

std::string trim(std::string_view s) { return std::string(kit::text::TrimSpace(s)); }

bool isBlank(std::string_view s) { return kit::text::TrimSpace(s).empty(); }

// The value of a JSON number as an integer; nothing for anything else.
std::optional<int64_t> numberOf(const Json* v) {
  if (!v) return std::nullopt;
  if (auto d = kit::json::NumberValue(*v)) return static_cast<int64_t>(*d);
  return std::nullopt;
}

// A decimal integer with an optional sign, as the whole text; 0 otherwise.
int64_t atoiOrZero(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return n;
}

// A JSON object from the editor's text, or "JSON: " and the decoder's error.
kit::Result<Json> decodeObject(std::string_view text) {
  auto parsed = kit::json::ReadStrict(text);
  if (!parsed) return kit::Fail("JSON: " + parsed.error().Message());
  if (!parsed->is_object()) return kit::Fail("JSON: the text is not a JSON object");
  return std::move(*parsed);
}

struct FieldRef {
  const char* key;
  std::string EditFields::*text;
  bool EditFields::*flag;
};

constexpr FieldRef kFields[] = {
    {"name", &EditFields::name, nullptr},
    {"type", &EditFields::type, nullptr},
    {"server", &EditFields::server, nullptr},
    {"port", &EditFields::port, nullptr},
    {"uuid", &EditFields::uuid, nullptr},
    {"password", &EditFields::password, nullptr},
    {"flow", &EditFields::flow, nullptr},
    {"sni", &EditFields::sni, nullptr},
    {"insecure", nullptr, &EditFields::insecure},
    {"reality", nullptr, &EditFields::reality},
    {"pubkey", &EditFields::pubkey, nullptr},
    {"shortid", &EditFields::shortid, nullptr},
    {"fp", &EditFields::fp, nullptr},
    {"network", &EditFields::network, nullptr},
    {"path", &EditFields::path, nullptr},
    {"host", &EditFields::host, nullptr},
    {"json", &EditFields::json, nullptr},
};

}  // namespace

OrderedJson toJson(const EditFields& f) {
  OrderedJson o = OrderedJson::object();
  for (const auto& r : kFields) {
    if (r.text) {
      o[r.key] = f.*(r.text);
    } else {
      o[r.key] = f.*(r.flag);
    }
  }
  return o;
}

kit::Result<EditFields> editFieldsFromJson(const Json& v) {
  if (!v.is_object()) return kit::Fail("editor fields: not an object");
  EditFields f;
  for (const auto& r : kFields) {
    auto it = v.find(r.key);
    if (it == v.end() || it->is_null()) continue;
    if (r.text) {
      // The page sends the port as text; a number is taken as its decimal text.
      if (it->is_string()) {
        f.*(r.text) = it->get<std::string>();
      } else if (it->is_number()) {
        f.*(r.text) = asString(&*it);
      } else {
        return kit::Fail(std::string("editor fields: \"") + r.key + "\" is not a text");
      }
    } else {
      if (!it->is_boolean()) {
        return kit::Fail(std::string("editor fields: \"") + r.key + "\" is not a boolean");
      }
      f.*(r.flag) = it->get<bool>();
    }
  }
  return f;
}

EditFields newProfileFields() {
  EditFields f;
  f.type = "vless";
  f.port = "443";
  f.network = "tcp";
  return f;
}

OrderedJson toJson(const EditorData& d) {
  OrderedJson o = OrderedJson::object();
  o["id"] = d.id;
  o["fields"] = toJson(d.fields);
  o["xray"] = d.xray;
  return o;
}

EditFields profileToEdit(const Profile& p) {
  const Json empty = Json::object();
  const Json* ob = (p.outbound && p.outbound->is_object()) ? &*p.outbound : &empty;
  EditFields f;
  f.name = p.name;
  f.type = first({p.type, asString(member(ob, "type"))});
  f.server = first({p.server, asString(member(ob, "server"))});
  int64_t port = p.port;
  if (port < 1) port = numberOf(member(ob, "server_port")).value_or(443);
  f.port = std::to_string(port);
  f.uuid = asString(member(ob, "uuid"));
  f.password = asString(member(ob, "password"));
  f.flow = asString(member(ob, "flow"));
  if (f.type == "shadowsocks") f.flow = asString(member(ob, "method"));
  if (const Json* tls = asMap(member(ob, "tls"))) {
    f.sni = asString(member(tls, "server_name"));
    if (const Json* v = member(tls, "insecure"); v && v->is_boolean()) f.insecure = v->get<bool>();
    f.fp = asString(member(asMap(member(tls, "utls")), "fingerprint"));
    if (const Json* r = asMap(member(tls, "reality"))) {
      if (const Json* v = member(r, "enabled"); v && v->is_boolean()) f.reality = v->get<bool>();
      f.pubkey = asString(member(r, "public_key"));
      f.shortid = asString(member(r, "short_id"));
    }
  }
  if (const Json* tr = asMap(member(ob, "transport"))) {
    f.network = asString(member(tr, "type"));
    f.path = asString(member(tr, "path"));
    f.host = asString(member(tr, "host"));
    if (const Json* h = asMap(member(tr, "headers"))) {
      f.host = first({asString(member(h, "Host")), f.host});
    }
    if (f.network == "grpc") f.path = first({asString(member(tr, "service_name")), f.path});
  }
  f.json = p.outbound ? kit::json::WriteIndented(*p.outbound) : std::string("{}");
  return f;
}

kit::Status applyEditToProfile(Profile& p, const EditFields& f, bool jsonMode) {
  if (isOwnProtocol(p)) return kit::Fail(std::string(kErrOwnProtocol));
  const std::string name = trim(f.name);
  const std::string server = trim(f.server);
  const std::string type = kit::text::ToLowerAscii(trim(f.type));
  if (name.empty()) return kit::Fail(std::string(kErrEditName));

  if (jsonMode) {
    KIT_ASSIGN_OR_RETURN(Json obj, decodeObject(f.json));
    const std::string objType = asString(member(&obj, "type"));
    if (objType.empty()) return kit::Fail(std::string(kErrEditJSONType));
    p.name = name;
    p.type = objType;
    p.server = asString(member(&obj, "server"));
    p.port = numberOf(member(&obj, "server_port")).value_or(0);
    p.outbound = std::move(obj);
    p.xrayJson.clear();
  } else {
    const int64_t port = atoiOrZero(trim(f.port));
    if (server.empty() || port < 1) return kit::Fail(std::string(kErrEditServerPort));
    Json ob = {{"type", type}, {"tag", name}, {"server", server}, {"server_port", port}};
    if (type == "vless" || type == "vmess") {
      const std::string uuid = trim(f.uuid);
      if (uuid.empty()) return kit::Fail(std::string(kErrEditUUID));
      ob["uuid"] = uuid;
      if (type == "vmess") ob["security"] = "auto";
      if (type == "vless" && !f.flow.empty()) ob["flow"] = f.flow;
    } else if (type == "trojan" || type == "hysteria2") {
      if (isBlank(f.password)) return kit::Fail(std::string(kErrEditPassword));
      ob["password"] = f.password;
    } else if (type == "shadowsocks") {
      if (isBlank(f.password)) return kit::Fail(std::string(kErrEditPassword));
      ob["password"] = f.password;
      std::string method = trim(f.flow);
      if (method.empty() || f.flow.find("xtls") != std::string::npos) method = "aes-128-gcm";
      ob["method"] = method;
    } else {
      return kit::Fail("тип " + type + ": используйте JSON-режим");
    }
    if (type != "shadowsocks") {
      Json tls = {{"enabled", true}, {"server_name", f.sni.empty() ? server : f.sni}};
      if (f.insecure) tls["insecure"] = true;
      if (f.reality || !f.pubkey.empty()) {
        tls["utls"] = {{"enabled", true}, {"fingerprint", first({f.fp, "chrome"})}};
        tls["reality"] = {{"enabled", true}, {"public_key", f.pubkey}, {"short_id", f.shortid}};
      } else if (!f.fp.empty()) {
        tls["utls"] = {{"enabled", true}, {"fingerprint", f.fp}};
      }
      ob["tls"] = std::move(tls);
    }
    const std::string network = kit::text::ToLowerAscii(f.network);
    if (!network.empty() && network != "tcp") {
      Json tr = {{"type", network}};
      if (!f.path.empty()) tr[network == "grpc" ? "service_name" : "path"] = f.path;
      if (!f.host.empty()) {
        if (network == "ws") {
          tr["headers"] = {{"Host", f.host}};
        } else {
          tr["host"] = f.host;
        }
      }
      ob["transport"] = std::move(tr);
    }
    p.name = name;
    p.type = type;
    p.server = server;
    p.port = port;
    p.outbound = std::move(ob);
    p.xrayJson.clear();
  }
  auto built = buildClientConfig(p, defaultSettings(), "");
  if (!built) return kit::Fail(built.error());
  return kit::Ok();
}

std::pair<Profile, kit::Status> buildHostProfile(const EditFields& f) {
  Profile p;
  p.id = newID();
  p.group = "manual";
  kit::Status st = applyEditToProfile(p, f, false);
  return {std::move(p), std::move(st)};
}

kit::Result<EditorData> editorDataFor(const std::string& id, const Profile* found) {
  EditorData d;
  if (id.empty()) {
    d.fields = newProfileFields();
    return d;
  }
  if (!found) return kit::Fail(std::string(kErrProfileNotFound));
  if (isOwnProtocol(*found)) return kit::Fail(std::string(kErrOwnProtocol));
  d.id = id;
  d.fields = profileToEdit(*found);
  if (!found->xrayJson.empty()) {
    d.xray = true;
    if (auto doc = kit::json::ReadOrdered(found->xrayJson)) {
      d.fields.json = kit::json::WriteIndented(*doc);
    }
  }
  return d;
}

kit::Result<Profile> editedProfile(const std::string& id, const Profile* found, const EditFields& f,
                                   bool jsonMode) {
  if (id.empty()) {
    if (jsonMode) {
      Profile p;
      p.id = newID();
      p.group = "manual";
      KIT_TRY(applyEditToProfile(p, f, true));
      return p;
    }
    auto [p, st] = buildHostProfile(f);
    if (!st) return kit::Fail(st.error());
    return std::move(p);
  }
  if (!found) return kit::Fail(std::string(kErrProfileNotFound));
  if (isOwnProtocol(*found)) return kit::Fail(std::string(kErrOwnProtocol));
  Profile copy = *found;
  if (found->xrayJson.empty() || !jsonMode) {
    KIT_TRY(applyEditToProfile(copy, f, jsonMode));
    return copy;
  }
  KIT_ASSIGN_OR_RETURN(Json doc, decodeObject(f.json));
  doc.erase("qrvn");
  copy.xrayJson = kit::json::Write(doc);
  if (const std::string name = trim(f.name); !name.empty()) copy.name = name;
  return copy;
}

std::string exportProfileText(const Profile& p) {
  if (!p.xrayJson.empty()) {
    if (auto doc = kit::json::ReadOrdered(p.xrayJson)) return kit::json::WriteIndented(*doc);
  }
  if (p.outbound) return kit::json::WriteIndented(*p.outbound);
  return "null";
}

}  // namespace app
