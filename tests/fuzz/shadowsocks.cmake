# The Shadowsocks response stream and datagram readers, fed server messages sealed with the
# right keys around fuzzed plaintext.
qv_fuzz(shadowsocks_response_fuzz DEPS pelorix_common_shadowsocks kit_asio)
qv_fuzz(shadowsocks_udp_fuzz DEPS pelorix_common_shadowsocks kit_asio)
qv_fuzz(plugin_response_fuzz DEPS pelorix_transport_simple_obfs pelorix_common_vmess kit_asio)
