// The API's JSON: boards, the transmitter, errors, and the events that carry them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "boards/BoardControl.h"
#include "web/HttpServer.h"

namespace orvane::daemon::web {

inline constexpr const char* JsonType = "application/json; charset=utf-8";

nlohmann::json boardJson(const BoardState& state);
const char* availability(bool online);
// {"transmitter":"online","boards":[…]}
nlohmann::json boardsJson(const BoardControl& boards);
std::string sseEvent(std::string_view name, const nlohmann::json& data);
HttpResponse jsonResponse(int status, const nlohmann::json& body);
// {"error":"…"}: also the body of what the HTTP server refuses itself.
HttpResponse errorResponse(int status, std::string_view reason);

}  // namespace orvane::daemon::web
