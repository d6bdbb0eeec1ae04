# The readers of QRVN-V2: RakNet datagrams (the guard and the reliability layer), RakNet
# messages, and the message layer with its credits above them.
qv_fuzz(raknet_datagram_fuzz DEPS qrvn_internal_raknet kit_asio)
qv_fuzz(raknet_message_fuzz DEPS qrvn_internal_raknet kit_asio)
qv_fuzz(qrvn_v2_message_fuzz DEPS qrvn_v2 kit_asio)
