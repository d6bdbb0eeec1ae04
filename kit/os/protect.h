// Keeping the program's own sockets outside its tunnel: while automatic routing is on, the
// policy rules send packets that carry the protect mark to the main table. Every socket the
// program dials for itself (the platform's dialers, the sidecar's, the own-protocol runtimes'
// and their ICMP socket) is marked through Protect before it connects.
#pragma once

#include <cstdint>

#include "kit/base/error.h"

namespace kit::os {

// 0 (the default) turns protection off.
void SetProtectMark(uint32_t mark);
uint32_t ProtectMark();
// Marks `fd` with the protect mark when one is set; nothing otherwise.
Status Protect(int fd);

}  // namespace kit::os
