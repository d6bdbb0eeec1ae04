// The embedded page as the window shell serves it: every script module the page imports is in
// the asset table and goes out with a JavaScript type (a module of any other type is refused and
// the page stays blank), and the table holds the page's own files only, whatever path asks.
#include "app/frontend/assets.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/webview/webview.h"

namespace app::frontend {
namespace {

kit::webview::Options pageOptions() {
  kit::webview::Options o;
  o.scheme = "quorvanta";
  o.host = "app";
  return o;
}

// The URL a reference made by the page file `base` ("js/app.js") names, the way a browser
// resolves it: dot segments removed, never above the root.
std::string resolve(std::string_view base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return std::string(ref);
  std::string joined;
  if (ref.starts_with("/")) {
    joined = ref.substr(1);
  } else {
    size_t slash = base.rfind('/');
    joined = slash == std::string_view::npos
                 ? std::string(ref)
                 : std::string(base.substr(0, slash + 1)) + std::string(ref);
  }
  std::vector<std::string> segs;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t end = joined.find('/', pos);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(pos, end - pos);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (seg != "." && !seg.empty()) {
      segs.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out = "quorvanta://app";
  for (const auto& s : segs) out += "/" + s;
  return segs.empty() ? out + "/" : out;
}

// The quoted text that starts at `text[pos]` (a ' or " quote), or nothing.
std::optional<std::string> quoted(std::string_view text, size_t pos) {
  if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"')) return std::nullopt;
  size_t end = text.find(text[pos], pos + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(pos + 1, end - pos - 1));
}

size_t skipSpaces(std::string_view text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
  return pos;
}

// The module specifiers of a script: `import ... from '...'`, `export {...} from '...'`,
// `import '...'` and `import('...')`. A specifier that is not a plain string is reported as "?".
std::vector<std::string> importsOf(std::string_view js) {
  std::vector<std::string> out;
  size_t line = 0;
  while (line < js.size()) {
    size_t end = js.find('\n', line);
    if (end == std::string_view::npos) end = js.size();
    std::string_view l = js.substr(line, end - line);
    if (l.starts_with("import ") || l.starts_with("export {") || l.starts_with("export *")) {
      // A statement may run over several lines up to its semicolon.
      size_t stop = js.find(';', line);
      std::string_view stmt =
          js.substr(line, stop == std::string_view::npos ? js.npos : stop - line);
      if (size_t from = stmt.find(" from "); from != std::string_view::npos) {
        out.push_back(quoted(stmt, skipSpaces(stmt, from + 6)).value_or("?"));
      } else if (l.starts_with("import ")) {
        if (auto q = quoted(stmt, skipSpaces(stmt, 7))) out.push_back(*q);
      }
    }
    line = end + 1;
  }
  for (size_t pos = js.find("import("); pos != std::string_view::npos;
       pos = js.find("import(", pos + 1)) {
    out.push_back(quoted(js, skipSpaces(js, pos + 7)).value_or("?"));
  }
  return out;
}

// What the shell answers for a reference made by the page file `from`: the asset's path and
// content type, or nothing (not found).
std::optional<std::pair<std::string, std::string>> serve(std::string_view from,
                                                         std::string_view ref) {
  auto path = kit::webview::PagePath(pageOptions(), resolve(from, ref));
  if (!path) return std::nullopt;
  auto data = Find(*path);
  if (!data) return std::nullopt;
  return std::make_pair(*path, std::string(kit::webview::ContentTypeFor(*path)));
}

TEST(PageAssets, EveryModuleTheEntryReachesIsServedAsJavaScript) {
  auto index = Find("index.html");
  ASSERT_TRUE(index);
  const std::string entry_tag = "<script type=\"module\" src=\"js/app.js\"></script>";
  ASSERT_NE(index->find(entry_tag), std::string_view::npos) << "the entry module is not loaded";

  std::vector<std::string> todo = {"js/app.js"};
  std::set<std::string> seen;
  while (!todo.empty()) {
    const std::string path = todo.back();
    todo.pop_back();
    if (!seen.insert(path).second) continue;
    auto js = Find(path);
    ASSERT_TRUE(js) << path;
    for (const auto& spec : importsOf(*js)) {
      // Relative specifiers only: a bare name has no import map to resolve it, and another
      // origin is refused by the page's policy.
      ASSERT_TRUE(spec.starts_with("./") || spec.starts_with("../")) << path << ": " << spec;
      auto got = serve(path, spec);
      ASSERT_TRUE(got) << path << " imports " << spec << ", which is not embedded";
      EXPECT_EQ(got->second, "text/javascript; charset=utf-8") << got->first;
      todo.push_back(got->first);
    }
  }
  // The entry, the shared state, the bridge and the views: more than a stray file or two.
  EXPECT_GE(seen.size(), 10u);
  EXPECT_TRUE(seen.count("js/state.js"));
  EXPECT_TRUE(seen.count("js/api.js"));
}

TEST(PageAssets, EveryFileTheIndexNamesIsEmbedded) {
  auto index = Find("index.html");
  ASSERT_TRUE(index);
  size_t refs = 0;
  for (std::string_view attr : {" src=\"", " href=\""}) {
    for (size_t pos = index->find(attr); pos != std::string_view::npos;
         pos = index->find(attr, pos + 1)) {
      size_t start = pos + attr.size();
      std::string ref(index->substr(start, index->find('"', start) - start));
      if (ref.starts_with("#")) continue;  // the icon sprite's symbols
      ++refs;
      auto got = serve("index.html", ref);
      ASSERT_TRUE(got) << ref;
      if (ref.ends_with(".js")) {
        EXPECT_EQ(got->second, "text/javascript; charset=utf-8") << ref;
      }
    }
  }
  EXPECT_GE(refs, 6u);  // fonts, icons, style sheet, entry module
}

// The bridge comes from the program's shell alone. The preview backend, which plays the bridge
// with made-up servers in a plain browser, is not in the table: a page that lost its bridge says
// it cannot reach the core instead of showing demonstration data.
TEST(PageAssets, NothingButTheShellDefinesTheBridge) {
  auto index = Find("index.html");
  ASSERT_TRUE(index);
  size_t scripts = 0;
  for (size_t pos = index->find("<script"); pos != std::string_view::npos;
       pos = index->find("<script", pos + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 1u) << "the page loads the entry module only";
  for (const auto& f : Files()) {
    EXPECT_FALSE(f.path.starts_with("preview/")) << f.path;
    EXPECT_FALSE(f.path.ends_with("mock.js")) << f.path;
    if (!f.path.ends_with(".js") && !f.path.ends_with(".html")) continue;
    for (std::string_view global : {"quorvanta", "quorvantaEvents", "QVMock"}) {
      for (std::string_view form : {" = ", "="}) {
        const std::string assign = "window." + std::string(global) + std::string(form);
        EXPECT_EQ(f.data.find(assign), std::string_view::npos) << f.path << " sets " << global;
      }
    }
    EXPECT_EQ(f.data.find("QVMock"), std::string_view::npos) << f.path;
  }
}

TEST(PageAssets, ImportReaderTable) {
  struct Case {
    const char* js;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"import { a } from './a.js';\nimport { b, c } from \"../b.js\";\n", {"./a.js", "../b.js"}},
      {"import {\n  a,\n  b,\n} from './multi.js';\n", {"./multi.js"}},
      {"export { x } from './re.js';\nexport function f() {}\n", {"./re.js"}},
      {"import './side.js';\n", {"./side.js"}},
      {"const m = import('./late.js');\n", {"./late.js"}},
      {"const m = import(name);\n", {"?"}},
      {"// import nothing from comments in the middle of a line\nconst x = 1;\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(importsOf(c.js), c.want) << c.js;
}

// A module specifier is a URL the page asks the shell for: whatever it names, the answer comes
// from the fixed table of the page's files, never from the disk or the build's own files.
TEST(PageAssets, ReferencesOutsideThePageFindNothing) {
  const char* refs[] = {
      "../../etc/passwd",
      "../CMakeLists.txt",
      "../assets.cpp",
      "../assets.h",
      "./missing.js",
      "/etc/passwd",
      "../../../../app/frontend/assets.cpp",
      "file:///etc/passwd",
      "https://example.com/x.js",
  };
  for (const char* ref : refs) EXPECT_FALSE(serve("js/app.js", ref)) << ref;
  // Raw paths, as a request that bypassed the browser's normalisation would bring them.
  for (const char* url : {"quorvanta://app/js/../../etc/passwd", "quorvanta://app/js/%2e%2e/x",
                          "quorvanta://app/js//app.js"}) {
    EXPECT_FALSE(kit::webview::PagePath(pageOptions(), url)) << url;
  }
  for (const char* path : {"", "/index.html", "./index.html", "js/../index.html", "CMakeLists.txt",
                           "README.md", "assets.cpp", "assets.h", "assets_test.cpp"}) {
    EXPECT_FALSE(Find(path)) << path;
  }
  for (const auto& f : Files()) {
    EXPECT_FALSE(f.path.empty());
    EXPECT_FALSE(f.path.starts_with("/")) << f.path;
    EXPECT_EQ(f.path.find(".."), std::string_view::npos) << f.path;
    EXPECT_EQ(f.path.find("//"), std::string_view::npos) << f.path;
    EXPECT_FALSE(f.path.ends_with(".cpp") || f.path.ends_with(".h")) << f.path;
  }
}

}  // namespace
}  // namespace app::frontend
