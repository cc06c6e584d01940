// The page itself: its files, compiled into the daemon, and the policy they are served with.
#pragma once

#include <optional>
#include <string_view>

#include "web/HttpServer.h"

namespace orvane::daemon::web {

// The file at `path` ("/", "/app.js"…); none when the page has no such file.
std::optional<HttpResponse> pageFile(std::string_view path);

}  // namespace orvane::daemon::web
