# What a ShadowTLS server sends a client: the handshake-phase record reader, then the data
# connection of each version.
qv_fuzz(shadowtls_frame_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/shadowtls_frame_fuzz.cpp
        DEPS pelorix_transport_shadowtls kit_asio
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/shadowtls_frame)
