# The response readers of the proxy protocol outbounds and the WebSocket frame reader.
qv_fuzz(trojan_udp_fuzz DEPS pelorix_transport_trojan kit_asio)
qv_fuzz(vless_response_fuzz DEPS pelorix_common_vmess kit_asio)
qv_fuzz(vmess_response_fuzz DEPS pelorix_common_vmess kit_asio)
qv_fuzz(websocket_frame_fuzz DEPS pelorix_transport_v2raywebsocket kit_asio)
qv_fuzz(vision_padding_fuzz DEPS pelorix_common_vmess kit_net kit_asio)
qv_fuzz(mux_frames_fuzz DEPS pelorix_common_mux kit_asio)
