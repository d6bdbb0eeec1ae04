# The SSH client's packet layer: identification lines, packet framing and the messages read
# before the keys are set, then each cipher's opening of a packet. Only as a libFuzzer target for
# now: a run costs about 20 ms under the sanitizers (an engine and its key agreement per input),
# which makes the 20,000-run smoke test far too long for `make test`.
if(QV_LIBFUZZER)
  qv_fuzz(ssh_packets_fuzz DEPS pelorix_protocol_ssh)
endif()
