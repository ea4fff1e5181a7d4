#include "ai/transfer.hpp"

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "log/log.hpp"

namespace kw::ai::transfer {

namespace asio = boost::asio;

namespace {

struct Completion {
  virtual ~Completion() = default;
  virtual void deliver(Outcome outcome) = 0;
};

// Hands the outcome to the awaiting coroutine on its own executor. The
// tracked work keeps that executor's event loop running until then.
template <class Handler>
class PostedCompletion final : public Completion {
 public:
  explicit PostedCompletion(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  // Posted through an untracked copy, with the tracked one inside the
  // handler: once queued, the loop may run it and its runtime may end at
  // once, so this thread must not touch the loop's work count afterwards.
  void deliver(Outcome outcome) override {
    auto untracked = asio::prefer(work_, asio::execution::outstanding_work.untracked);
    asio::post(untracked, [h = std::move(handler_), o = std::move(outcome), w = std::move(work_)]() mutable {
      std::move(h)(std::move(o));
    });
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;
};

struct Job {
  Spec spec;
  Interpret interpret;
  std::unique_ptr<Completion> done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Exchange exchange;
  char error[CURL_ERROR_SIZE] = {};

  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* job = static_cast<Job*>(user);
  std::size_t n = size * count;
  if (n > job->spec.max_reply - job->exchange.body.size()) {
    job->exchange.too_large = true;
    return 0;  // any short count abandons the transfer
  }
  job->exchange.body.append(data, n);
  return n;
}

// Sets up the easy handle; a description of what failed, or nothing.
std::optional<std::string> prepare(Job& job) {
  job.easy = curl_easy_init();
  if (!job.easy) return "the HTTP client could not be created";
  for (const auto& h : job.spec.headers) {
    curl_slist* next = curl_slist_append(job.headers, h.c_str());
    if (!next) return "the HTTP client could not be created";
    job.headers = next;
  }
  CURL* e = job.easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, job.spec.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&job));
  set(CURLOPT_ERRORBUFFER, job.error);
  set(CURLOPT_NOSIGNAL, 1L);
  // Only the two schemes, and never somewhere a reply points to.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl sends a request again when a reused connection dies before any
  // answer; a connection of its own per call keeps it to one POST.
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // An empty proxy text turns off libcurl's own reading of the environment:
  // the provider has read the variables once, when it was built.
  set(CURLOPT_PROXY, job.spec.proxy.c_str());
  if (job.spec.no_proxy) set(CURLOPT_NOPROXY, job.spec.no_proxy->c_str());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(job.spec.timeout.count()));
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, job.spec.body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.spec.body.size()));
  set(CURLOPT_HTTPHEADER, job.headers);
  set(CURLOPT_WRITEFUNCTION, &on_data);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&job));
  // A declared length above the cap is refused before the body is read.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(job.spec.max_reply));
  if (rc != CURLE_OK) return std::string("the HTTP client could not be set up: ") + curl_easy_strerror(rc);
  return std::nullopt;
}

void record(Job& job, CURLcode code) {
  Exchange& x = job.exchange;
  x.complete = code == CURLE_OK;
  long status = 0;
  curl_easy_getinfo(job.easy, CURLINFO_RESPONSE_CODE, &status);
  x.status = status;
  if (code == CURLE_FILESIZE_EXCEEDED) x.too_large = true;
  if (x.complete) return;
  if (x.too_large) {
    x.failure = "the reply is larger than " + std::to_string(job.spec.max_reply) + " bytes";
  } else {
    x.failure = curl_easy_strerror(code);
    if (job.error[0] != '\0') x.failure += std::string(": ") + job.error;
  }
}

Outcome interpret(Job& job) {
  try {
    return job.interpret(std::move(job.exchange));
  } catch (const AiError& e) {
    return e;
  } catch (const std::exception& e) {
    return AiError::upstream(e.what());
  }
}

// One thread runs every exchange of the process through one multi handle.
class Driver {
 public:
  Driver() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot start");
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("libcurl cannot start");
    thread_ = std::thread([this] { loop(); });
  }

  // Takes the job, or gives it back when too many are in flight.
  std::unique_ptr<Job> submit(std::unique_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      if (in_flight_ >= kMaxInFlight) return job;
      ++in_flight_;
      queue_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
    return nullptr;
  }

 private:
  void finish(std::unique_ptr<Job> job) {
    Outcome outcome = interpret(*job);
    auto done = std::move(job->done);
    job.reset();
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    done->deliver(std::move(outcome));
  }

  void loop() {
    for (;;) {
      std::vector<std::unique_ptr<Job>> fresh;
      {
        std::lock_guard lock(mutex_);
        fresh.swap(queue_);
      }
      for (auto& job : fresh) {
        CURLMcode rc = curl_multi_add_handle(multi_, job->easy);
        if (rc != CURLM_OK) {
          job->exchange.failure = curl_multi_strerror(rc);
          finish(std::move(job));
          continue;
        }
        CURL* easy = job->easy;
        active_.emplace(easy, std::move(job));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        auto job = std::move(it->second);
        active_.erase(it);
        record(*job, code);
        finish(std::move(job));
      }
      // libcurl shortens the wait to its own next time-out.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  // The exchanges in libcurl's hands, touched by the driver thread only. A
  // member rather than a local of loop(), so that what the thread holds at
  // exit is reachable from the driver itself: a leak check need not find
  // it on the thread's stack.
  std::unordered_map<CURL*, std::unique_ptr<Job>> active_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Job>> queue_;
  std::size_t in_flight_ = 0;
  std::thread thread_;
};

// Built on first use and kept for the life of the process: its thread only
// ever waits between exchanges, and every caller's event loop is kept alive
// by its own pending exchange, never by the driver.
Driver& driver() {
  static Driver* d = new Driver();
  return *d;
}

}  // namespace

Task<Outcome> perform(Spec spec, Interpret interpret) {
  auto job = std::make_unique<Job>();
  job->spec = std::move(spec);
  job->interpret = std::move(interpret);
  if (auto failure = prepare(*job)) co_return AiError::upstream(std::move(*failure));
  auto span = log::current_span();
  auto start = [&job](auto handler) {
    job->done = std::make_unique<PostedCompletion<decltype(handler)>>(std::move(handler));
    if (auto refused = driver().submit(std::move(job))) {
      auto done = std::move(refused->done);
      refused.reset();
      done->deliver(AiError::upstream("too many advisor calls in flight"));
    }
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(start),
                                                                               asio::use_awaitable);
  Outcome outcome = co_await std::move(op);
  log::set_current_span(span);
  co_return outcome;
}

}  // namespace kw::ai::transfer
