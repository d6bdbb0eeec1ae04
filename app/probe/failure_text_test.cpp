/*
 * Compares the complete Russian sentences for a failed server test and for a failed test of the
 * live connection, one table row per kind of error. Each row runs the same profile and error
 * through both functions, so their different wording of the same cause is checked side by side.
 * The errors are built by hand in the form the network layers report them, and no connection is
 * made.
 */
#include "app/probe/failure_text.h"

#include <gtest/gtest.h>

#include <system_error>

namespace app {
namespace {

// Fills just the fields the messages depend on: the address, and the type, which serverTestFailure
// checks before it looks at the error.
Profile serverAt(std::string host, int64_t port, std::string type = "trojan") {
  Profile p;
  p.id = "p";
  p.type = std::move(type);
  p.server = std::move(host);
  p.port = port;
  return p;
}

// As the HTTP client reports a failed request: `GET "<url>": <cause>`.
kit::Error viaProbe(const kit::Error& cause) {
  // The {:?} format puts the address in quotes, which yields the `GET "…": ` prefix that
  // failureCause has to remove.
  return kit::Wrapf(cause, "GET {:?}", "https://www.gstatic.com/generate_204");
}

// Carries both a text and a system code, the two signs by which classifyFailure recognises a
// failure.
kit::Error coded(std::string text, std::errc code) {
  return kit::Error(std::move(text), std::make_error_code(code));
}

TEST(FailureText, TheServerAndTheCause) {
  struct Case {
    std::string what;
    Profile profile;
    kit::Error err;
    std::string test;  // serverTestFailure
    std::string live;  // connectionTestFailure
  };
  const Profile s = serverAt("10.50.0.1", 443);
  // `at` ends without a colon because the rows for silence continue it with " не отвечает", while
  // the others add ": " and the cause. `via` can include its colon, since a cause follows in each
  // row.
  const std::string at = "сервер 10.50.0.1:443";
  const std::string via = "нет доступа в интернет через сервер 10.50.0.1:443: ";
  const std::string refused = "подключение отклонено: порт закрыт или сервер не запущен";
  const std::string selfSigned = "сертификат сервера не прошёл проверку: он самоподписанный";
  const std::string otherName = "сертификат сервера выдан на другое имя";
  // Several rows fix the order of the checks in classifyFailure. "Name mismatch" also contains
  // "certificate verify failed", and the lookup through the tunnel contains both "deadline
  // exceeded" and the unanswered handshake; the more specific reading must win. In "unsupported"
  // the first sentence comes from the profile's type, while the second takes its words from the
  // error: at 102 bytes in UTF-8 they stay below the 120 at which shortErr starts cutting. The
  // profile without host and port must give the bare word "сервер".
  const Case cases[] = {
      {"refused, by its code", s,
       viaProbe(coded("dial tcp 10.50.0.1: Connection refused", std::errc::connection_refused)),
       at + ": " + refused, via + refused},
      {"refused, by its words", s, kit::Error("socks: connect: connection refused"),
       at + ": " + refused, via + refused},
      {"time-out", s, viaProbe(kit::ErrDeadlineExceeded), at + " не отвечает", via + "нет ответа"},
      {"nothing said", s, kit::Error(), at + " не отвечает", via + "нет ответа"},
      {"untrusted", s,
       viaProbe(kit::Error("tls: certificate verify failed: self-signed certificate")),
       at + ": " + selfSigned, via + selfSigned},
      {"unknown issuer", s,
       kit::Error("tls: certificate verify failed: unable to get local issuer certificate"),
       at + ": сертификат сервера не прошёл проверку: он выдан неизвестным центром сертификации",
       via + "сертификат сервера не прошёл проверку: он выдан неизвестным центром сертификации"},
      {"name mismatch", s,
       viaProbe(kit::Error("tls: certificate verify failed: Hostname mismatch")),
       at + ": " + otherName, via + otherName},
      {"unsupported", serverAt("t.example.net", 8443, "tuic"),
       kit::Error("Протокол «tuic» не поддерживается этой версией программы"),
       "сервер t.example.net:8443: Протокол «tuic» не поддерживается этой версией программы",
       "нет доступа в интернет через сервер t.example.net:8443: Протокол «tuic» не "
       "поддерживается этой версией программы"},
      {"reset", s, coded("read: Connection reset by peer", std::errc::connection_reset),
       at + ": сервер разорвал соединение", via + "сервер разорвал соединение"},
      {"no route", s, coded("dial udp: Network is unreachable", std::errc::network_unreachable),
       at + ": нет маршрута: сеть или сервер недоступны с этого компьютера",
       via + "нет маршрута: сеть или сервер недоступны с этого компьютера"},
      {"WireGuard", serverAt("2001:db8::1", 51820, "wireguard"),
       kit::Error("dial tcp 10.9.0.1:80: peer S0VZ has not answered the handshake (3 initiations "
                  "in 5 s): check its public key"),
       "сервер [2001:db8::1]:51820: нет ответа на рукопожатие WireGuard: проверьте открытый ключ "
       "сервера, общий ключ (pre-shared key) и резервные байты",
       "нет доступа в интернет через сервер [2001:db8::1]:51820: нет ответа на рукопожатие "
       "WireGuard: проверьте открытый ключ сервера, общий ключ (pre-shared key) и резервные "
       "байты"},
      {"WireGuard without a route", serverAt("192.0.2.7", 51820, "wireguard"),
       kit::Error("dial tcp 10.9.0.1:80: peer S0VZ cannot be reached: connect to server: no "
                  "route to internet"),
       "сервер 192.0.2.7:51820: нет маршрута: сеть или сервер недоступны с этого компьютера",
       "нет доступа в интернет через сервер 192.0.2.7:51820: нет маршрута: сеть или сервер "
       "недоступны с этого компьютера"},
      {"WireGuard lookup through the tunnel", serverAt("192.0.2.7", 51820, "wireguard"),
       kit::Error("lookup probe.test: context deadline exceeded: peer S0VZ has not answered the "
                  "handshake (2 initiations in 5 s): check its public key"),
       "сервер 192.0.2.7:51820: нет ответа на рукопожатие WireGuard: проверьте открытый ключ "
       "сервера, общий ключ (pre-shared key) и резервные байты",
       "нет доступа в интернет через сервер 192.0.2.7:51820: нет ответа на рукопожатие "
       "WireGuard: проверьте открытый ключ сервера, общий ключ (pre-shared key) и резервные "
       "байты"},
      {"no such name", s, kit::Error("lookup nowhere.example: NXDOMAIN"),
       at + ": имя не найдено в DNS", via + "имя не найдено в DNS"},
      // Anything else keeps its own words, without the test's request.
      {"other", s, viaProbe(kit::Error("vmess: bad response header")),
       at + ": vmess: bad response header", via + "vmess: bad response header"},
      {"no address", serverAt("", 0), kit::Error("у профиля нет outbound"),
       "сервер: у профиля нет outbound",
       "нет доступа в интернет через сервер: у профиля нет outbound"},
  };
  // The checks in the loop are EXPECTs, so one wrong sentence does not hide the rows after it; the
  // trace names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(serverTestFailure(c.profile, c.err), c.test);
    EXPECT_EQ(connectionTestFailure(c.profile, c.err), c.live);
    // viaProbe puts this host name into the error, so finding it here would mean that the test's
    // own request had reached the user.
    EXPECT_EQ(serverTestFailure(c.profile, c.err).find("gstatic"), std::string::npos);
  }
}

}  // namespace
}  // namespace app
