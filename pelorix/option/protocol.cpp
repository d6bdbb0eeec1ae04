/*
 * Ties the JSON keys of each inbound, outbound and endpoint record to its members, one table per
 * record. The tables drive both decoding and encoding, so a key is named once for both directions.
 * Embedded parts such as the listen, dialer and server options put their keys on the same level as
 * the record's own, which is why `listen_port` stands directly beside `type` in a document. One
 * record, the direct outbound, adds a step of its own that looks at the decoded values and reports
 * a deprecated use.
 */
#include "pelorix/option/protocol.h"

#include "pelorix/experimental/deprecated/deprecated.h"

namespace pelorix::option {

namespace deprecated = experimental::deprecated;

// ---- Inbounds ----
PELORIX_OPTION_RECORD(DirectInboundOptions, EMBED(listen), FIELD("network", network),
                      FIELD("override_address", override_address),
                      FIELD("override_port", override_port))
PELORIX_OPTION_RECORD(SocksInboundOptions, EMBED(listen), FIELD("users", users),
                      FIELD("domain_resolver", domain_resolver))
PELORIX_OPTION_RECORD(HTTPMixedInboundOptions, EMBED(listen), FIELD("users", users),
                      FIELD("domain_resolver", domain_resolver),
                      FIELD("set_system_proxy", set_system_proxy), EMBED(tls))
PELORIX_OPTION_RECORD(RedirectInboundOptions, EMBED(listen))
PELORIX_OPTION_RECORD(TProxyInboundOptions, EMBED(listen), FIELD("network", network))

// ---- Outbounds ----
PELORIX_OPTION_RECORD(DirectOutboundOptions, EMBED(dialer),
                      FIELD("override_address", override_address),
                      FIELD("override_port", override_port),
                      FIELD("proxy_protocol", proxy_protocol))

kit::Status RecordTable<DirectOutboundOptions>::After(DirectOutboundOptions& o, Decoder& d) {
  // Reads the finished values, so it has to run once the fields of the record are filled in.
  // Either field alone is enough: {"type": "direct", "override_port": 53} has an empty address but
  // a nonzero port, so it is reported. The members are plain values, so a key given explicitly as
  // "" or 0 looks the same as a missing key and is not reported.
  if (!o.override_address.empty() || o.override_port != 0) {
    // The collector comes from the decoding context, so whoever starts the decoding decides where
    // notes go. DeprecationNotes in options_test.cpp puts its own collector there and expects this
    // one under the name "destination-override-fields", after the notes for the inbounds and the
    // special outbound. The call sits in a decoding step, so merely encoding a record that has
    // these fields set does not pass through it.
    deprecated::Report(d.ctx().deprecated, deprecated::OptionDestinationOverrideFields);
  }
  // Success is returned on both paths: using the old fields does not reject the document, and
  // their values stay in the record. A failed status here would be the way to refuse a combination
  // of fields.
  return kit::Ok();
}

// With no rows, this record has no key to match, so {"type": "block", "server": "x"} fails with an
// unknown field "server". For the tables below, keep in mind that keys must differ by more than
// letter case across a record and everything it embeds. A key added to the dialer options, for
// example, must not clash with any key in the many outbounds that embed them; the round-trip test
// checks this. Key and member names may differ: `default` is stored in `default_tag`, since
// `default` is a reserved word in C++.
PELORIX_OPTION_RECORD(StubOptions)
PELORIX_OPTION_RECORD(SelectorOutboundOptions, FIELD("outbounds", outbounds, kAlways),
                      FIELD("default", default_tag),
                      FIELD("interrupt_exist_connections", interrupt_exist_connections))
PELORIX_OPTION_RECORD(URLTestOutboundOptions, FIELD("outbounds", outbounds, kAlways),
                      FIELD("url", url), FIELD("interval", interval), FIELD("tolerance", tolerance),
                      FIELD("idle_timeout", idle_timeout),
                      FIELD("interrupt_exist_connections", interrupt_exist_connections))
PELORIX_OPTION_RECORD(SOCKSOutboundOptions, EMBED(dialer), EMBED(server), FIELD("version", version),
                      FIELD("username", username), FIELD("password", password),
                      FIELD("network", network), FIELD("udp_over_tcp", udp_over_tcp))
PELORIX_OPTION_RECORD(HTTPOutboundOptions, EMBED(dialer), EMBED(server),
                      FIELD("username", username), FIELD("password", password), EMBED(tls),
                      FIELD("path", path), FIELD("headers", headers))
PELORIX_OPTION_RECORD(ShadowsocksOutboundOptions, EMBED(dialer), EMBED(server),
                      FIELD("method", method, kAlways), FIELD("password", password, kAlways),
                      FIELD("plugin", plugin), FIELD("plugin_opts", plugin_opts),
                      FIELD("network", network), FIELD("udp_over_tcp", udp_over_tcp),
                      FIELD("multiplex", multiplex))
PELORIX_OPTION_RECORD(VMessOutboundOptions, EMBED(dialer), EMBED(server),
                      FIELD("uuid", uuid, kAlways), FIELD("security", security, kAlways),
                      FIELD("alter_id", alter_id), FIELD("global_padding", global_padding),
                      FIELD("authenticated_length", authenticated_length),
                      FIELD("network", network), EMBED(tls),
                      FIELD("packet_encoding", packet_encoding), FIELD("multiplex", multiplex),
                      FIELD("transport", transport))
PELORIX_OPTION_RECORD(TrojanOutboundOptions, EMBED(dialer), EMBED(server),
                      FIELD("password", password, kAlways), FIELD("network", network), EMBED(tls),
                      FIELD("multiplex", multiplex), FIELD("transport", transport))
PELORIX_OPTION_RECORD(VLESSOutboundOptions, EMBED(dialer), EMBED(server),
                      FIELD("uuid", uuid, kAlways), FIELD("flow", flow), FIELD("network", network),
                      EMBED(tls), FIELD("multiplex", multiplex), FIELD("transport", transport),
                      FIELD("packet_encoding", packet_encoding))
PELORIX_OPTION_RECORD(TorOutboundOptions, EMBED(dialer), FIELD("executable_path", executable_path),
                      FIELD("extra_args", extra_args), FIELD("data_directory", data_directory),
                      FIELD("torrc", torrc))
PELORIX_OPTION_RECORD(SSHOutboundOptions, EMBED(dialer), EMBED(server), FIELD("user", user),
                      FIELD("password", password), FIELD("private_key", private_key),
                      FIELD("private_key_path", private_key_path),
                      FIELD("private_key_passphrase", private_key_passphrase),
                      FIELD("host_key", host_key),
                      FIELD("host_key_algorithms", host_key_algorithms),
                      FIELD("client_version", client_version),
                      FIELD("accept_any_host_key", accept_any_host_key))
PELORIX_OPTION_RECORD(ShadowTLSOutboundOptions, EMBED(dialer), EMBED(server),
                      FIELD("version", version), FIELD("password", password), EMBED(tls))
PELORIX_OPTION_RECORD(AnyTLSOutboundOptions, EMBED(dialer), EMBED(server), EMBED(tls),
                      FIELD("password", password),
                      FIELD("idle_session_check_interval", idle_session_check_interval),
                      FIELD("idle_session_timeout", idle_session_timeout),
                      FIELD("min_idle_session", min_idle_session))
PELORIX_OPTION_RECORD(LegacyWireGuardPeer, EMBED(server), FIELD("public_key", public_key),
                      FIELD("pre_shared_key", pre_shared_key), FIELD("allowed_ips", allowed_ips),
                      FIELD("reserved", reserved))
PELORIX_OPTION_RECORD(LegacyWireGuardOutboundOptions, EMBED(dialer),
                      FIELD("system_interface", system_interface), FIELD("gso", gso),
                      FIELD("interface_name", interface_name),
                      FIELD("local_address", local_address, kAlways),
                      FIELD("private_key", private_key, kAlways), FIELD("peers", peers),
                      EMBED(server), FIELD("peer_public_key", peer_public_key, kAlways),
                      FIELD("pre_shared_key", pre_shared_key), FIELD("reserved", reserved),
                      FIELD("workers", workers), FIELD("mtu", mtu), FIELD("network", network))

// ---- Endpoints ----
PELORIX_OPTION_RECORD(WireGuardPeer, FIELD("address", address), FIELD("port", port),
                      FIELD("public_key", public_key), FIELD("pre_shared_key", pre_shared_key),
                      FIELD("allowed_ips", allowed_ips),
                      FIELD("persistent_keepalive_interval", persistent_keepalive_interval),
                      FIELD("reserved", reserved))
PELORIX_OPTION_RECORD(WireGuardEndpointOptions, FIELD("system", system), FIELD("name", name),
                      FIELD("mtu", mtu), FIELD("address", address, kAlways),
                      FIELD("private_key", private_key, kAlways), FIELD("listen_port", listen_port),
                      FIELD("peers", peers), FIELD("udp_timeout", udp_timeout),
                      FIELD("workers", workers), EMBED(dialer))

}  // namespace pelorix::option
