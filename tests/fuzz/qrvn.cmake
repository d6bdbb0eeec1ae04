# The readers of QRVN-V1: sealed records, the client's handshake and the multiplexer's frames.
qv_fuzz(qrvn_record_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/qrvn_record_fuzz.cpp
        DEPS qrvn kit_asio SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/qrvn_record)
qv_fuzz(qrvn_handshake_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/qrvn_handshake_fuzz.cpp
        DEPS qrvn kit_asio SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/qrvn_handshake)
qv_fuzz(qrvn_mux_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/qrvn_mux_fuzz.cpp
        DEPS qrvn_mux kit_asio SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/qrvn_mux)
