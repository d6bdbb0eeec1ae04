qv_fuzz(sniff_fuzz DEPS pelorix_common_sniff)
