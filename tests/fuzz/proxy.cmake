qv_fuzz(proxy_request_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/proxy_request_fuzz.cpp
        DEPS pelorix_common_socks pelorix_common_httpproxy pelorix_common_uot
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/proxy_request)
qv_fuzz(proxy_server_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/proxy_server_fuzz.cpp
        DEPS pelorix_common_proxyinbound pelorix_common_socks qv_fuzz_stream
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/proxy_server)
qv_fuzz(proxy_reply_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/proxy_reply_fuzz.cpp
        DEPS pelorix_common_socks pelorix_common_httpproxy qv_fuzz_stream
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/proxy_reply)
