/*
 * Serves two directories of static files over GET and HEAD: the client under /app and the site as
 * the router's fallback. mount_web_fallback checks both directories at start-up and puts each
 * usable one into a shared service object that its handlers capture. A request then reaches
 * serve_client or serve_site, which picks a file and attaches a shared, ready-made header block.
 * The client's block stays the same, while the site's depends on the inline script in index.html
 * and is renewed by SiteHeaders. Site answers pass last through overlay_staff_shell_csp, which
 * replaces the policy on staff paths.
 */
#include "api/web.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "http/files.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"

namespace kw::api::web {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kompasswerft::api::web";

constexpr const char* kPermissionsPolicy =
    "camera=(), microphone=(), geolocation=(), payment=(), usb=(), bluetooth=(), display-capture=(), midi=(), "
    "serial=(), hid=(), xr-spatial-tracking=(), browsing-topics=()";
constexpr const char* kFontStyles = "https://fonts.googleapis.com";
constexpr const char* kFontFiles = "https://fonts.gstatic.com";

// The caller passes the whole script-src list, with the single quotes CSP wants around keywords
// and hashes; everything else is common to both site policies.
std::string policy(std::string_view script_src) {
  std::string p = "default-src 'self'; script-src ";
  p += script_src;
  p += "; style-src 'self' ";
  p += kFontStyles;
  p += "; font-src ";
  p += kFontFiles;
  p += "; img-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
       "frame-ancestors 'none'";
  return p;
}

bool is_get_or_head(const http::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// HTTP asks a 405 to list the allowed methods. The callers still attach the mount's fixed headers
// to it.
http::Response wrong_method() {
  http::Response r(405);
  r.headers.set("allow", "GET,HEAD");
  return r;
}

// A mount's own headers, the same on every answer: rendered once and sent as
// one piece after the file's headers (none of which has these names).
std::shared_ptr<const http::FixedHeaders> fixed(std::initializer_list<std::pair<const char*, std::string>> fields) {
  http::Headers h;
  for (const auto& [name, value] : fields) h.add(name, value);
  return std::make_shared<const http::FixedHeaders>(std::move(h));
}

struct ClientService {
  explicit ClientService(const fs::path& root) : files(root), index(root / "index.html") {}
  http::files::Mount files;
  fs::path index;
  // The first two fields together make the page cross-origin isolated, which browsers demand
  // before they offer SharedArrayBuffer. Dropping either one loses that.
  std::shared_ptr<const http::FixedHeaders> headers = fixed({
      {"cross-origin-opener-policy", "same-origin"},
      {"cross-origin-embedder-policy", "require-corp"},
      {"cross-origin-resource-policy", "same-origin"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "strict-origin-when-cross-origin"},
      {"permissions-policy", kPermissionsPolicy},
      {"x-frame-options", "DENY"},
      {"content-security-policy", "frame-ancestors 'none'"},
  });
};

// The service comes by value, so the coroutine frame holds its own reference across the awaits.
Task<http::Response> serve_client(std::shared_ptr<const ClientService> svc, http::Request req) {
  std::optional<http::Response> res;
  if (!is_get_or_head(req)) {
    res = wrong_method();
  } else {
    // The mount point itself is the directory's root.
    std::string_view below = std::string_view(req.path).substr(4);
    // The 4 cut off above is the length of "/app": "/app/js/a.js" leaves "/js/a.js", and "/app"
    // leaves an empty text. The view points into req.path, so req must not be moved from while it
    // is in use.
    res = co_await svc->files.serve_beneath(below, req.headers);
    if (!res) {
      // A missing file with an extension is a 404; any other path is a
      // route of the client and gets its start page.
      auto last = below.substr(below.rfind('/') + 1);
      // "/app/room/7" ends in "7", has no dot and gets the start page; "/app/x.js" does not. With
      // no slash at all, rfind gives npos, npos + 1 wraps to 0 and the whole text is looked at.
      if (last.find('.') == std::string_view::npos) res = co_await svc->files.serve_file(svc->index, req.headers);
      if (!res) res = http::Response(404);
    }
  }
  // Set outside the branches so that the 404 and 405 answers carry the headers too.
  res->fixed = svc->headers;
  co_return std::move(*res);
}

// Declared here because SiteHeaders calls both before their definitions below.
std::string read_text(const fs::path& p);
std::shared_ptr<const http::FixedHeaders> site_headers(std::string_view index_html);

// The site's headers name the hash of the start page's inline script, so
// they follow index.html as the files do: looked at again at most once a
// second, on the files pool, and rebuilt when the file changed.
class SiteHeaders {
 public:
  // Reads the file on the calling thread, so it belongs to start-up and not to a request.
  explicit SiteHeaders(fs::path index) : index_(std::move(index)) {
    version_ = version_of(index_);
    headers_ = site_headers(read_text(index_));
    next_check_ = Clock::now() + kRecheck;
  }

  // The mutex is released before the co_await, since a coroutine may resume on another thread and
  // other requests need the lock meanwhile. The request that looks waits for the result and
  // answers with it.
  Task<std::shared_ptr<const http::FixedHeaders>> current() {
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      // One request looks; the others keep the headers seen so far.
      if (now < next_check_ || checking_) co_return headers_;
      checking_ = true;
      // Counted from the start of the look. If a look takes 1.5 seconds, the time test lets
      // requests through again after 1 second, and checking_ still holds them back.
      next_check_ = now + kRecheck;
    }
    auto look = [this] { refresh(); };
    co_await runtime::blocking::run(std::move(look));
    std::lock_guard lock(mutex_);
    checking_ = false;
    co_return headers_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRecheck = std::chrono::seconds(1);
  // Device and inode reveal a file replaced by another one, size and time an edit in place. The
  // default size of -1 cannot come from a real file and marks a failed stat.
  struct Version {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtime_ns = 0;
    bool operator==(const Version&) const = default;
  };
  static Version version_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5'000'000'020.
    return {st.st_dev, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  // Blocking. A start page that is gone or unreadable keeps the last hash.
  void refresh() {
    // Taken before the text is read. If the file changes between the two steps, the stored version
    // is the older one, so the next look sees a difference and rebuilds again.
    const Version now = version_of(index_);
    {
      std::lock_guard lock(mutex_);
      if (now.size < 0 || now == version_) return;
    }
    // Reading and hashing happen without the lock, so requests can go on taking the old headers.
    // Only one refresh runs at a time because of checking_.
    auto fresh = site_headers(read_text(index_));
    std::lock_guard lock(mutex_);
    version_ = now;
    headers_ = std::move(fresh);
  }

  const fs::path index_;
  // Guards version_, headers_, next_check_ and checking_ once the object is shared; index_ is
  // const and read without it.
  std::mutex mutex_;
  Version version_;
  std::shared_ptr<const http::FixedHeaders> headers_;
  Clock::time_point next_check_;
  bool checking_ = false;
};

// SiteHeaders holds a mutex and cannot be moved, so it sits behind a pointer that lets this struct
// move. The pointer also allows the non-const current() to be called through a const SiteService.
struct SiteService {
  explicit SiteService(const fs::path& root) : files(root), index(root / "index.html") {}
  http::files::Mount files;
  fs::path index;
  // Filled at mount time and empty when the page was not there then; a page added later is not
  // picked up under its short path.
  std::optional<fs::path> impressum, presse, verwaltung;
  std::shared_ptr<SiteHeaders> headers;
};

// Each step runs when the one before found nothing: the named page, a file below the root, the
// start page, a bare 404. So /presse without presse.html is still looked up as an ordinary path.
Task<http::Response> serve_site(std::shared_ptr<const SiteService> svc, http::Request req) {
  std::optional<http::Response> res;
  if (!is_get_or_head(req)) {
    res = wrong_method();
  } else {
    const std::optional<fs::path>* single = nullptr;
    if (req.path == "/impressum") single = &svc->impressum;
    else if (req.path == "/presse") single = &svc->presse;
    else if (req.path == "/verwaltung") single = &svc->verwaltung;
    if (single && *single) res = co_await svc->files.serve_file(**single, req.headers);
    if (!res) res = co_await svc->files.serve_beneath(req.path, req.headers);
    // Unknown paths show the start page but keep the status 404.
    if (!res) res = co_await svc->files.serve_file(svc->index, req.headers, 404);
    if (!res) res = http::Response(404);
  }
  res->fixed = co_await svc->headers->current();
  co_return std::move(*res);
}

// Builds a new block on each call; answers still holding the previous one keep it alive through
// their shared_ptr.
std::shared_ptr<const http::FixedHeaders> site_headers(std::string_view index_html) {
  return fixed({
      {"x-frame-options", "DENY"},
      {"x-content-type-options", "nosniff"},
      {"content-security-policy", site_policy(inline_script_hash(index_html))},
      {"referrer-policy", "strict-origin-when-cross-origin"},
      {"permissions-policy", kPermissionsPolicy},
  });
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
std::optional<fs::path> regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) ? std::optional<fs::path>(p) : std::nullopt;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string shown(const fs::path& p) { return p.string(); }

}  // namespace

// The hash source needs its own quotes: sha256-X becomes 'self' 'sha256-X'.
std::string site_policy(std::string_view hash) { return policy("'self' '" + std::string(hash) + "'"); }
std::string staff_shell_policy() { return policy("'self'"); }

Task<http::Response> overlay_staff_shell_csp(http::Request req, http::Next next) {
  // Worked out before req is moved into next. The slash in the prefix keeps a path such as
  // /verwaltungen from matching.
  bool staff = req.path == "/verwaltung" || req.path.starts_with("/verwaltung/");
  auto res = co_await next(std::move(req));
  if (staff) {
    // A fixed block cannot be changed in place: its fields become the
    // answer's own, where they would have been set.
    res.inline_fixed();
    res.headers.set("content-security-policy", staff_shell_policy());
    res.headers.set("x-robots-tag", "noindex, nofollow");
  }
  co_return res;
}

// Tags are searched in a lower-cased copy, but the script is cut from the original text, because
// the hash depends on its exact case. This relies on both texts having the same offsets.
std::string inline_script_hash(std::string_view html) {
  std::string lower = util::ascii_lower(html);
  std::string_view script;
  std::size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    auto tag_end = lower.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string_view tag(lower.data() + pos, tag_end - pos);
    auto close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    // The white space before src keeps an attribute such as data-src from counting as one.
    bool external = tag.find(" src") != std::string_view::npos || tag.find("\tsrc") != std::string_view::npos ||
                    tag.find("\nsrc") != std::string_view::npos;
    if (!external) {
      // In "<script>ab</script>" tag_end is 7 and close is 10, so 10 - 7 - 1 = 2 characters are
      // taken from position 8.
      script = html.substr(tag_end + 1, close - tag_end - 1);
      break;
    }
    pos = close;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // 32 digest bytes need 4 * 11 = 44 characters, plus one for the NUL that EVP_EncodeBlock writes:
  // 45.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "sha256-" + std::string(reinterpret_cast<const char*>(b64));
}

// The two directories are judged independently: skipping one leaves the other to be mounted.
http::Router mount_web_fallback(http::Router router, std::optional<fs::path> web_dir, std::optional<fs::path> site_dir) {
  std::error_code ec;
  if (web_dir) {
    if (!fs::is_directory(*web_dir, ec)) {
      log::warn(kTarget, "WEB_DIR set but missing; skipping Godot client", {log::str("path", shown(*web_dir))});
    } else if (auto index = *web_dir / "index.html"; !fs::is_regular_file(index, ec)) {
      log::warn(kTarget, "WEB_DIR has no index.html; skipping Godot client", {log::str("path", shown(index))});
    } else {
      log::info(kTarget, "serving Godot Web client at /app", {log::str("path", shown(*web_dir))});
      auto svc = std::make_shared<const ClientService>(*web_dir);
      http::Handler h = [svc](http::Request req) { return serve_client(svc, std::move(req)); };
      router.any("/app", h).any("/app/{*rest}", h);
    }
  }
  if (site_dir) {
    if (!fs::is_directory(*site_dir, ec)) {
      log::warn(kTarget, "SITE_DIR set but missing; skipping landing site", {log::str("path", shown(*site_dir))});
    } else if (auto index = *site_dir / "index.html"; !fs::is_regular_file(index, ec)) {
      log::warn(kTarget, "SITE_DIR has no index.html; skipping landing site", {log::str("path", shown(index))});
    } else {
      log::info(kTarget, "serving marketing site at /", {log::str("path", shown(*site_dir))});
      // Filled in while still mutable, then moved into a shared const object that the requests
      // read.
      SiteService site(*site_dir);
      site.headers = std::make_shared<SiteHeaders>(index);
      site.impressum = regular_file(*site_dir / "impressum.html");
      site.presse = regular_file(*site_dir / "presse.html");
      site.verwaltung = regular_file(*site_dir / "verwaltung" / "index.html");
      if (site.verwaltung) log::info(kTarget, "serving staff administration at /verwaltung");
      auto svc = std::make_shared<const SiteService>(std::move(site));
      // http::Next gets a plain pointer to this handler, so the fallback lambda captures the
      // shared_ptr to keep it alive as long as the route.
      auto inner = std::make_shared<const http::Handler>(
          [svc](http::Request req) { return serve_site(svc, std::move(req)); });
      router.fallback([inner](http::Request req) { return overlay_staff_shell_csp(std::move(req), http::Next(inner.get())); });
    }
  }
  return router;
}

}  // namespace kw::api::web
