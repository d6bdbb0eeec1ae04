/*
 * Exercises how the dashboard folder is served over HTTP and filled from zip archives. The first
 * test builds a Server on a temporary folder and sends paths through MatchRoute and then Handle,
 * comparing status and body. The second calls InstallDashboardArchive directly, with no server, on
 * archives written by WriteZip. Its steps share one folder and must stay in order, since later
 * checks expect the files that the good archive left behind.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "kit/async/runtime.h"
#include "pelorix/experimental/clashapi/server.h"
#include "tests/support/runtime.h"
#include "tests/support/temp_dir.h"

namespace pelorix::experimental::clashapi {
namespace {

// Owns the entry contents while an archive is being built; the zip source holds only raw pointers
// into these strings.
std::vector<std::unique_ptr<std::string>> keep_;

TEST(Dashboard, FilesStayInTheirFolderAndDownloadsNeedTLS) {
  auto dir = qv::testing::TempDir::Create("dashboard");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->WriteFile("ui/index.html", "<p>dash</p>"));
  // Lies one level above the served folder, exactly where the two traversal cases below point:
  // ui/../secret.txt.
  ASSERT_TRUE(dir->WriteFile("secret.txt", "not for the web"));
  option::ClashAPIOptions o;
  o.external_ui = *dir / "ui";
  o.external_ui_download_url = "http://127.0.0.1:1/ui.zip";
  auto server = Server::New(qv::testing::WithPartsRuntime(), nullptr, o);
  ASSERT_TRUE(server);
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(5));
  auto get = [&](const std::string& target) {
    Request req;
    req.method = "GET";
    req.target = target;
    auto m = MatchRoute(req.method, req.target, true);
    // RunSync blocks until the coroutine ends, so the references to req and m stay valid
    // throughout.
    return *kit::async::RunSync(ctx, [&]() -> adapter::Task<kit::Result<Response>> {
      co_return co_await (*server)->Handle(ctx, req, m);
    });
  };
  // An empty body means that only the status is compared.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/ui/", 200, "<p>dash</p>"},
      {"/ui/index.html", 200, "<p>dash</p>"},
      {"/ui/../secret.txt", 404, ""},
      {"/ui/%2e%2e/secret.txt", 404, ""},
      {"/ui/missing.js", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  EXPECT_EQ(get("/ui").status, 301);

  // A plain-HTTP archive address is refused before anything is fetched; the files stay.
  auto st = kit::async::RunSync(ctx, [&] { return (*server)->DownloadExternalUI(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "download external ui: only https:// addresses are accepted");
  // Without an address of its own, the published yacd archive is fetched.
  EXPECT_EQ(kDefaultExternalUIDownloadURL, "https://github.com/haishanh/yacd/archive/gh-pages.zip");
  EXPECT_EQ(get("/ui/").body, "<p>dash</p>");
  (void)(*server)->Close();
}

// Writes a zip archive of (name, content) entries.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  for (const auto& [name, content] : files) {
    auto* copy = new std::string(content);  // libzip reads it at close
    // The final 0 tells libzip not to free the buffer, so ownership stays with this code.
    zip_source_t* src = zip_source_buffer(z, copy->data(), copy->size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    keep_.emplace_back(copy);
  }
  ASSERT_EQ(zip_close(z), 0);
  keep_.clear();
}

TEST(Dashboard, ArchivesUnpackInsideTheFolderOrNotAtAll) {
  auto dir = qv::testing::TempDir::Create("dashboard-zip");
  ASSERT_TRUE(dir);
  const std::string ui = *dir / "ui";
  ASSERT_TRUE(dir->WriteFile("ui/old.txt", "kept"));
  WriteZip(*dir / "good.zip", {{"dash-1/index.html", "new"}, {"dash-1/js/app.js", "js"}});
  ASSERT_TRUE(InstallDashboardArchive(*dir / "good.zip", ui));
  // A file that cannot be opened reads as an empty string, so a missing file fails the comparisons
  // below.
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(read(ui + "/index.html"), "new");  // the top folder is dropped
  EXPECT_EQ(read(ui + "/js/app.js"), "js");
  EXPECT_EQ(read(ui + "/old.txt"), "kept");

  // The harmless entry comes first, so an installer that wrote files while still checking would
  // already have replaced index.html. From ui, the second name climbs two levels, to the parent of
  // the temporary folder.
  WriteZip(*dir / "evil.zip", {{"index.html", "replaced"}, {"../../escaped.txt", "x"}});
  auto st = InstallDashboardArchive(*dir / "evil.zip", ui);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("leaves the dashboard folder"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir->Path().parent_path() / "escaped.txt"));
  EXPECT_EQ(read(ui + "/index.html"), "new");  // a failed archive changes nothing

  ASSERT_TRUE(dir->WriteFile("junk.zip", "not a zip archive"));
  EXPECT_FALSE(InstallDashboardArchive(*dir / "junk.zip", ui));
  EXPECT_EQ(read(ui + "/index.html"), "new");
}

}  // namespace
}  // namespace pelorix::experimental::clashapi
