qv_fuzz(clienthello_fuzz DEPS pelorix_common_ja3 pelorix_common_tlsfragment)
qv_fuzz(tls_engine_fuzz DEPS kit_tls kit_net kit_async)
qv_fuzz(reality_hello_fuzz DEPS pelorix_common_tls kit_tls
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/clienthello)
