qv_fuzz(url_fuzz DEPS kit_url)
qv_fuzz(json_strip_fuzz DEPS kit_json)
