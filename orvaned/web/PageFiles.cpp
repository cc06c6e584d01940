/*
 * Serves the compiled-in page files by exact path, each marked no-cache and sent with a policy
 * that allows scripts, styles, connections and images from the page's own origin only and forbids
 * framing.
 */
#include "web/PageFiles.h"

#include "web/PageAssets.h"

namespace orvane::daemon::web {
namespace {

constexpr const char* PagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' "
    "data:; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

}  // namespace

std::optional<HttpResponse> pageFile(std::string_view path) {
  for (const auto& asset : pageAssets()) {
    if (path != asset.path) continue;
    HttpResponse page{200, std::string(asset.contentType)};
    page.staticBody = asset.body;
    return page.with("Cache-Control", "no-cache").with("Content-Security-Policy", PagePolicy);
  }
  return std::nullopt;
}

}  // namespace orvane::daemon::web
