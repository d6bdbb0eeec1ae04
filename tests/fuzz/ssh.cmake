# The SSH client's packet layer: identification lines, packet framing and the messages read
# before the keys are set, then each cipher's opening of a packet.
qv_fuzz(ssh_packets_fuzz DEPS pelorix_protocol_ssh)
