# The response readers of the proxy protocol outbounds and the WebSocket frame reader.
qv_fuzz(trojan_udp_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/trojan_udp_fuzz.cpp
        DEPS pelorix_transport_trojan kit_asio
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/trojan_udp)
qv_fuzz(vless_response_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/vless_response_fuzz.cpp
        DEPS pelorix_common_vmess kit_asio
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/vless_response)
qv_fuzz(vmess_response_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/vmess_response_fuzz.cpp
        DEPS pelorix_common_vmess kit_asio
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/vmess_response)
qv_fuzz(websocket_frame_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/websocket_frame_fuzz.cpp
        DEPS pelorix_transport_v2raywebsocket kit_asio
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/websocket_frame)
qv_fuzz(vision_padding_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/vision_padding_fuzz.cpp
        DEPS pelorix_common_vmess kit_net kit_asio
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/vision_padding)
qv_fuzz(mux_frames_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/mux_frames_fuzz.cpp
        DEPS pelorix_common_uot kit_asio
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/mux_frames)
