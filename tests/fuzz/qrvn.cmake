# The readers of QRVN-V1: sealed records, the client's handshake and the multiplexer's frames.
qv_fuzz(qrvn_record_fuzz DEPS qrvn kit_asio)
qv_fuzz(qrvn_handshake_fuzz DEPS qrvn kit_asio)
qv_fuzz(qrvn_mux_fuzz DEPS qrvn_mux kit_asio)
# The reader of QRVN-V3: ICMP echo replies (inside IPv4 packets or alone) and their payload.
qv_fuzz(qrvn_v3_echo_fuzz DEPS qrvn_v3 kit_asio)
