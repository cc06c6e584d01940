// The page's files, compiled in from orvaned/web/page/ at build time.
#pragma once

#include <span>
#include <string_view>

namespace orvane::daemon::web {

struct PageAsset {
  std::string_view path;         // "/" for index.html, "/app.js"…
  std::string_view contentType;  // with its charset
  std::string_view body;
};

std::span<const PageAsset> pageAssets();

}  // namespace orvane::daemon::web
