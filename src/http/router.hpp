#pragma once
// Routes, their group layers and body limits, and the immutable service the
// server runs.
//
//   http::Router r;
//   r.get("/api/groups", list_groups).post("/api/groups", create_group);
//   r.route("PATCH", "/api/invite-codes/{code}", patch_invite);
//   r.body_limit(1048576).layer(precheck);     // applies to the routes so far
//   main.merge(std::move(r));
//
// Patterns: "/fixed/{param}/rest" where "{name}" matches one non-empty
// segment and a final "{*name}" matches the whole remainder (possibly empty).
// Matching is on the raw path: a fixed segment wins over a parameter, both
// win over a catch-all. A GET route also answers HEAD. A path that matches
// with a method the route lacks gets the route's wrong-method answer with an
// Allow header; a path that matches nothing gets the fallback.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "runtime/task.hpp"

namespace kw::http {

using Handler = std::function<Task<Response>(Request)>;

// The rest of the chain below a layer. Cheap to copy; valid as long as the
// service that holds the chain.
class Next {
 public:
  explicit Next(const Handler* inner) noexcept : inner_(inner) {}
  Task<Response> operator()(Request req) const { return (*inner_)(std::move(req)); }

 private:
  const Handler* inner_;
};

using Layer = std::function<Task<Response>(Request, Next)>;

// Method text that matches every method.
inline constexpr std::string_view kAnyMethod = "*";

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Throws std::logic_error for a malformed pattern, a method registered twice
  // for one path, or a method added to a path that already has layers.
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
  Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
  Router& patch(std::string_view pattern, Handler h) { return route("PATCH", pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }
  Router& any(std::string_view pattern, Handler h) { return route(kAnyMethod, pattern, std::move(h)); }

  // Takes over the routes of `other`; a path present in both is a
  // programming error (std::logic_error). The fallback of `other` is dropped.
  Router& merge(Router other);

  // The body limit of every route registered so far that has none yet.
  Router& body_limit(std::uint64_t bytes);
  // Wraps every route registered so far, and the fallback, as the new
  // outermost layer. A route's wrong-method answer runs inside its layers.
  Router& layer(Layer layer);
  // The wrong-method answer of every route so far that has none yet.
  Router& method_not_allowed(Handler handler);
  // The answer for paths that match no route (replacing any earlier one and
  // the layers applied to it). Without one: 404 with an empty body.
  Router& fallback(Handler handler);

  struct Entry;

 private:
  friend class Service;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::optional<Handler> fallback_;
  std::vector<Layer> fallback_layers_;
};

// The finished, read-only service, shared by every connection.
class Service {
 public:
  explicit Service(Router router);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Routes the request: sets its path parameters and body limit, and
  // runs the chain. Exceptions of handlers pass through.
  Task<Response> handle(Request req) const;

  struct Compiled;

 private:
  const Compiled* match(std::string_view path, std::vector<PathParam>& params) const;

  std::vector<std::unique_ptr<Compiled>> routes_;
  // Patterns of fixed segments only, by their text: no other route can be
  // more specific than one of them, so a path found here needs no scan.
  struct ExactIndex;
  std::unique_ptr<ExactIndex> exact_;
  Handler fallback_;
};

}  // namespace kw::http
