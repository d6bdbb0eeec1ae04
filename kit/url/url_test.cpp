#include "kit/url/url.h"

#include <gtest/gtest.h>

namespace kit::url {
namespace {

struct ParseCase {
  std::string in;
  std::string scheme, opaque, user, password, host, hostname, port, path, raw_query, fragment;
  bool has_password = false;
  std::string written;  // String(); empty means same as `in`
};

TEST(UrlParse, Table) {
  const ParseCase cases[] = {
      // Raw UTF-8 in the fragment is accepted and decoded as is.
      {.in = "vless://uuid-1@example.com:443?type=ws&security=tls#Привет",
       .scheme = "vless",
       .user = "uuid-1",
       .host = "example.com:443",
       .hostname = "example.com",
       .port = "443",
       .raw_query = "type=ws&security=tls",
       .fragment = "Привет",
       .written = "vless://uuid-1@example.com:443?type=ws&security=tls"
                  "#%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82"},
      // The scheme is lower-cased.
      {.in = "VLESS://u@h",
       .scheme = "vless",
       .user = "u",
       .host = "h",
       .hostname = "h",
       .written = "vless://u@h"},
      // "/" inside base64 user info ends the authority: the rest is path.
      {.in = "ss://YWVzOnBhc3M/c29tZQ==@host:8388#n",
       .scheme = "ss",
       .host = "YWVzOnBhc3M",
       .hostname = "YWVzOnBhc3M",
       .path = "/c29tZQ==@host:8388",
       .fragment = "n"},
      // Base64 user info ("=" and "+" allowed) before host and port.
      {.in = "ss://YWVzLTI1Ni1nY206cGFz+w==@1.2.3.4:8388#node",
       .scheme = "ss",
       .user = "YWVzLTI1Ni1nY206cGFz+w==",
       .host = "1.2.3.4:8388",
       .hostname = "1.2.3.4",
       .port = "8388",
       .fragment = "node"},
      // A whole link in base64 reads as a host.
      {.in = "vmess://eyJhZGQiOiIxLjIuMy40In0=",
       .scheme = "vmess",
       .host = "eyJhZGQiOiIxLjIuMy40In0=",
       .hostname = "eyJhZGQiOiIxLjIuMy40In0="},
      // A host:port without "//" reads as scheme and opaque part.
      {.in = "dns.google:53", .scheme = "dns.google", .opaque = "53"},
      {.in = "mailto:a@b.c", .scheme = "mailto", .opaque = "a@b.c"},
      // User info ends at the last "@"; its "@" is escaped when written back.
      {.in = "http://a@b:p@h/",
       .scheme = "http",
       .user = "a@b",
       .password = "p",
       .host = "h",
       .hostname = "h",
       .path = "/",
       .has_password = true,
       .written = "http://a%40b:p@h/"},
      {.in = "trojan://pa%40ss@h:443",
       .scheme = "trojan",
       .user = "pa@ss",
       .host = "h:443",
       .hostname = "h",
       .port = "443"},
      {.in = "http://u:@h",
       .scheme = "http",
       .user = "u",
       .host = "h",
       .hostname = "h",
       .has_password = true},
      // IPv6 literals: brackets kept in host, dropped by Hostname; zone escaped as %25.
      {.in = "http://[fe80::1%25en0]:8080/x",
       .scheme = "http",
       .host = "[fe80::1%en0]:8080",
       .hostname = "fe80::1%en0",
       .port = "8080",
       .path = "/x"},
      // Non-ASCII bytes of a zone stay raw when written.
      {.in = "http://[fe80::1%25ж]:1/",
       .scheme = "http",
       .host = "[fe80::1%ж]:1",
       .hostname = "fe80::1%ж",
       .port = "1",
       .path = "/"},
      {.in = "http://[::1]/", .scheme = "http", .host = "[::1]", .hostname = "::1", .path = "/"},
      // An empty port after ":" is allowed.
      {.in = "http://h:/", .scheme = "http", .host = "h:", .hostname = "h", .path = "/"},
      // Lenient: raw spaces and non-ASCII bytes in path, query and fragment.
      {.in = "http://h/a b/ж?q=x y#f g",
       .scheme = "http",
       .host = "h",
       .hostname = "h",
       .path = "/a b/ж",
       .raw_query = "q=x y",
       .fragment = "f g",
       .written = "http://h/a%20b/%D0%B6?q=x y#f%20g"},
      // Escaped forms that differ from the default escaping are written back as given.
      {.in = "http://h/a%2Fb#a%2Fb",
       .scheme = "http",
       .host = "h",
       .hostname = "h",
       .path = "/a/b",
       .fragment = "a/b"},
      // A bad escape in the query is kept; the pair is dropped when the query is read.
      {.in = "http://h/?a=%zz&b=1",
       .scheme = "http",
       .host = "h",
       .hostname = "h",
       .path = "/",
       .raw_query = "a=%zz&b=1"},
      {.in = "http:/p", .scheme = "http", .path = "/p"},
      {.in = "//h/p", .host = "h", .hostname = "h", .path = "/p"},
      {.in = "///p", .path = "///p"},
      // Without an authority, a path that begins with "//" keeps its second slash escaped when
      // it is written with the default escaping (here for the raw byte).
      {.in = "http:/%2Fh\xdd/p",
       .scheme = "http",
       .path = "//h\xdd/p",
       .written = "http:/%2Fh%DD/p"},
      {.in = "http:/%2F/h\xdd", .scheme = "http", .path = "///h\xdd", .written = "http:/%2F/h%DD"},
      {.in = "/%2Fh\xdd", .path = "//h\xdd", .written = "/%2Fh%DD"},
      {.in = "a/b:c", .path = "a/b:c"},
      {.in = "*", .path = "*"},
      {.in = "http://h/?", .scheme = "http", .host = "h", .hostname = "h", .path = "/"},
      {.in = "http://h#", .scheme = "http", .host = "h", .hostname = "h", .written = "http://h"},
      {.in = "hy2://secret@1.2.3.4:8443/?sni=a.b&insecure=1#node%201",
       .scheme = "hy2",
       .user = "secret",
       .host = "1.2.3.4:8443",
       .hostname = "1.2.3.4",
       .port = "8443",
       .path = "/",
       .raw_query = "sni=a.b&insecure=1",
       .fragment = "node 1"},
      {.in = "http://xn--d1acpjx3f.xn--p1ai/",
       .scheme = "http",
       .host = "xn--d1acpjx3f.xn--p1ai",
       .hostname = "xn--d1acpjx3f.xn--p1ai",
       .path = "/"},
      {.in = "http://хост.рф/",
       .scheme = "http",
       .host = "хост.рф",
       .hostname = "хост.рф",
       .path = "/",
       .written = "http://%D1%85%D0%BE%D1%81%D1%82.%D1%80%D1%84/"},
      // A relative path whose first segment holds a colon is written after a "./" segment, so
      // that the colon cannot read as the end of a scheme. The escaped colon is not kept when
      // the raw path cannot be kept (a raw byte or blank in it).
      {.in = "a%3Ab c",
       .path = "a:b c",
       .written = "./a:b%20c"},
      {.in = "%3a\xdd/x",
       .path = ":\xdd/x",
       .written = "./:%DD/x"},
      // Kept as written when the raw path is valid.
      {.in = "a%3Ab",
       .path = "a:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->user ? u->user->username : "", c.user);
    EXPECT_EQ(u->user ? u->user->password : "", c.password);
    EXPECT_EQ(u->user && u->user->password_set, c.has_password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    const std::string written = c.written.empty() ? c.in : c.written;
    EXPECT_EQ(u->String(), written);
    // What is written reads back to the same text.
    auto again = Parse(written);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->String(), written);
    // The same path, or the same after the dot segment is removed.
    const bool dotted = written.rfind("./", 0) == 0 && c.path.rfind("./", 0) != 0;
    EXPECT_EQ(again->path, dotted ? "./" + c.path : c.path);
  }
}

TEST(UrlParse, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"vless://u@h:443#50%off", R"(parse "vless://u@h:443#50%off": invalid URL escape "%of")"},
      {"http://h:abc/", R"(parse "http://h:abc/": invalid port ":abc" after host)"},
      {"http://h:8o/", R"(parse "http://h:8o/": invalid port ":8o" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://h{/", R"(parse "http://h{/": invalid character "{" in host name)"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
      {"http://h/#a\nb", R"(parse "http://h/#a\nb": net/url: invalid control character in URL)"},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
      {"http://a\"b@h/", R"(parse "http://a\"b@h/": net/url: invalid userinfo)"},
      {"http://ю@h/", R"(parse "http://ю@h/": net/url: invalid userinfo)"},
      {"10.0.0.1:80/x", R"(parse "10.0.0.1:80/x": first path segment in URL cannot contain colon)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
  };
  for (const auto& [in, want] : cases) {
    auto u = Parse(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().Message(), want);
  }
}

TEST(UrlParse, RawFormsAndHelpers) {
  auto u = Parse("https://user:p%3Ass@h:8443/a%2Fb/c?x=1#frag%21").value();
  EXPECT_EQ(u.raw_path, "/a%2Fb/c");
  EXPECT_EQ(u.EscapedPath(), "/a%2Fb/c");
  EXPECT_EQ(u.EscapedFragment(), "frag%21");
  EXPECT_EQ(u.user->password, "p:ss");
  EXPECT_EQ(u.RequestURI(), "/a%2Fb/c?x=1");
  EXPECT_EQ(u.Redacted(), "https://user:xxxxx@h:8443/a%2Fb/c?x=1#frag%21");
  EXPECT_EQ(Parse("http://h").value().RequestURI(), "/");
  EXPECT_TRUE(u.IsAbs());
  EXPECT_FALSE(Parse("/x").value().IsAbs());
  // A changed path drops the stale raw form.
  u.path = "/new path";
  EXPECT_EQ(u.EscapedPath(), "/new%20path");
}

TEST(UrlQuery, SplitsAtAmpersandAndDropsBadPairs) {
  Error first;
  Values v = ParseQuery("a=1;b=2&c=3&d=%zz&e=x+y%20z&&f&c=4&=g", &first);
  EXPECT_EQ(first.Message(), "invalid semicolon separator in query");
  EXPECT_FALSE(v.Has("a"));
  EXPECT_FALSE(v.Has("b"));
  EXPECT_FALSE(v.Has("d"));
  EXPECT_EQ(v.GetAll("c"), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(v.Get("e"), "x y z");
  EXPECT_TRUE(v.Has("f"));
  EXPECT_EQ(v.Get("f"), "");
  EXPECT_EQ(v.Get(""), "g");
  EXPECT_EQ(v.Get("missing"), "");

  Error bad;
  ParseQuery("x=%g1&y=1", &bad);
  EXPECT_EQ(bad.Message(), R"(invalid URL escape "%g1")");
  Error none;
  ParseQuery("y=1", &none);
  EXPECT_TRUE(none.Empty());

  EXPECT_EQ(Parse("vless://u@h?a=1;x&sni=s").value().Query().Get("sni"), "s");

  Values w;
  w.Add("b", "2 3");
  w.Add("a", "&");
  w.Add("b", "x");
  EXPECT_EQ(w.Encode(), "a=%26&b=2+3&b=x");
  w.Set("b", "y");
  w.Del("a");
  EXPECT_EQ(w.Encode(), "b=y");
}

TEST(UrlEscape, Table) {
  EXPECT_EQ(PathEscape("a b/c;d,e?f$&+=:@~"), "a%20b%2Fc%3Bd%2Ce%3Ff$&+=:@~");
  EXPECT_EQ(QueryEscape("a b&c=d+é/"), "a+b%26c%3Dd%2B%C3%A9%2F");
  EXPECT_EQ(QueryUnescape("a+b%20c%2B").value(), "a b c+");
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
  EXPECT_EQ(PathUnescape("%D0%B6").value(), "ж");
  EXPECT_EQ(QueryUnescape("%zz").error().Message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(QueryUnescape("ab%4").error().Message(), R"(invalid URL escape "%4")");
  EXPECT_EQ(PathUnescape("%").error().Message(), R"(invalid URL escape "%")");
}

TEST(HostPort, SplitAndJoin) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"h:80", "h", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%en0]:53", "fe80::1%en0", "53", ""},
      {"h:", "h", "", ""},
      {":80", "", "80", ""},
      {"10.0.0.1", "", "", "address 10.0.0.1: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
      {"", "", "", "address : missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
  EXPECT_EQ(JoinHostPort("1.2.3.4", ""), "1.2.3.4:");
}

}  // namespace
}  // namespace kit::url
