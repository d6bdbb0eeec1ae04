# The WireGuard message readers of the engine (handshake initiation and response, cookie reply,
# data) and its configuration text reader.
qv_fuzz(wireguard_messages_fuzz DEPS kit_wireguard kit_asio)
