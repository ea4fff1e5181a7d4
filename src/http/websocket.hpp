#pragma once
// The checks a WebSocket join request must pass before its handler looks at
// anything else; each failure is the framework's plain-text rejection.
#include "http/request.hpp"

namespace kw::http {

// Throws Rejection: 405 when the method is not GET; 400 when Connection does
// not list "upgrade", Upgrade is not "websocket", Sec-WebSocket-Version is not
// 13 or Sec-WebSocket-Key is missing; 426 when the connection cannot be taken
// over. A handler that passes answers with Response::upgrade.
void require_websocket_upgrade(const Request& req);

}  // namespace kw::http
