/*
 * Turns configuration text into a Config: parse, refuse unknown top-level keys, fill the sections,
 * decode the typed lists through the registries, then check tags across outbounds and endpoints.
 * The first error ends the decode, so a caller gets a complete Config or an error. The small
 * readers leave their destination untouched when a key is absent or null, which is how the
 * defaults set in Config survive. "route", "dns" and "certificate" are copied raw, with just their
 * kind checked.
 */
#include "pelorix/box/config.h"

#include <set>

#include "pelorix/option/types.h"

namespace pelorix::box {

namespace {

using option::Json;

// Gives nullptr for a value that is not an object, the same answer as for a missing key, so
// callers can pass a value without testing its kind first.
const Json* Key(const Json& object, std::string_view key) {
  return object.is_object() ? option::FindKey(object, key) : nullptr;
}

// Writes out only when the value is a string. Absent and null succeed and keep the caller's
// default; an empty string does overwrite it.
kit::Status ReadString(const Json& object, std::string_view key, std::string& out) {
  const Json* v = Key(object, key);
  if (!v || v->is_null()) return kit::Ok();
  if (!v->is_string()) return kit::Fail(kit::Errorf("{}: expected string", key));
  out = v->get<std::string>();
  return kit::Ok();
}

kit::Status ReadBool(const Json& object, std::string_view key, bool& out) {
  const Json* v = Key(object, key);
  if (!v || v->is_null()) return kit::Ok();
  if (!v->is_boolean()) return kit::Fail(kit::Errorf("{}: expected bool", key));
  out = v->get<bool>();
  return kit::Ok();
}

// Decodes one typed list, appending to out in document order. make_options maps a type name to an
// options box and a flag telling whether the type is known.
template <class Make>
kit::Status ReadObjects(const Json& root, std::string_view section, std::string_view kind,
                        Make make_options, std::vector<TypedObject>& out) {
  const Json* list = Key(root, section);
  if (!list || list->is_null()) return kit::Ok();
  if (!list->is_array()) return kit::Fail(kit::Errorf("{}: expected array", section));
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    TypedObject obj;
    // The lambda catches the early returns of KIT_TRY in st, so each failure gets its position as
    // a prefix: the third bad inbound reads "inbounds[2]: ...".
    auto st = [&]() -> kit::Status {
      if (!item.is_object()) return kit::Fail("expected object");
      KIT_TRY(option::ReadSwitchKey(item, "type", obj.type));
      KIT_TRY(option::ReadSwitchKey(item, "tag", obj.tag));
      auto [options, found] = make_options(obj.type);
      if (!found) return kit::Fail(kit::Errorf("unknown {} type: {}", kind, obj.type));
      // "type" and "tag" are named here because they were read above and are not part of the
      // options. A known type may come with an empty box; its record is then kept without
      // decoding.
      if (options) KIT_TRY(options->Decode(item, nullptr, {"type", "tag"}));
      obj.options = std::move(options);
      return kit::Ok();
    }();
    if (!st) return kit::Fail(kit::Wrapf(st.error(), "{}[{}]", section, i));
    out.push_back(std::move(obj));
  }
  return kit::Ok();
}

}  // namespace

// Empty when "final" is absent, null or not a string, since the status is dropped and s keeps its
// initial value.
std::string Config::RouteFinal() const {
  std::string s;
  (void)ReadString(route, "final", s);
  return s;
}

std::string Config::DNSFinal() const {
  std::string s;
  (void)ReadString(dns, "final", s);
  return s;
}

