// Seeding a large content directory: 1,000 booths in 20 halls, each with
// profession, dialog, logo and advertisement, into a fresh SQLite database
// and content store, and once more over the seeded state.
//
// Seeding waits on the blocking pool's threads and on the disk, so the time
// that counts is wall time; `cpu_s` is the CPU of the whole process (every
// thread) during the seed, which the main thread's CPU time would not show;
// `again_wall_s` and `again_cpu_s` are the same for the second seed. Each
// figure is one seed; three repetitions give the median and the spread.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "content_store/store.hpp"
#include "db/db.hpp"
#include "seed/seed.hpp"
#include "runtime/blocking.hpp"
#include "log/log.hpp"

namespace {

namespace fs = std::filesystem;
using kw::runtime::blocking::run_sync;

constexpr int kHalls = 20;
constexpr int kBoothsPerHall = 50;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The bundled schemas and one of the bundled pictures as the template, so
// the files look like real content.
fs::path make_directory() {
  const fs::path bundled = fs::path(KW_SOURCE_DIR) / "content";
  fs::path dir = fs::temp_directory_path() / ("kw-seed-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (auto name : {"schema.json", "hall_schema.json", "dialog_schema.json"}) fs::copy_file(bundled / name, dir / name);
  const std::string logo = read(bundled / "booths/tischler/logo.png");
  const std::string ad = read(bundled / "booths/tischler/advertisement.png");
  const std::string dialog_body = read(bundled / "booths/tischler/dialog.yaml").substr(std::string("slug: tischler\n").size());
  for (int h = 0; h < kHalls; ++h) {
    const std::string hall = "halle-" + std::to_string(h);
    write(dir / "halls" / (hall + ".yaml"), "slug: " + hall + "\ntitle: Halle " + std::to_string(h) +
                                                "\nfloor: " + std::to_string(h) + "\nmax_booths: 50\n");
    for (int b = 0; b < kBoothsPerHall; ++b) {
      const std::string slug = "beruf-" + std::to_string(h) + "-" + std::to_string(b);
      const fs::path booth = dir / "booths" / slug;
      write(booth / "profession.yaml",
            "slug: " + slug + "\ntitle: \"Beruf " + slug +
                "\"\ndescription: \"Ein Beruf zum Ausprobieren.\"\nstats:\n  interest: [technik, handwerk]\n"
                "  difficulty: 3\nriasec:\n  code: RIC\nhall: " + hall + "\nbooth:\n  x: " + std::to_string(b) +
                ".0\n  z: 4.0\n  avatar_id: b\n");
      write(booth / "dialog.yaml", "slug: " + slug + "\n" + dialog_body);
      // Distinct bytes per booth, so every picture is stored once of its own.
      write(booth / "logo.png", logo + slug);
      write(booth / "advertisement.png", ad + slug);
    }
  }
  return dir;
}

struct Target {
  fs::path root;
  std::shared_ptr<kw::db::Db> db;
  std::shared_ptr<kw::content_store::ContentStore> store;

  explicit Target(const fs::path& r) : root(r) {
    fs::remove_all(root);
    fs::create_directories(root);
    db = run_sync(kw::db::Db::connect("sqlite:" + (root / "bench.db").string()));
    run_sync(db->run_migrations());
    store = run_sync(kw::content_store::ContentStore::with_root(root / "scenes"));
  }
  ~Target() {
    run_sync(db->close());
    fs::remove_all(root);
  }
};

// The content directory, written once per process and removed at its end.
const fs::path& directory() {
  struct Scratch {
    fs::path dir = make_directory();
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  static const Scratch scratch;
  return scratch.dir;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// One seed: its wall time and the process's CPU time, in seconds.
struct Took {
  double wall_s;
  double cpu_s;
};
Took seed_once(Target& t) {
  const double cpu = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto summary = run_sync(kw::seed::run(*t.db, *t.store, directory()));
  benchmark::DoNotOptimize(summary);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          process_cpu_seconds() - cpu};
}

void quiet() { kw::log::set_sink_for_tests([](const std::string&) {}); }

// The timed part is the seed into a fresh database and store; the seed
// again over that state follows untimed, its figures kept as counters, so
// no repetition pays for a second fresh seed.
void BM_Seed(benchmark::State& state) {
  quiet();
  directory();  // written once, before any timing
  std::optional<Target> t;
  for (auto _ : state) {
    state.PauseTiming();
    t.reset();
    t.emplace(fs::temp_directory_path() / ("kw-seed-bench-target-" + std::to_string(::getpid())));
    state.ResumeTiming();
    const Took fresh = seed_once(*t);
    state.PauseTiming();
    const Took again = seed_once(*t);
    state.ResumeTiming();
    state.counters["cpu_s"] = fresh.cpu_s;
    state.counters["again_wall_s"] = again.wall_s;
    state.counters["again_cpu_s"] = again.cpu_s;
  }
  state.counters["booths"] = kHalls * kBoothsPerHall;
}

double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void three_seeds(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(3)
      ->UseRealTime()
      ->ComputeStatistics("min", smallest)
      ->ComputeStatistics("max", largest)
      ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_Seed)->Apply(three_seeds);

}  // namespace
