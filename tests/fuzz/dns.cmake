qv_fuzz(dns_msg_fuzz DEPS kit_dns)
qv_fuzz(dns_text_fuzz DEPS kit_dns)
