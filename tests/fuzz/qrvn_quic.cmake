# The readers of V2-QUIC: the datagram frame through the framed socket, and the UDP record
# fragments through the router's reassembly.
qv_fuzz(qrvn_quic_wire_fuzz DEPS qrvn_quic_wire kit_asio)
qv_fuzz(qrvn_quic_fragments_fuzz DEPS qrvn_quic_udp kit_asio)
