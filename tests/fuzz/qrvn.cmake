# The readers of QRVN-V1: sealed records, the client's handshake and the multiplexer's frames.
qv_fuzz(qrvn_record_fuzz DEPS qrvn kit_asio)
qv_fuzz(qrvn_handshake_fuzz DEPS qrvn kit_asio)
qv_fuzz(qrvn_mux_fuzz DEPS qrvn_mux kit_asio)
