# The Shadowsocks response stream and datagram readers, fed server messages sealed with the
# right keys around fuzzed plaintext.
qv_fuzz(shadowsocks_response_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/shadowsocks_response_fuzz.cpp
        DEPS pelorix_common_shadowsocks kit_asio
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/shadowsocks_response)
qv_fuzz(shadowsocks_udp_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/shadowsocks_udp_fuzz.cpp
        DEPS pelorix_common_shadowsocks kit_asio
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/shadowsocks_udp)
qv_fuzz(plugin_response_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/plugin_response_fuzz.cpp
        DEPS pelorix_transport_simple_obfs pelorix_common_vmess kit_asio
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/plugin_response)
