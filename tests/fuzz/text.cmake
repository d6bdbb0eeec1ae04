qv_fuzz(base64_fuzz DEPS kit_text)
