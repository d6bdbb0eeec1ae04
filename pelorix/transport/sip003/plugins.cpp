#include <charconv>
#include <map>

#include "pelorix/common/tls/client.h"
#include "pelorix/common/vmess/muxcool.h"
#include "pelorix/transport/simple-obfs/obfs.h"
#include "pelorix/transport/sip003/sip003.h"
#include "pelorix/transport/v2ray/transport.h"

namespace pelorix::transport::sip003 {

namespace {

using kit::async::Task;

class ObfsLocal final : public Plugin {
 public:
  ObfsLocal(adapter::DialerPtr dialer, Socksaddr server, bool tls, std::string host)
      : dialer_(std::move(dialer)),
        server_(std::move(server)),
        tls_(tls),
        host_(std::move(host)),
        port_(std::to_string(server_.Port())) {}

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx) override {
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await dialer_->DialContext(ctx, "tcp", server_));
    if (tls_) co_return simpleobfs::NewTLSObfs(std::move(conn), host_);
    co_return simpleobfs::NewHTTPObfs(std::move(conn), host_, port_);
  }

 private:
  adapter::DialerPtr dialer_;
  Socksaddr server_;
  bool tls_;
  std::string host_;
  std::string port_;
};

kit::Result<PluginPtr> NewObfsLocal(ContextPtr, const Args& args, adapter::Router*,
                                    adapter::DialerPtr dialer, Socksaddr server) {
  bool tls = false;
  if (auto [mode, ok] = args.Get("obfs"); ok) {
    if (mode == "tls") {
      tls = true;
    } else if (mode != "http") {
      return kit::Fail("unknown obfs mode " + mode);
    }
  }
  auto [host, _] = args.Get("obfs-host");
  return std::make_shared<ObfsLocal>(std::move(dialer), std::move(server), tls, host);
}

// The transport itself serves as the plugin, or under one Mux.Cool session per connection.
class V2RayPlugin final : public Plugin {
 public:
  V2RayPlugin(adapter::V2RayClientTransportPtr transport, bool mux)
      : transport_(std::move(transport)), mux_(mux) {}
  ~V2RayPlugin() override {
    if (mux_) (void)transport_->Close();
  }

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx) override {
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await transport_->DialContext(ctx));
    if (!mux_) co_return conn;
    co_return common::vmess::NewMuxSingleConn(std::move(conn),
                                              Socksaddr::FromFqdn("v1.mux.cool", 666));
  }

 private:
  adapter::V2RayClientTransportPtr transport_;
  bool mux_;
};

kit::Result<PluginPtr> NewV2RayPlugin(ContextPtr ctx, const Args& args, adapter::Router*,
                                      adapter::DialerPtr dialer, Socksaddr server) {
  option::OutboundTLSOptions tls;
  tls.enabled = args.Get("tls").second;
  if (auto [cert, ok] = args.Get("cert"); ok) tls.certificate_path = cert;
  if (auto [raw, ok] = args.Get("certRaw"); ok) {
    tls.certificate.push_back("-----BEGIN CERTIFICATE-----\n" + raw +
                              "\n-----END CERTIFICATE-----");
  }
  std::string mode = "websocket";
  if (auto [m, ok] = args.Get("mode"); ok) mode = m;
  if (mode != "websocket" && mode != "quic") {
    return kit::Fail("v2ray-plugin: unknown mode: " + mode);
  }
  std::string host(kDefaultV2RayHost);
  if (auto [h, ok] = args.Get("host"); ok) {
    host = h;
    tls.server_name = h;
  }
  std::string path = "/";
  if (auto [p, ok] = args.Get("path"); ok) path = p;
  common::tls::ConfigPtr tls_config;
  if (tls.enabled) {
    const std::string address = server.IsFqdn() ? server.Fqdn() : server.Addr().ToString();
    KIT_ASSIGN_OR_RETURN(tls_config, common::tls::NewClient(ctx, address, tls));
  }
  option::V2RayTransportOptions transport;
  int mux = 0;
  if (mode == "websocket") {
    transport.type = "ws";
    transport.websocket.path = path;
    option::Listable<std::string> values;
    values.push_back(host);
    transport.websocket.headers.push_back({"Host", std::move(values)});
    mux = 1;
    if (auto [m, ok] = args.Get("mux"); ok) {
      auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), mux);
      if (ec == std::errc::result_out_of_range) {
        return kit::Fail("parse mux value: strconv.Atoi: parsing \"" + m +
                         "\": value out of range");
      }
      if (ec != std::errc() || end != m.data() + m.size() || m.empty()) {
        return kit::Fail("parse mux value: strconv.Atoi: parsing \"" + m + "\": invalid syntax");
      }
    }
  } else {
    transport.type = "quic";
  }
  KIT_ASSIGN_OR_RETURN(auto client,
                       v2ray::NewClientTransport(kit::async::Context::Background(),
                                                 std::move(dialer), std::move(server), transport,
                                                 std::move(tls_config)));
  if (!client) return kit::Fail("v2ray-plugin: no transport");
  return std::make_shared<V2RayPlugin>(std::move(client), mux > 0);
}

const std::map<std::string, PluginConstructor, std::less<>>& Registry() {
  static const std::map<std::string, PluginConstructor, std::less<>> r = {
      {"obfs-local", NewObfsLocal},
      {"v2ray-plugin", NewV2RayPlugin},
  };
  return r;
}

}  // namespace

kit::Result<PluginPtr> CreatePlugin(ContextPtr ctx, const std::string& name,
                                    std::string_view options, adapter::Router* router,
                                    adapter::DialerPtr dialer, Socksaddr server) {
  auto args = ParsePluginOptions(options);
  if (!args) return kit::Fail(kit::Error::Wrap(args.error(), "parse plugin_opts"));
  auto it = Registry().find(name);
  if (it == Registry().end()) return kit::Fail("plugin not found: " + name);
  return it->second(std::move(ctx), *args, router, std::move(dialer), std::move(server));
}

}  // namespace pelorix::transport::sip003
