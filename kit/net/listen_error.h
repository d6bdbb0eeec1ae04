// The mark on a failed listen: the address it could not take, so that a caller tells a busy
// port of its own from other failures by the error's structure, never by its text.
#pragma once

#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace kit::net {

struct ListenFailure {
  Socksaddr address;
};

// `err`, the failure to listen on `address`, marked with it; its text is unchanged.
inline Error MarkListenFailure(const Error& err, const Socksaddr& address) {
  return Error::WithPayload("", ListenFailure{address}, &err);
}

// Whether `err` holds the failure of a listen on `port` (any address) with system error `code`.
inline bool IsListenFailure(const Error& err, uint16_t port, std::errc code) {
  return err.Walk([&](const Error& e) {
    const ListenFailure* f = e.Payload<ListenFailure>();
    return f && f->address.Port() == port && IsCode(e, code);
  });
}

}  // namespace kit::net
