// QRVN's streams ride the yamux multiplexer of kit/mux; this adds the settings QRVN-V1 gives it.
#pragma once

#include "kit/mux/yamux.h"

namespace qrvn::mux {

using kit::mux::Config;
using kit::mux::Duration;
using kit::mux::ErrKeepAlive;
using kit::mux::ErrProtocol;
using kit::mux::ErrRemoteGoAway;
using kit::mux::ErrSessionShutdown;
using kit::mux::ErrStreamReset;
using kit::mux::ErrStreamsExhausted;
using kit::mux::Header;
using kit::mux::Session;
using kit::mux::SessionPtr;

// The settings of QRVN-V1.
Config V1Config();

}  // namespace qrvn::mux
