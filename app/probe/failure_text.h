// The words for a failed test of a server, in Russian: which server (its host and port, as the
// profile names it) and what went wrong there, without the address the test asked for.
#pragma once

#include <string>

#include "app/state/state.h"
#include "kit/base/error.h"

namespace app {

// What a failed test reports, recognised from the error's chain (system codes, the program's
// time-outs) and from the texts of the layers that give no code (TLS, WireGuard, DNS).
enum class FailureKind {
  NoAnswer,          // nothing came back in time, or the test said nothing
  Refused,           // the connection was refused
  Reset,             // the connection was reset
  NoRoute,           // the network or the host is unreachable from here
  CertUntrusted,     // the server's certificate is not trusted
  CertName,          // the server's certificate names another host
  HandshakeUnheard,  // a WireGuard peer did not answer the handshake
  NameNotFound,      // a name the test needed does not exist in DNS
  Other,
};
FailureKind classifyFailure(const kit::Error& err);

// The cause alone: a phrase for what is recognised, else the error's own short text with the
// test's request ("GET \"…\": ") left out.
std::string failureCause(const kit::Error& err);

// A test of the server of `p` failed (the latency check, the test of a server not connected):
// "сервер HOST:PORT не отвечает" when nothing answered, else "сервер HOST:PORT: <cause>". A type
// this build does not carry gives that refusal as the cause.
std::string serverTestFailure(const Profile& p, const kit::Error& err);

// The test of the running connection through the server of `p` failed:
// "нет доступа в интернет через сервер HOST:PORT: <cause>".
std::string connectionTestFailure(const Profile& p, const kit::Error& err);

}  // namespace app
