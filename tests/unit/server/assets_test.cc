// The embedded browser files never make a page fetch from another host: the
// pages must work offline, and a fetch elsewhere tells that host of the visit.
#include "server/assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace vl {
namespace {

bool remote(const std::string& target) {
  std::string t;
  for (char c : target) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t.starts_with("//") || t.starts_with("http:") || t.starts_with("https:");
}

std::string extensionOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
}

// The addresses a browser would fetch for this file: url() and @import in
// stylesheets, src/href/action attributes in pages and images, and any
// absolute address at all in our own scripts.
std::vector<std::string> fetchedAddresses(std::string_view path, const std::string& text) {
  static const std::regex css(R"((?:url\(\s*['"]?|@import\s+['"])([^'")\s]*))", std::regex::icase);
  static const std::regex markup(R"((?:src|href|action)\s*=\s*['"]([^'"]*))", std::regex::icase);
  static const std::regex script(R"(['"`]((?:https?:)?//[^'"`]*))", std::regex::icase);
  const std::string ext = extensionOf(path);
  const std::regex* re = nullptr;
  if (ext == "css") re = &css;
  if (ext == "html" || ext == "svg") re = &markup;
  // The npm scripts carry addresses in comments and error texts only.
  if (ext == "js" && !path.ends_with(".min.js")) re = &script;
  std::vector<std::string> out;
  if (re == nullptr) return out;
  for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) out.push_back((*it)[1].str());
  return out;
}

TEST(AssetsTest, NoEmbeddedFileFetchesFromAnotherHost) {
  size_t checked = 0;
  for (const assets::EmbeddedFile* f = assets::Files(); f->path != nullptr; ++f) {
    const std::string text(f->data, f->size);
    for (const std::string& address : fetchedAddresses(f->path, text)) {
      ++checked;
      EXPECT_FALSE(remote(address)) << f->path << " fetches " << address;
    }
  }
  EXPECT_GT(checked, 0u) << "no address found at all: the patterns no longer match";
}

TEST(AssetsTest, RemoteAddressPatterns) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"static/css/a.css", {"@import url(\"https://fonts.example/css?family=X\");"}},
      {"static/css/b.css", {"@import '//fonts.example/x.css';"}},
      {"static/css/c.css", {"src: url(HTTP://fonts.example/x.woff2)"}},
      {"templates/d.tpl.html", {"<script src=\"https://cdn.example/x.js\"></script>"}},
      {"static/js/e.js", {"$.get('//cdn.example/x')"}},
  };
  for (const auto& [path, lines] : cases) {
    const auto found = fetchedAddresses(path, lines[0]);
    ASSERT_EQ(found.size(), 1u) << path;
    EXPECT_TRUE(remote(found[0])) << path;
  }
  EXPECT_FALSE(remote("data:image/svg+xml,%3csvg xmlns='http://www.w3.org/2000/svg'"));
  EXPECT_FALSE(remote("/static/css/global.css"));
}

}  // namespace
}  // namespace vl
