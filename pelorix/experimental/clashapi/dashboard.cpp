// The dashboard's files: served from the configured folder under /ui/, downloaded as a zip
// archive when the folder is empty at start or on request.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "kit/async/blocking_pool.h"
#include "kit/async/runtime.h"
#include "kit/http/client.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/services.h"
#include "pelorix/experimental/clashapi/server.h"

namespace pelorix::experimental::clashapi {

namespace fs = std::filesystem;

namespace {

// An archive larger than this is refused, and so is one that unpacks to more.
constexpr uint64_t kMaxArchive = 64ull << 20;
// Checked against the bytes actually unpacked, not against the sizes the archive declares.
constexpr uint64_t kMaxUnpacked = 256ull << 20;
// Folder entries count towards this as well.
constexpr int64_t kMaxEntries = 20000;

// The match is case-sensitive, so "logo.PNG" falls to the generic binary type.
std::string ContentType(const fs::path& p) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".ico", "image/x-icon"},
      {".webp", "image/webp"},               {".woff2", "font/woff2"},
      {".woff", "font/woff"},                {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"}};
  auto it = kTypes.find(p.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Path elements of a URL path or an archive entry, with "." dropped; none when ".." would climb
// above the top.
std::optional<std::vector<std::string>> CleanElements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  // Runs up to and including the end, so the part after a trailing slash is also seen; being
  // empty, it is dropped. "a/./b/../c" gives a, c, while "a/../../b" gives none, because the
  // second ".." finds nothing left to remove.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string e(path.substr(i, j - i));
    if (e == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
    } else if (!e.empty() && e != ".") {
      // A zero byte would cut the name short in system calls, and a backslash is a separator on
      // some platforms, so either one refuses the whole path.
      if (e.find('\0') != std::string::npos || e.find('\\') != std::string::npos) {
        return std::nullopt;
      }
      out.push_back(std::move(e));
    }
    i = j + 1;
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so callers check that it exists first.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Unpacks `archive` into the folder `into` (made fresh). Runs on the blocking pool.
kit::Status Unpack(const std::string& archive, const fs::path& into) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return kit::Fail("zip: " + msg);
  }
  struct Closer {
    zip_t* z;
    // Closes the archive on every return below, without writing anything back to it.
    ~Closer() { zip_discard(z); }
  } closer{z};
  const zip_int64_t n = zip_get_num_entries(z, 0);
  if (n > kMaxEntries) return kit::Fail("zip: too many entries");
  // One top folder shared by every file entry is dropped.
  std::optional<std::string> top;
  // Stays true only while each file entry lies under the same first folder. "ui/index.html" and
  // "ui/js/a.js" unpack as "index.html" and "js/a.js"; a single file at the top level keeps all
  // names as they are.
  bool single = n > 0;
  for (zip_int64_t i = 0; i < n && single; ++i) {
    std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (!name.empty() && name.back() == '/') continue;
    const auto slash = name.find('/');
    if (slash == std::string::npos) {
      single = false;
      break;
    }
    std::string first = name.substr(0, slash);
    if (top && *top != first) single = false;
    top = first;
  }
  uint64_t total = 0;
  std::vector<char> buf(64 << 10);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return kit::Fail("zip: cannot read an entry");
    }
    std::string name = st.name;
    // Folder entries are not created themselves. Folders arise from the files inside them, so
    // empty ones are not unpacked.
    if (name.empty() || name.back() == '/') continue;
    if (single) name = name.substr(name.find('/') + 1);
    // Tested after the top folder is cut off, so "ui//x", which has become "/x", is refused too.
    if (!name.empty() && name.front() == '/') return kit::Fail("zip: absolute entry path " + name);
    auto elements = CleanElements(name);
    // An empty list means the name came down to the folder itself, as "a/.." does, which cannot be
    // a file.
    if (!elements || elements->empty()) {
      return kit::Fail("zip: entry leaves the dashboard folder: " + std::string(st.name));
    }
    fs::path target = into;
    for (const auto& e : *elements) target /= e;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return kit::Fail("create folder " + target.parent_path().string() + ": " + ec.message());
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) return kit::Fail("zip: cannot open " + std::string(st.name));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    zip_int64_t got;
    while ((got = zip_fread(f, buf.data(), buf.size())) > 0) {
      total += static_cast<uint64_t>(got);
      // Compared before the block is written, so the data written to disk stays within the limit.
      if (total > kMaxUnpacked) {
        zip_fclose(f);
        return kit::Fail("zip: the archive unpacks to more than the limit");
      }
      out.write(buf.data(), got);
    }
    zip_fclose(f);
    // The loop ends on 0 at the end of the entry and on a negative count for an error; only this
    // test tells them apart.
    if (got < 0) return kit::Fail("zip: cannot read " + std::string(st.name));
    if (!out) return kit::Fail("write " + target.string());
  }
  return kit::Ok();
}

