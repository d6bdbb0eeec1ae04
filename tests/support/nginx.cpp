/*
 * Builds an nginx configuration as text around a test's own lines, and can start a file server
 * with it. NginxPeer leaves {dir}, {port} and {config} as placeholders, so its result is not tied
 * to one folder or port. StartFileSite starts the peer first, because the folder it fills comes
 * from the running peer.
 */
#include "tests/support/nginx.h"

#include <filesystem>

#include "tests/support/command.h"
#include "tests/support/generated.h"

namespace qv::testing {

namespace {

// Temporary paths for the modules that are built in: a path for a module left out is an error.
std::string TempPaths() {
  static const std::string paths = [] {
    std::string out = "  client_body_temp_path {dir}/body_temp;\n";
    auto version = RunCommand({"nginx", "-V"});
    const std::string v = version ? version->output : "";
    for (const char* m : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
      // A build with "--without-http_scgi_module" in its output gets no scgi line. If the command
      // fails, v is empty, nothing matches and all four paths are added.
      if (v.find(std::string("--without-http_") + m + "_module") == std::string::npos) {
        out += std::string("  ") + m + "_temp_path {dir}/" + m + "_temp;\n";
      }
    }
    return out;
  }();
  return paths;
}

}  // namespace

PeerOptions NginxPeer(const NginxSite& site) {
  PeerOptions o;
  o.program = "nginx";
  o.config_name = "nginx.conf";
  o.args = {"-p", "{dir}", "-e", "{dir}/error.log", "-c", "{config}"};
  // Fragments are pasted in unchanged: listen_extra needs its leading space, and http and server
  // lines need their own semicolons and newlines.
  o.config = "daemon off;\nworker_processes 1;\npid {dir}/nginx.pid;\nerror_log {dir}/error.log;\n"
             "events { worker_connections " +
             std::to_string(site.worker_connections) +
             "; }\n"
             "http {\n  access_log " +
             site.access_log + ";\n" + TempPaths() + site.http +
             "  server {\n    listen 127.0.0.1:{port}" + site.listen_extra + ";\n" + site.server +
             "  }\n}\n";
  return o;
}

kit::Result<std::unique_ptr<Peer>> StartFileSite(size_t size, std::string& sha) {
  NginxSite site;
  site.http = "  sendfile on;\n  client_max_body_size 0;\n";
  site.server =
      "    root {dir}/www;\n"
      "    location /up/ { dav_methods PUT; client_body_buffer_size 1m; }\n";
  KIT_ASSIGN_OR_RETURN(auto peer, Peer::Start(NginxPeer(site)));
  namespace fs = std::filesystem;
  const std::string www = peer->Dir() / "www";
  fs::create_directories(www + "/up");
  // Workers may run as another user, so they need access to each folder on the path, and write
  // access to "up" for PUT.
  fs::permissions(peer->Dir().Path(), fs::perms::all);
  fs::permissions(www, fs::perms::all);
  fs::permissions(www + "/up", fs::perms::all);
  sha = WriteGenerated(www + "/big.bin", size);
  return peer;
}

}  // namespace qv::testing
