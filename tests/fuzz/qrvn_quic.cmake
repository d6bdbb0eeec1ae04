# The readers of V2-QUIC: the datagram frame through the framed socket, the UDP record
# fragments through the router's reassembly, and the sidecar's VLESS request and records.
qv_fuzz(qrvn_quic_wire_fuzz DEPS qrvn_quic_wire kit_asio)
qv_fuzz(qrvn_quic_fragments_fuzz DEPS qrvn_quic_udp kit_asio)
qv_fuzz(qrvn_quic_vless_fuzz DEPS qrvn_quic_udp kit_asio)
