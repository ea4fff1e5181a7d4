#include "http/router.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace kw::http {

namespace {

enum class SegmentKind : unsigned char { Fixed = 0, Param = 1, CatchAll = 2 };

struct Segment {
  SegmentKind kind;
  std::string text;  // fixed text or parameter name
};

std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (!pattern.starts_with('/')) throw std::logic_error("route pattern must start with '/': " + std::string(pattern));
  std::vector<Segment> out;
  std::string_view rest = pattern.substr(1);
  while (true) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    if (seg.starts_with("{*") && seg.ends_with('}')) {
      if (slash != std::string_view::npos || seg.size() < 4)
        throw std::logic_error("catch-all must end the pattern: " + std::string(pattern));
      out.push_back({SegmentKind::CatchAll, std::string(seg.substr(2, seg.size() - 3))});
    } else if (seg.starts_with('{') && seg.ends_with('}') && seg.size() > 2) {
      out.push_back({SegmentKind::Param, std::string(seg.substr(1, seg.size() - 2))});
    } else if (seg.find_first_of("{}") != std::string_view::npos) {
      throw std::logic_error("malformed route segment: " + std::string(pattern));
    } else {
      out.push_back({SegmentKind::Fixed, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Patterns that match exactly the same paths ("/a/{x}" and "/a/{y}").
bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind) return false;
    if (a[i].kind == SegmentKind::Fixed && a[i].text != b[i].text) return false;
  }
  return true;
}

Handler wrap(const Layer& layer, Handler inner) {
  auto shared = std::make_shared<const Handler>(std::move(inner));
  return [layer, shared](Request req) { return layer(std::move(req), Next(shared.get())); };
}

Handler compose(Handler innermost, const std::vector<Layer>& layers) {
  for (const auto& l : layers) innermost = wrap(l, std::move(innermost));
  return innermost;
}

Task<Response> default_fallback(Request) { co_return Response(404); }

}  // namespace

struct Router::Entry {
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<std::pair<std::string, Handler>> methods;  // registration order
  std::optional<Handler> method_fallback;
  std::optional<std::uint64_t> limit;
  std::vector<Layer> layers;  // innermost first
};

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  auto segments = parse_pattern(pattern);
  Entry* entry = nullptr;
  for (auto& e : entries_) {
    if (!same_shape(e->segments, segments)) continue;
    if (e->pattern != pattern) throw std::logic_error("conflicting route patterns: " + e->pattern + " and " + std::string(pattern));
    entry = e.get();
  }
  if (!entry) {
    entries_.push_back(std::make_unique<Entry>());
    entry = entries_.back().get();
    entry->pattern = std::string(pattern);
    entry->segments = std::move(segments);
  }
  if (!entry->layers.empty()) throw std::logic_error("route added to a layered path: " + std::string(pattern));
  for (const auto& [m, h] : entry->methods)
    if (m == method || m == kAnyMethod || method == kAnyMethod)
      throw std::logic_error("method registered twice for " + std::string(pattern));
  entry->methods.emplace_back(std::string(method), std::move(handler));
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& theirs : other.entries_)
    for (auto& mine : entries_)
      if (same_shape(mine->segments, theirs->segments))
        throw std::logic_error("path registered in two routers: " + theirs->pattern);
  for (auto& e : other.entries_) entries_.push_back(std::move(e));
  return *this;
}

Router& Router::body_limit(std::uint64_t bytes) {
  for (auto& e : entries_)
    if (!e->limit) e->limit = bytes;
  return *this;
}

Router& Router::layer(Layer layer) {
  for (auto& e : entries_) e->layers.push_back(layer);
  fallback_layers_.push_back(std::move(layer));
  return *this;
}

Router& Router::method_not_allowed(Handler handler) {
  for (auto& e : entries_)
    if (!e->method_fallback) e->method_fallback = handler;
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  fallback_layers_.clear();
  return *this;
}


namespace {

std::string allow_list(const std::vector<std::pair<std::string, Handler>>& methods) {
  bool explicit_head = std::any_of(methods.begin(), methods.end(), [](const auto& m) { return m.first == "HEAD"; });
  std::string out;
  for (const auto& [m, h] : methods) {
    if (m == kAnyMethod) continue;
    if (!out.empty()) out += ',';
    out += m;
    if (m == "GET" && !explicit_head) out += ",HEAD";
  }
  return out;
}

// Picks the handler for a method and answers a wrong method with the route's
// fallback plus the Allow header.
struct Dispatch {
  std::vector<std::pair<std::string, Handler>> methods;
  std::optional<Handler> wrong_method;
  std::string allow;

