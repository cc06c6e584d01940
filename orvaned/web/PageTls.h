// The page's certificate and key, read from the files the settings name.
#pragma once

#include <optional>

#include "Expected.h"
#include "web/HttpServer.h"
#include "web/WebSettings.h"

namespace orvane::daemon::web {

// None when the settings name no certificate: the page speaks plain HTTP.
Expected<std::optional<TlsFiles>> readTlsFiles(const WebSettings& settings);

}  // namespace orvane::daemon::web
