// The V2-QUIC client's trust decision about the server, made inside the TLS handshake once the
// server's certificate has arrived: the negotiated protocol is one offered, the server sent
// exactly one certificate, its key is the pinned Ed25519 key, and it is within its validity
// dates. No chain, issuer, name or usage is checked.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "kit/base/error.h"

namespace qrvn::quic {

// Why the server's identity was refused; the error's message is `reason`.
struct ServerIdentityError {
  std::string reason;
};

inline constexpr const char* kReasonTlsProfile = "сервер QRVN прислал неподдерживаемый TLS-профиль";
inline constexpr const char* kReasonKey = "ключ сервера QRVN не совпадает с ключом профиля";
inline constexpr const char* kReasonValidity =
    "сертификат QRVN вне срока действия: проверьте дату и время на устройстве и ноде";

// `chain`: DER certificates, leaf first. Fails with a ServerIdentityError payload.
kit::Status CheckServerIdentity(const std::vector<std::vector<uint8_t>>& chain,
                                std::string_view negotiated_alpn,
                                const std::vector<std::string>& offered_alpn,
                                std::span<const uint8_t> server_key,
                                std::chrono::system_clock::time_point now);

// True for both kinds of rejection: the device refused (qrvn::v2::ErrAuthenticationRejected)
// and the server's identity refused (a ServerIdentityError). The reconnect watcher waits long
// after either; what the user is told differs (IsServerIdentityError comes first).
bool IsRejected(const kit::Error& err);

// True when `err` is or wraps a ServerIdentityError: the server, not the device, was refused.
bool IsServerIdentityError(const kit::Error& err);

}  // namespace qrvn::quic
