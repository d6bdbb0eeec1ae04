# The AnyTLS session reader, fed the frames a server would send.
qv_fuzz(anytls_frames_fuzz DEPS pelorix_protocol_anytls kit_asio)
