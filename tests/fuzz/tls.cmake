qv_fuzz(clienthello_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/clienthello_fuzz.cpp
  DEPS pelorix_common_ja3 pelorix_common_tlsfragment
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/clienthello)
qv_fuzz(tls_engine_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tls_engine_fuzz.cpp
  DEPS kit_tls kit_net kit_async
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/tls_engine)
qv_fuzz(reality_hello_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/reality_hello_fuzz.cpp
        DEPS pelorix_common_tls kit_tls
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/clienthello)