// Moves every file of `from` into `to`, replacing files of the same name.
kit::Status MergeInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path rel = fs::relative(it->path(), from);
    // The path below `from` is kept. Files in `to` that have no counterpart in the archive stay
    // where they are.
    const fs::path dest = to / rel;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) break;
    // Renaming replaces an existing file in one step, so a reader opening it meanwhile gets the
    // old content or the new, not a mixture. After a failure the files already moved stay moved.
    fs::rename(it->path(), dest, ec);
    if (ec) break;
  }
  if (ec) return kit::Fail("install dashboard files: " + ec.message());
  return kit::Ok();
}

std::string RandomSuffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

}  // namespace

// Unpacks into a staging folder first and touches the real folder only once the whole archive has
// been read, so a damaged or oversized archive leaves the installed files alone.
kit::Status InstallDashboardArchive(const std::string& archive, const std::string& folder) {
  // Derived from the target's own path and not the temporary directory, because the final renames
  // cannot cross file systems.
  const fs::path staging = folder + ".new-" + RandomSuffix();
  // Removes the staging folder on success and failure alike.
  struct Remove {
    fs::path staging;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(staging, ec);
    }
  } cleanup{staging};
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return kit::Fail("create folder " + staging.string() + ": " + ec.message());
  KIT_TRY(Unpack(archive, staging));
  fs::create_directories(folder, ec);
  return MergeInto(staging, folder);
}

// Turns the path after the prefix into elements and joins them to the configured folder, so ".."
// cannot climb out of it. A folder is answered with its index.html or, lacking one, a listing; a
// regular file with its content; the rest with 404.
Response Server::ServeUIFile(const std::string& rest) const {
  auto elements = CleanElements(rest);
  const Response not_found{404, "text/plain; charset=utf-8", "404 page not found\n", {}};
  if (!elements) return not_found;
  fs::path p = external_ui_;
  for (const auto& e : *elements) p /= e;
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    if (fs::is_regular_file(p / "index.html", ec)) {
      return Response{200, ContentType(p / "index.html"), ReadFile(p / "index.html"), {}};
    }
    std::string listing = "<pre>\n";
    for (const auto& e : fs::directory_iterator(p, ec)) {
      std::string name = e.path().filename().string();
      if (e.is_directory()) name += "/";
      std::string escaped;
      // Escapes one character at a time, so the "&" of an inserted entity is not escaped again.
      // The quote is included because the name also stands inside the href attribute.
      for (char c : name) {
        if (c == '<') escaped += "&lt;";
        else if (c == '>') escaped += "&gt;";
        else if (c == '&') escaped += "&amp;";
        else if (c == '"') escaped += "&#34;";
        else escaped += c;
      }
      listing += "<a href=\"" + escaped + "\">" + escaped + "</a>\n";
    }
    listing += "</pre>\n";
    return Response{200, "text/html; charset=utf-8", listing, {}};
  }
  if (!fs::is_regular_file(p, ec)) return not_found;
  return Response{200, ContentType(p), ReadFile(p), {}};
}

