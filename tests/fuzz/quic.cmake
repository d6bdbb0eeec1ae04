qv_fuzz(quic_packet_fuzz DEPS kit_quic)
