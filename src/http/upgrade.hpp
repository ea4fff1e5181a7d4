#pragma once
// The connection a handler has taken over (WebSocket upgrade). Only the
// WebSocket code includes this header; handlers see http::Response::upgrade.
//
//   co_return http::Response::upgrade([room](http::TakenConnection c) {
//     return run_room_socket(std::move(room), std::move(c));   // a coroutine
//   });
//
// The taker answers the handshake itself (for example with Beast's
// websocket::stream::async_accept(c.request)) and should add
// c.response_headers to its 101 answer, which the request layers have set.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <string>

#include "http/headers.hpp"
#include "http/response.hpp"

namespace kw::http {

class TakenConnection {
 public:
  boost::asio::ip::tcp::socket socket;
  // The upgrade request's head as received.
  boost::beast::http::request<boost::beast::http::empty_body> request;
  // Bytes that arrived after the request head.
  std::string buffered;
  // Header fields the layers put on the upgrade answer.
  Headers response_headers;
};

}  // namespace kw::http