// Does nothing without a configured folder. A missing folder is created, and one that already
// holds anything is left as it is, so a start does not replace installed files.
void Server::CheckAndDownloadExternalUI() {
  if (external_ui_.empty()) return;
  std::error_code ec;
  if (!fs::is_directory(external_ui_, ec)) fs::create_directories(external_ui_, ec);
  if (fs::is_directory(external_ui_, ec) && !fs::is_empty(external_ui_, ec)) return;
  // Blocks the caller until the download has ended. A failure is logged and not passed on, so the
  // caller goes on without a dashboard.
  auto st = kit::async::RunSync(
      ctx_, [this]() -> adapter::Task<kit::Status> { co_return co_await DownloadExternalUI(); },
      adapter::RuntimeOf(ctx_).NextExecutor());
  if (!st) logger_->Error("download external ui error: ", st.error().Message());
}

// Picks an outbound, fetches the archive through it into memory, then writes and installs it on
// the blocking pool.
adapter::Task<kit::Status> Server::DownloadExternalUI() {
  // A second request fails at once instead of waiting for the running download.
  std::unique_lock lock(download_mu_, std::try_to_lock);
  if (!lock.owns_lock()) co_return kit::Fail("a dashboard download is already running");
  const std::string url = options_.external_ui_download_url.empty()
                              ? std::string(kDefaultExternalUIDownloadURL)
                              : options_.external_ui_download_url;
  // The archive becomes pages a browser runs with the API's secret at hand: only over TLS.
  if (url.rfind("https://", 0) != 0) {
    co_return kit::Fail("download external ui: only https:// addresses are accepted");
  }
  auto outbounds = services_.outbounds.lock();
  adapter::OutboundPtr detour;
  // A configured outbound that cannot be found is an error; there is no fallback to the default,
  // which would send the request by a route the user did not choose.
  if (!options_.external_ui_download_detour.empty()) {
    if (outbounds) detour = outbounds->Outbound(options_.external_ui_download_detour).first;
    if (!detour) {
      co_return kit::Fail("detour outbound not found: " + options_.external_ui_download_detour);
    }
  } else if (outbounds) {
    detour = outbounds->Default();
  }
  if (!detour) co_return kit::Fail("missing default outbound");
  logger_->Info("downloading external ui using outbound/", detour->Type(), "[", detour->Tag(), "]");
  kit::http::ClientOptions opts;
  opts.dial = [detour](kit::async::ContextPtr ctx, std::string host,
                       uint16_t port) -> kit::async::Task<kit::Result<kit::net::ConnPtr>> {
    co_return co_await detour->DialContext(ctx, "tcp", kit::net::Socksaddr::FromHost(host, port));
  };
  opts.tls.roots = adapter::RootPoolFromContext(ctx_);
  opts.tls.time = adapter::TimeFuncFromContext(ctx_);
  opts.tls_handshake_timeout = std::chrono::seconds(15);
  // Limits the response body, which is held in memory as a whole until it is written out.
  opts.max_body = kMaxArchive;
  opts.keep_alive = false;
  auto client = kit::http::Client::New(std::move(opts));
  if (!client) co_return kit::Fail(client.error());
  kit::http::Request req;
  req.url = url;
  auto res = co_await (*client)->Do(ctx_, std::move(req));
  (*client)->CloseIdleConnections();
  if (!res) co_return kit::Fail(res.error());
  if (res->status != 200) {
    co_return kit::Fail(
        kit::Errorf("download external ui failed: {} {}", res->status, res->reason));
  }
  const std::string folder = external_ui_;
  const std::string body = std::move(res->body);
  // Unpacking and disk writes would hold up the executor, so they run on the blocking pool.
  // Capturing by reference works because the coroutine waits here, keeping `folder` and `body`
  // alive.
  co_return co_await kit::async::RunBlocking([&]() -> kit::Status {
    std::string tmp = (fs::temp_directory_path() / "external-ui.zipXXXXXX").string();
    // Rewrites the six X characters in place, so `tmp` holds the real name afterwards; they have
    // to be the last characters of the template.
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return kit::Fail(kit::Errorf("create temporary file: {}", std::strerror(errno)));
    struct Remove {
      std::string path;
      ~Remove() {
        std::error_code ec;
        fs::remove(path, ec);
      }
    } cleanup{tmp};
    // A short write counts as a failure, so a truncated archive is not handed on to the installer.
    const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::close(fd);
    if (!written) return kit::Fail("write temporary file");
    return InstallDashboardArchive(tmp, folder);
  });
}

}  // namespace pelorix::experimental::clashapi
