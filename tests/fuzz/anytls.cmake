# The AnyTLS session reader, fed the frames a server would send.
qv_fuzz(anytls_frames_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/anytls_frames_fuzz.cpp
        DEPS pelorix_protocol_anytls kit_asio
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/anytls_frames)
