# What a ShadowTLS server sends a client: the handshake-phase record reader, then the data
# connection of each version.
qv_fuzz(shadowtls_frame_fuzz DEPS pelorix_transport_shadowtls kit_asio)
