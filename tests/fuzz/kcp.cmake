# The mKCP readers: packets opened with each header disguise and seed, their segments, and a
# session fed with them.
qv_fuzz(kcp_segments_fuzz DEPS pelorix_transport_kcp kit_asio)
