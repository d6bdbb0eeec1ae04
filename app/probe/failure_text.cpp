/*
 * Turns the error of a failed server test into a Russian sentence for the user. classifyFailure
 * first sorts the error into a FailureKind by system codes and known phrases, failureCause gives
 * the words for that kind, and the two public sentence builders put the server's address in front.
 * An error that fits no kind keeps its own text, stripped of the test's request and shortened by
 * shortErr.
 */
#include "app/probe/failure_text.h"

#include <array>
#include <string_view>
#include <system_error>

#include "app/import/import.h"
#include "app/probe/pinger.h"
#include "kit/text/text.h"
#include "kit/url/url.h"

namespace app {

namespace {

// Both sides are lowered, so phrases can be written here in any case: "NXDOMAIN" and "connection
// refused" match however a layer spells them.
bool containsFold(std::string_view text, std::string_view part) {
  return kit::text::ToLowerAscii(text).find(kit::text::ToLowerAscii(part)) != std::string::npos;
}

bool hasCode(const kit::Error& err, std::initializer_list<std::errc> codes) {
  for (auto c : codes) {
    if (kit::IsCode(err, c)) return true;
  }
  return false;
}

// The reasons OpenSSL (and Go-style TLS stacks) give for a chain they do not trust.
std::string untrustedReason(std::string_view text) {
  struct Reason {
    std::string_view said;
    std::string_view words;
  };
  // The first match wins, so the longer phrases must stay on top: "self-signed certificate in
  // certificate chain" also contains "self-signed certificate" and would otherwise get the words
  // for a lone certificate.
  static constexpr std::array<Reason, 7> kReasons = {{
      {"self-signed certificate in certificate chain", "в цепочке самоподписанный сертификат"},
      {"self signed certificate in certificate chain", "в цепочке самоподписанный сертификат"},
      {"self-signed certificate", "он самоподписанный"},
      {"self signed certificate", "он самоподписанный"},
      {"unable to get local issuer certificate", "он выдан неизвестным центром сертификации"},
      {"certificate has expired", "срок его действия истёк"},
      {"certificate is not yet valid", "срок его действия ещё не начался"},
  }};
  for (const auto& r : kReasons) {
    if (containsFold(text, r.said)) return std::string(r.words);
  }
  if (containsFold(text, "signed by unknown authority")) {
    return "он выдан неизвестным центром сертификации";
  }
  return "";
}

// The message without the test's request: the HTTP client names it as `METHOD "URL": `.
std::string withoutRequest(std::string text) {
  for (std::string_view method : {"GET \"", "HEAD \""}) {
    for (size_t at; (at = text.find(method)) != std::string::npos;) {
      const size_t end = text.find("\": ", at + method.size());
      if (end == std::string::npos) break;
      text.erase(at, end + 3 - at);
    }
  }
  return text;
}

std::string serverAddress(const Profile& p) {
  if (p.server.empty()) return "";
  if (p.port <= 0) return p.server;
  // JoinHostPort puts an IPv6 host in brackets, as in [2001:db8::1]:51820.
  return kit::url::JoinHostPort(p.server, std::to_string(p.port));
}

std::string serverWords(const Profile& p) {
  const std::string addr = serverAddress(p);
  return addr.empty() ? std::string("сервер") : "сервер " + addr;
}

}  // namespace

// The checks run from the most telling sign to the vaguest and the first match decides, so their
// order is part of the result.
FailureKind classifyFailure(const kit::Error& err) {
  // urlTestProfile returns an empty error when the engine gives no positive time, and this is
  // where that becomes "no answer".
  if (err.Empty() || err.Message().empty()) return FailureKind::NoAnswer;
  const std::string& text = err.Message();
  // The certificate first: a refused handshake may also end the connection.
  if (containsFold(text, "hostname mismatch") || containsFold(text, "ip address mismatch") ||
      containsFold(text, "certificate is valid for")) {
    return FailureKind::CertName;
  }
  // The name check has to come before this one, because "certificate verify failed: Hostname
  // mismatch" fits both. The second condition catches messages that give a known reason without
  // the general phrase.
  if (containsFold(text, "certificate verify failed") || !untrustedReason(text).empty()) {
    return FailureKind::CertUntrusted;
  }
  // Must precede the time-out check: a lookup through the tunnel can report "context deadline
  // exceeded" and the unanswered handshake in one message, and the handshake is the useful part.
  if (containsFold(text, "has not answered the handshake")) return FailureKind::HandshakeUnheard;
  if (hasCode(err, {std::errc::connection_refused}) || containsFold(text, "connection refused")) {
    return FailureKind::Refused;
  }
  if (hasCode(err, {std::errc::network_unreachable, std::errc::host_unreachable}) ||
      containsFold(text, "network is unreachable") || containsFold(text, "no route to host") ||
      containsFold(text, "no route to internet")) {
    return FailureKind::NoRoute;
  }
  if (containsFold(text, "NXDOMAIN") || containsFold(text, "no such host") ||
      containsFold(text, "no address found for")) {
    return FailureKind::NameNotFound;
  }
  if (hasCode(err, {std::errc::connection_reset}) || containsFold(text, "connection reset")) {
    return FailureKind::Reset;
  }
  if (kit::IsTimeout(err) || containsFold(text, "timed out") || containsFold(text, "i/o timeout")) {
    return FailureKind::NoAnswer;
  }
  return FailureKind::Other;
}

std::string failureCause(const kit::Error& err) {
  switch (classifyFailure(err)) {
    case FailureKind::NoAnswer:
      return "нет ответа";
    case FailureKind::Refused:
      return "подключение отклонено: порт закрыт или сервер не запущен";
    case FailureKind::Reset:
      return "сервер разорвал соединение";
    case FailureKind::NoRoute:
      return "нет маршрута: сеть или сервер недоступны с этого компьютера";
    case FailureKind::CertUntrusted: {
      // The reason is empty when the message has only the general phrase; the sentence then ends
      // without a colon.
      const std::string why = untrustedReason(err.Message());
      return why.empty() ? std::string("сертификат сервера не прошёл проверку")
                         : "сертификат сервера не прошёл проверку: " + why;
    }
    case FailureKind::CertName:
      return "сертификат сервера выдан на другое имя";
    case FailureKind::HandshakeUnheard:
      return "нет ответа на рукопожатие WireGuard: проверьте открытый ключ сервера, общий ключ "
             "(pre-shared key) и резервные байты";
    case FailureKind::NameNotFound:
      return "имя не найдено в DNS";
    case FailureKind::Other:
      break;
  }
  // The request is removed before shortening, so that a long address does not count towards
  // shortErr's limit of 120 bytes.
  return shortErr(kit::Error(withoutRequest(err.Message())));
}

std::string serverTestFailure(const Profile& p, const kit::Error& err) {
  if (!p.type.empty()) {
    // A type that cannot be carried outranks whatever the test reported, so `err` is not looked at
    // in that case. An empty type skips the question.
    if (auto uncarried = uncarriedTypeError(p)) return serverWords(p) + ": " + uncarried->Message();
  }
  // Silence gets a sentence of its own here, "сервер … не отвечает", instead of the colon and
  // cause that the other kinds share.
  if (classifyFailure(err) == FailureKind::NoAnswer) return serverWords(p) + " не отвечает";
  return serverWords(p) + ": " + failureCause(err);
}

std::string connectionTestFailure(const Profile& p, const kit::Error& err) {
  return "нет доступа в интернет через " + serverWords(p) + ": " + failureCause(err);
}

}  // namespace app
