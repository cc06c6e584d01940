/*
 * Builds the web API's JSON bodies and server-sent-event frames from board state; jsonResponse
 * dumps compactly, with invalid UTF-8 replaced rather than thrown on.
 */
#include "web/ApiJson.h"

#include "boards/Payloads.h"

namespace orvane::daemon::web {

using nlohmann::json;

json boardJson(const BoardState& state) { return boardStateJson(state, PageStateFields); }

const char* availability(bool online) { return online ? "online" : "offline"; }

json boardsJson(const BoardControl& boards) {
  json list = json::array();
  for (const auto& state : boards.boards()) list.push_back(boardJson(state));
  return {{"transmitter", availability(boards.transmitterOnline())}, {"boards", list}};
}

// One event frame: name "boards" and data {} give "event: boards\ndata: {}\n\n", the blank line
// ending the event.
std::string sseEvent(std::string_view name, const json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

HttpResponse jsonResponse(int status, const json& body) {
  // Reasons may carry text from the request: never let it break the JSON.
  return HttpResponse(status, JsonType, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

HttpResponse errorResponse(int status, std::string_view reason) {
  return jsonResponse(status, {{"error", reason}});
}

}  // namespace orvane::daemon::web