kit::Result<Config> DecodeConfig(std::string_view text, const DecodeRegistries& r) {
  KIT_ASSIGN_OR_RETURN(Json root, option::ReadDocument(text));
  if (!root.is_object()) return kit::Fail("expected a JSON object");
  static const std::set<std::string> kKeys = {
      "$schema", "log",       "dns",       "ntp",      "certificate", "endpoints",
      "inbounds", "outbounds", "route",    "services", "experimental"};
  // The scan compares each name ignoring ASCII case, which a lookup in the case-sensitive set
  // would not do: "Inbounds" passes as "inbounds".
  for (auto it = root.begin(); it != root.end(); ++it) {
    bool known = false;
    for (const auto& k : kKeys) known = known || option::EqualFoldAscii(k, it.key());
    if (!known) return kit::Fail(option::UnknownFieldError(it.key()));
  }
  Config c;
  if (const Json* log = Key(root, "log"); log && !log->is_null()) {
    KIT_TRY(ReadBool(*log, "disabled", c.log.disabled));
    KIT_TRY(ReadString(*log, "level", c.log.level));
    KIT_TRY(ReadString(*log, "output", c.log.output));
    KIT_TRY(ReadBool(*log, "timestamp", c.log.timestamp));
    KIT_TRY(ReadBool(*log, "disable_color", c.log.disable_color));
  }
  for (auto [key, dst] : {std::pair{"route", &c.route}, std::pair{"dns", &c.dns},
                          std::pair{"certificate", &c.certificate}}) {
    if (const Json* v = Key(root, key); v && !v->is_null()) {
      if (!v->is_object()) return kit::Fail(kit::Errorf("{}: expected object", key));
      *dst = *v;
    }
  }
  // A null "ntp" needs no test: ReadBool finds no key in it and leaves ntp_enabled false.
  if (const Json* ntp = Key(root, "ntp")) KIT_TRY(ReadBool(*ntp, "enabled", c.ntp_enabled));
  auto none = [](const std::string&) { return std::pair<option::OptionsBox, bool>{}; };
  // A null registry answers as if the type were not found, so its list may be absent or empty, but
  // any object in it fails as an unknown type.
  auto with = [&](auto* reg) {
    return [reg, none](const std::string& type) {
      return reg ? reg->CreateOptions(type) : none(type);
    };
  };
  KIT_TRY(ReadObjects(root, "endpoints", "endpoint", with(r.endpoint), c.endpoints));
  KIT_TRY(ReadObjects(root, "inbounds", "inbound", with(r.inbound), c.inbounds));
  KIT_TRY(ReadObjects(root, "outbounds", "outbound", with(r.outbound), c.outbounds));
  KIT_TRY(ReadObjects(root, "services", "service", with(r.service), c.services));
  // Outbounds and endpoints share one set, so an outbound "a" and an endpoint "a" collide on the
  // second insert. Untagged objects are skipped and may repeat.
  std::set<std::string> tags;
  for (const auto* list : {&c.outbounds, &c.endpoints}) {
    for (const auto& o : *list) {
      if (!o.tag.empty() && !tags.insert(o.tag).second) {
        return kit::Fail(kit::Errorf("duplicate outbound/endpoint tag: {}", o.tag));
      }
    }
  }
  if (const Json* ex = Key(root, "experimental"); ex && !ex->is_null()) {
    if (const Json* cf = Key(*ex, "cache_file"); cf && cf->is_object()) {
      KIT_TRY(ReadBool(*cf, "enabled", c.cache_file_enabled));
    }
    // Presence alone counts: even an empty object sets the flag.
    if (const Json* ca = Key(*ex, "clash_api"); ca && !ca->is_null()) c.clash_api_present = true;
    if (const Json* v2 = Key(*ex, "v2ray_api"); v2 && v2->is_object()) {
      KIT_TRY(ReadString(*v2, "listen", c.v2ray_api_listen));
    }
    if (const Json* dbg = Key(*ex, "debug"); dbg && dbg->is_object()) {
      KIT_TRY(ReadString(*dbg, "listen", c.debug.listen));
      if (const Json* m = Key(*dbg, "memory_limit"); m && !m->is_null()) {
        option::MemorySize size;
        KIT_TRY(option::DecodeValue(*m, size, nullptr, true));
        c.debug.memory_limit = size.value;
      }
      if (const Json* k = Key(*dbg, "oom_killer"); k && k->is_boolean()) {
        c.debug.oom_killer = k->get<bool>();
      }
    }
  }
  return c;
}

}  // namespace pelorix::box
