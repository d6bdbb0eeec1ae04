/*
 * Turns the text of a proxies list into profiles in two stages: lines become flat ClashItem maps,
 * and clashItem makes a Profile with an outbound JSON object from a map. parseClashYAML cuts the
 * text into lines, decides where the list and its items begin and end, and feeds Walker, which
 * gathers a block item over several lines or has a flow item parsed at once. Walker reports into
 * the Imported it was given, so the last block item arrives there only with the final flush.
 * Nested options are looked up under dotted keys such as "ws-opts.path", or inside the section's
 * flow text.
 */
#include "app/import/clash_import.h"

#include <optional>

#include "app/core/loose.h"
#include "app/import/outbound_import.h"
#include "app/import/sharelink.h"
#include "kit/text/number.h"
#include "kit/text/text.h"

namespace app {

namespace {

using kit::text::TrimSpace;

// Removes every quote character at either end, whether or not the two ends match. Trimming happens
// once, before that, so blanks just inside the quotes are kept.
std::string stripQuotes(std::string_view v) {
  v = TrimSpace(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

std::string get(const ClashItem& item, std::string_view key) {
  auto it = item.find(key);
  return it == item.end() ? std::string() : it->second;
}

size_t indentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// Expects a trimmed line. The dash needs a blank or a brace after it, so "---" starts no item.
bool startsItem(std::string_view t) { return t.starts_with("- ") || t.starts_with("-{"); }

// The lines of one proxies section as they are walked.
class Walker {
 public:
  // Keeps a reference, so the Imported must outlive the Walker.
  explicit Walker(Imported& out) : out_(out) {}

  // A block item has no end marker, so it is handed over when the next item starts, and once more
  // after the last line. With nothing pending this does nothing.
  void flush() {
    if (cur_) {
      take(*cur_);
      cur_.reset();
    }
  }

  void newItem(std::string_view line, size_t indent, std::string_view t) {
    flush();
    // A flow item is complete on its own line. cur_ is empty after the flush, so keyLine ignores
    // whatever follows until the next item.
    if (t.find('{') != std::string_view::npos) {
      ClashItem item = parseClashFlowLine(t);
      if (!item.empty()) take(item);
      return;
    }
    cur_.emplace();
    path_.clear();
    std::string_view rest = t.substr(1);
    // The column of the item's own keys. For "  - name: T" the indent 2, the dash and one blank
    // give 4, so a later "    type: trojan" counts as the item's own.
    keyIndent_ = indent + 1 + indentOf(rest);
    rest = TrimSpace(rest);
    if (rest.find(':') != std::string_view::npos && !rest.starts_with('{')) {
      store(rest, true);
      const std::string key(TrimSpace(rest.substr(0, rest.find(':'))));
      // A first key without a value opens a section; without this entry the keys below it would
      // get no dotted path.
      if (stripQuotes(rest.substr(rest.find(':') + 1)).empty()) path_.emplace_back(keyIndent_, key);
    }
    (void)line;
  }

  void keyLine(size_t indent, std::string_view t) {
    if (!cur_ || t.starts_with('#')) return;
    if (t.starts_with('-')) {
      listEntry(indent, t);
      return;
    }
    if (t.find(':') == std::string_view::npos) return;
    // Under its plain name a nested key serves as a fallback: this is how clashItem finds the
    // "public-key" of a block "reality-opts".
    store(t, indent <= keyIndent_);
    // Keys below the item's own level are also kept under their path ("ws-opts.path"), so
    // that options of one section are told apart from the same key in another.
    const size_t c = t.find(':');
    const std::string key(TrimSpace(t.substr(0, c)));
    const std::string value = stripQuotes(t.substr(c + 1));
    while (!path_.empty() && path_.back().first >= indent) path_.pop_back();
    // The sections left in path_ are indented less than this line, innermost last. With "ws-opts"
    // open at 4 and "ws-opts.headers" at 6, a "path" at 6 closes headers and becomes
    // "ws-opts.path".
    const std::string dotted = path_.empty() ? key : path_.back().second + "." + key;
    if (!path_.empty()) cur_->try_emplace(dotted, value);
    // With eight sections open no further one is added, and deeper keys get the path of the
    // eighth.
    if (value.empty() && path_.size() < kMaxPathDepth) path_.emplace_back(indent, dotted);
  }

  bool open() const { return cur_.has_value(); }

 private:
  void take(const ClashItem& item) {
    if (auto p = clashItem(item)) {
      out_.profiles.push_back(std::move(*p));
    } else if (!get(item, "server").empty()) {
      ++out_.skipped;
    }
  }

  // Keys of the item's own level always win; nested keys fill only what the item lacks.
  void store(std::string_view t, bool own) {
    const size_t c = t.find(':');
    std::string key(TrimSpace(t.substr(0, c)));
    std::string value = stripQuotes(t.substr(c + 1));
    // Overwriting here and try_emplace below make the outcome independent of whether a nested
    // "password" stands above or below the item's own.
    if (own) {
      (*cur_)[key] = std::move(value);
    } else {
      cur_->try_emplace(std::move(key), std::move(value));
    }
  }

  // A plain entry of a list under a nested key ("host:" of "h2-opts") joins that key's value,
  // comma-separated. Lists of the item's own keys and entries that hold keys are not read.
  void listEntry(size_t indent, std::string_view t) {
    while (!path_.empty() && path_.back().first > indent) path_.pop_back();
    // The loop above keeps a section in the same column as the dash, since YAML lets a list stand
    // directly under its key without more indentation. A single open section means a list of the
    // item's own key, such as "alpn".
    if (path_.size() < 2) return;
    const std::string value = stripQuotes(t.substr(1));
    if (value.empty() || value.find(':') != std::string::npos) return;
    // keyLine stored this key with an empty value when it opened the section, so the first entry
    // sets the text and later ones are added: "a.example.net,b.example.net".
    std::string& joined = (*cur_)[path_.back().second];
    if (!joined.empty()) joined += ',';
    joined += value;
  }

  // Section nesting deeper than the options read ever go is not followed.
  static constexpr size_t kMaxPathDepth = 8;

  Imported& out_;
  std::optional<ClashItem> cur_;
  size_t keyIndent_ = 0;
  // The open sections of the current item: their indentation and dotted path.
  std::vector<std::pair<size_t, std::string>> path_;
};

// The text inside one pair of outer braces or brackets, trimmed.
std::string_view innerOf(std::string_view v, char open, char close) {
  v = TrimSpace(v);
  if (v.size() >= 2 && v.front() == open && v.back() == close) v = v.substr(1, v.size() - 2);
  return TrimSpace(v);
}

// An option below a section of the item, as a block item keeps it ("ws-opts.headers.Host") or
// as a flow value holds it ("ws-opts: {headers: {Host: h}}"), or a mix of both.
std::string option(const ClashItem& item, std::initializer_list<std::string_view> keys) {
  const std::vector<std::string_view> parts(keys);
  // The longest dotted key is tried first; what is missing is then looked for inside the flow
  // value. If "ws-opts.headers" holds "{Host: h}", the lookup for Host succeeds at n = 2 and one
  // step into the braces gives h.
  for (size_t n = parts.size(); n > 0; --n) {
    std::string dotted;
    for (size_t i = 0; i < n; ++i) {
      if (i) dotted += '.';
      dotted += parts[i];
    }
    auto it = item.find(dotted);
    if (it == item.end()) continue;
    std::string value = it->second;
    for (size_t i = n; i < parts.size(); ++i) {
      // A block section is stored with an empty value, so an option it lacks ends here as an empty
      // string.
      if (!TrimSpace(value).starts_with('{')) return std::string();
      ClashItem inner = parseFlowPairs(innerOf(value, '{', '}'));
      auto sub = inner.find(parts[i]);
      if (sub == inner.end()) return std::string();
      value = sub->second;
    }
    return value;
  }
  return std::string();
}

// A list value, block entries already joined with commas or a flow list "[a, 'b']", as one
// comma-separated text.
std::string listOption(std::string_view v) {
  v = innerOf(v, '[', ']');
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t c = v.find(',', start);
    const std::string entry =
        stripQuotes(v.substr(start, c == std::string_view::npos ? v.npos : c - start));
    // Empty entries are dropped: "[a, , 'b']" gives "a,b".
    if (!entry.empty()) {
      if (!out.empty()) out += ',';
      out += entry;
    }
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

// The transport an item's "network" and its options section name; none for plain TCP.
std::optional<Json> transportOf(const ClashItem& item) {
  const std::string network = kit::text::ToLowerAscii(get(item, "network"));
  if (network.empty() || network == "tcp") return std::nullopt;
  kit::url::Values q;
  if (network == "ws") {
    q.Set("path", option(item, {"ws-opts", "path"}));
    // Map keys are case-sensitive, so both spellings of the header are tried.
    q.Set("host", first({option(item, {"ws-opts", "headers", "Host"}),
                         option(item, {"ws-opts", "headers", "host"})}));
  } else if (network == "grpc") {
    q.Set("serviceName", option(item, {"grpc-opts", "grpc-service-name"}));
  } else if (network == "h2") {
    q.Set("path", option(item, {"h2-opts", "path"}));
    q.Set("host", listOption(option(item, {"h2-opts", "host"})));
  }
  // For other networks q is still empty, and vlessTransport decides what comes of them.
  return vlessTransport(q, network);
}

}  // namespace

// Reads the text in one pass. The first colon outside quotes and brackets ends the key and later
// ones belong to the value, so "server: 2001:db8::1" keeps its address whole. A piece without a
// colon is dropped, and a repeated key keeps its last value. Nested values stay as text with their
// braces, for option or parseClashFlowLine to open.
ClashItem parseFlowPairs(std::string_view text) {
  ClashItem out;
  char quote = 0;
  int depth = 0;
  std::optional<std::string> key;
  size_t pieceStart = 0, valueStart = 0;
  auto endPiece = [&](size_t end) {
    if (key) {
      out[*key] = stripQuotes(text.substr(valueStart, end - valueStart));
    }
    key.reset();
    pieceStart = end + 1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote && (i == 0 || text[i - 1] != '\\')) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A stray closing bracket must not take depth below zero, or the commas after it would no
      // longer split.
      if (depth > 0) --depth;
    } else if (depth == 0 && c == ':' && !key) {
      key = std::string(TrimSpace(text.substr(pieceStart, i - pieceStart)));
      valueStart = i + 1;
    } else if (depth == 0 && c == ',') {
      endPiece(i);
    }
  }
  // The last piece has no comma to end it.
  endPiece(text.size());
  return out;
}

ClashItem parseClashFlowLine(std::string_view line) {
  const size_t open = line.find('{');
  if (open == std::string_view::npos) return {};
  std::string_view inner = line.substr(open + 1);
  // One closing brace belongs to the item. In "reality-opts: {short-id: SID}}" the other one
  // closes the nested value and has to stay.
  if (inner.ends_with('}')) inner.remove_suffix(1);
  ClashItem item = parseFlowPairs(inner);
  // The copy is needed because TrimSpace returns a view into the temporary string from get; r
  // below points into this copy.
  const std::string reality = std::string(TrimSpace(get(item, "reality-opts")));
  if (reality.starts_with('{')) {
    std::string_view r = reality;
    while (!r.empty() && std::string_view("{} \t").find(r.front()) != std::string_view::npos) {
      r.remove_prefix(1);
    }
    while (!r.empty() && std::string_view("{} \t").find(r.back()) != std::string_view::npos) {
      r.remove_suffix(1);
    }
    ClashItem opts = parseFlowPairs(r);
    if (auto pk = get(opts, "public-key"); !pk.empty()) {
      item["reality-public-key"] = pk;
      // The plain name is set as well, so that a flow item carries the same key as a block item,
      // where the Walker puts it there.
      item["public-key"] = pk;
    }
    if (auto sid = get(opts, "short-id"); !sid.empty()) {
      item["reality-short-id"] = sid;
      item["short-id"] = sid;
    }
  }
  return item;
}

kit::Result<Profile> clashItem(const ClashItem& item) {
  const std::string type = kit::text::ToLowerAscii(get(item, "type"));
  const std::string server = get(item, "server");
  const std::string name = first({get(item, "name"), server});
  // An unusable port does not reject the item: "x" and "70000" both become 0.
  const int64_t port = portOr(kit::text::ParseInt(get(item, "port")).value_or(0), 0);
  if (server.empty() || type.empty()) return kit::Fail("bad clash item");
  auto f = [&](std::initializer_list<std::string_view> keys) {
    std::vector<std::string> c;
    for (auto k : keys) c.push_back(get(item, k));
    return first(c);
  };
  Json ob = {{"tag", name}, {"server", server}, {"server_port", port}};
  std::string outType;
  if (type == "ss" || type == "shadowsocks") {
    outType = "shadowsocks";
    ob["method"] = f({"cipher", "method"});
    ob["password"] = get(item, "password");
  } else if (type == "socks" || type == "socks5") {
    outType = "socks";
    ob["username"] = get(item, "username");
    ob["password"] = get(item, "password");
  } else if (type == "vless") {
    outType = "vless";
    ob["uuid"] = get(item, "uuid");
    if (auto flow = get(item, "flow"); !flow.empty()) ob["flow"] = flow;
    const std::string pk = f({"reality-public-key", "public-key"});
    // For vless a public key or a server name is enough to turn TLS on, even without "tls: true".
    if (get(item, "tls") == "true" || !get(item, "reality-opts").empty() ||
        !get(item, "sni").empty() || !get(item, "servername").empty() || !pk.empty()) {
      Json tls = {{"enabled", true}, {"server_name", f({"servername", "sni", "server"})}};
      if (auto fp = get(item, "client-fingerprint"); !fp.empty()) {
        tls["utls"] = {{"enabled", true}, {"fingerprint", fp}};
      }
      if (!pk.empty()) {
        tls["reality"] = {{"enabled", true},
                          {"public_key", pk},
                          {"short_id", f({"reality-short-id", "short-id"})}};
      }
      ob["tls"] = std::move(tls);
    }
  } else if (type == "vmess") {
    outType = "vmess";
    ob["uuid"] = f({"uuid", "id"});
    ob["security"] = first({get(item, "cipher"), "auto"});
    // Unlike for vless, a server name alone does not turn TLS on.
    if (get(item, "tls") == "true") {
      ob["tls"] = {{"enabled", true}, {"server_name", f({"servername", "sni", "server"})}};
    }
  } else if (type == "trojan") {
    outType = "trojan";
    ob["password"] = get(item, "password");
    // TLS is set whatever the item's "tls" key says, as in the hysteria and tuic branches below.
    ob["tls"] = {{"enabled", true}, {"server_name", f({"sni", "server"})}};
  } else if (type == "hysteria2") {
    outType = "hysteria2";
    ob["password"] = f({"password", "auth"});
    ob["tls"] = {{"enabled", true}, {"server_name", f({"sni", "server"})}};
  } else if (type == "hysteria") {
    // Kept, though no outbound of this build carries it: the list says so (markUncarried).
    outType = "hysteria";
    ob["auth_str"] = f({"auth-str", "auth_str", "auth"});
    ob["tls"] = {{"enabled", true}, {"server_name", f({"sni", "server"})}};
  } else if (type == "tuic") {
    outType = "tuic";
    ob["uuid"] = get(item, "uuid");
    ob["password"] = get(item, "password");
    ob["tls"] = {{"enabled", true}, {"server_name", f({"sni", "server"})}};
  } else {
    return kit::Fail("clash type " + type);
  }
  // Other types ignore "network", so an ss item with "ws-opts" gets no transport.
  if (outType == "vless" || outType == "vmess" || outType == "trojan") {
    if (auto transport = transportOf(item)) ob["transport"] = std::move(*transport);
  }
  ob["type"] = outType;
  Profile p;
  p.id = newID();
  p.name = name;
  p.type = outType;
  p.server = server;
  p.port = port;
  p.outbound = std::move(ob);
  return p;
}

kit::Result<Imported> parseClashYAML(std::string_view text) {
  if (text.find("proxies:") == std::string_view::npos &&
      text.find("type:") == std::string_view::npos) {
    return kit::Fail("not clash");
  }
  Imported out;
  Walker w(out);
  bool open = false;
  std::optional<size_t> listIndent;
  size_t start = 0;
  // After the last line start is one past the size, which ends the loop; a text ending in a
  // newline gives one more, empty line.
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view t = TrimSpace(line);
    if (t.starts_with("proxies:")) {
      open = true;
      // A later "proxies:" may indent its items differently from the one before.
      listIndent.reset();
      continue;
    }
    if (!open) continue;
    if (line.starts_with("proxy-")) break;
    // This has to come before the indent test: a blank line or an unindented comment would
    // otherwise end the list.
    if (t.empty() || t.starts_with('#')) continue;
    const size_t indent = indentOf(line);
    // The first item fixes the indent of the list. A dash at another indent goes to keyLine as an
    // entry of a list inside the item.
    const bool item = startsItem(t) && (!listIndent || indent == *listIndent);
    // The list ends at the next line without indentation that is not one of its items.
    if (indent == 0 && !item) break;
    if (item) {
      listIndent = indent;
      w.newItem(line, indent, t);
    } else {
      w.keyLine(indent, t);
    }
  }
  w.flush();
  if (out.empty()) return kit::Fail("no clash proxies");
  return out;
}

}  // namespace app
