#include <gtest/gtest.h>

#include "kit/async/runtime.h"
#include "pelorix/experimental/clashapi/server.h"
#include "tests/support/temp_dir.h"

namespace pelorix::experimental::clashapi {
namespace {

TEST(Dashboard, FilesStayInTheirFolderAndDownloadsNeedTLS) {
  auto dir = qv::testing::TempDir::Create("dashboard");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->WriteFile("ui/index.html", "<p>dash</p>"));
  ASSERT_TRUE(dir->WriteFile("secret.txt", "not for the web"));
  option::ClashAPIOptions o;
  o.external_ui = *dir / "ui";
  o.external_ui_download_url = "http://127.0.0.1:1/ui.zip";
  auto server = Server::New(kit::async::Context::Background(), nullptr, o);
  ASSERT_TRUE(server);
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(5));
  auto get = [&](const std::string& target) {
    Request req;
    req.method = "GET";
    req.target = target;
    auto m = MatchRoute(req.method, req.target, true);
    return *kit::async::RunSync(ctx, [&]() -> adapter::Task<kit::Result<Response>> {
      co_return co_await (*server)->Handle(ctx, req, m);
    });
  };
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
  EXPECT_EQ(get("/ui/").body, "<p>dash</p>");
  (void)(*server)->Close();
}

}  // namespace
}  // namespace pelorix::experimental::clashapi
