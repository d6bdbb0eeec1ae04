qv_fuzz(srs_fuzz DEPS pelorix_common_srs)
