/*
 * Tests a request's method and headers one after the other and throws at the first mismatch, so a
 * request with several faults is told of one.
 */
#include "http/websocket.hpp"

#include "util/text.hpp"

namespace kw::http {

void require_websocket_upgrade(const Request& req) {
  if (req.method != "GET") throw Rejection(405, "Request method must be `GET`");
  if (!req.headers.has_token("connection", "upgrade"))
    throw Rejection(400, "Connection header did not include 'upgrade'");
  auto upgrade = req.header("upgrade");
  // Absence is tested before the value is dereferenced.
  if (!upgrade || !util::iequals_ascii(*upgrade, "websocket"))
    throw Rejection(400, "`Upgrade` header did not include 'websocket'");
  auto version = req.header("sec-websocket-version");
  if (!version || *version != "13") throw Rejection(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!req.headers.contains("sec-websocket-key")) throw Rejection(400, "`Sec-WebSocket-Key` header missing");
  // Stands last, so 426 reaches only a request whose headers have passed.
  if (!req.upgradable)
    throw Rejection(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
}

}  // namespace kw::http