  const Handler* find(std::string_view method) const {
    const Handler* get = nullptr;
    for (const auto& [m, h] : methods) {
      if (m == method || m == kAnyMethod) return &h;
      if (m == "GET") get = &h;
    }
    return method == "HEAD" ? get : nullptr;
  }
};

Task<Response> answer_wrong_method(const Dispatch* d, Request req) {
  Response res(405);
  if (d->wrong_method) res = co_await (*d->wrong_method)(std::move(req));
  res.headers.set("allow", d->allow);
  co_return res;
}

}  // namespace

struct Service::Compiled {
  std::vector<Segment> segments;
  std::uint64_t limit;
  Handler endpoint;
};

struct Service::ExactIndex {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, const Compiled*, Hash, std::equal_to<>> by_path;
};

Service::Service(Router router) : exact_(std::make_unique<ExactIndex>()) {
  for (auto& e : router.entries_) {
    auto d = std::make_shared<Dispatch>();
    d->allow = allow_list(e->methods);
    d->methods = std::move(e->methods);
    d->wrong_method = std::move(e->method_fallback);
    Handler dispatch = [d](Request req) -> Task<Response> {
      if (const Handler* h = d->find(req.method)) return (*h)(std::move(req));
      return answer_wrong_method(d.get(), std::move(req));
    };
    auto c = std::make_unique<Compiled>();
    c->segments = std::move(e->segments);
    c->limit = e->limit.value_or(kDefaultBodyLimit);
    c->endpoint = compose(std::move(dispatch), e->layers);
    if (std::all_of(c->segments.begin(), c->segments.end(), [](const Segment& s) { return s.kind == SegmentKind::Fixed; }))
      exact_->by_path.emplace(e->pattern, c.get());
    routes_.push_back(std::move(c));
  }
  fallback_ = compose(router.fallback_ ? std::move(*router.fallback_) : Handler(default_fallback),
                      router.fallback_layers_);
}

Service::~Service() = default;

const Service::Compiled* Service::match(std::string_view path, std::vector<PathParam>& params) const {
  if (!path.starts_with('/')) return nullptr;
  if (auto it = exact_->by_path.find(path); it != exact_->by_path.end()) return it->second;
  // Segment starts of the path; the last entry is the end of the path.
  std::string_view rest = path.substr(1);
  boost::container::small_vector<std::string_view, 16> parts;
  while (true) {
    auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  const Compiled* best = nullptr;
  // Kinds of the best match, segment by segment; lower is more specific.
  unsigned char best_rank[32];
  std::size_t best_len = 0;
  for (const auto& c : routes_) {
    const auto& segs = c->segments;
    // Without a catch-all a route has exactly as many segments as the path.
    if (segs.back().kind == SegmentKind::CatchAll ? segs.size() > parts.size() : segs.size() != parts.size()) continue;
    unsigned char rank[32];
    std::size_t n = std::min<std::size_t>(segs.size(), 32);
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      const auto& s = segs[i];
      if (i < 32) rank[i] = static_cast<unsigned char>(s.kind);
      switch (s.kind) {
        case SegmentKind::Fixed:
          ok = i < parts.size() && parts[i] == s.text;
          break;
        case SegmentKind::Param:
          ok = i < parts.size() && !parts[i].empty();
          break;
        case SegmentKind::CatchAll:
          ok = i < parts.size();
          break;
      }
    }
    if (!ok) continue;
    bool better = !best;
    if (best) {
      for (std::size_t i = 0; i < std::min(n, best_len); ++i) {
        if (rank[i] != best_rank[i]) {
          better = rank[i] < best_rank[i];
          break;
        }
      }
    }
    if (better) {
      best = c.get();
      std::copy(rank, rank + n, best_rank);
      best_len = n;
    }
  }
  if (!best) return nullptr;

  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    const auto& s = best->segments[i];
    if (s.kind == SegmentKind::Param) {
      params.push_back({s.text, std::string(parts[i])});
    } else if (s.kind == SegmentKind::CatchAll) {
      // The remainder runs from this segment to the end of the path.
      auto start = static_cast<std::size_t>(parts[i].data() - path.data());
      params.push_back({s.text, std::string(path.substr(start))});
    }
  }
  return best;
}

Task<Response> Service::handle(Request req) const {
  req.params.clear();
  const Compiled* c = match(req.path, req.params);
  if (c) {
    req.body.set_limit(c->limit);
    return c->endpoint(std::move(req));
  }
  req.body.set_limit(kDefaultBodyLimit);
  return fallback_(std::move(req));
}

}  // namespace kw::http
