/*
 * Exercises AppState: claiming the index slot by generation with a watchdog takeover, merging and
 * replacing status, cache counts persisted in the app_meta store, non-blocking counts filled by
 * background threads, and root and share-mapping queries. Every test builds its state with
 * AppState::create from options pointing into a fresh temporary directory. Counters and mapping
 * lookups are injected through AppStateOptions, so tests can make them hang or count their calls.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_state.h"
#include "core/data_dir.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "index_store/schema.h"
#include "index_store/writes.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Removes any directory left by an earlier run with the same name and process id before creating
// it.
fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("kelo-state-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// One enabled root under the directory, a database file beside it, and a mapping lookup that never
// finds a share.
AppStateOptions plain_options(const fs::path& dir) {
  AppStateOptions o;
  o.roots = {{(dir / "lib").string(), true}};
  o.db_path = (dir / "image_index.sqlite3").string();
  o.find_mapping = [](const std::string&) { return std::optional<paths::ShareMapping>(); };
  return o;
}

// Polls every 5 ms and checks once more after the deadline, so a condition met at the last moment
// still counts.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A counter that blocks in open() on a FIFO until the test releases it: the way a count
// hangs on a share that stopped answering.
class HangingFifo {
 public:
  // Opening a FIFO read-only blocks until some writer opens it, which stands in for a count stuck
  // on a share that stopped answering.
  explicit HangingFifo(const fs::path& dir) : path_(dir / "hang.fifo") { ::mkfifo(path_.c_str(), 0600); }
  void block() {
    // Counted before blocking, so calls() sees a caller that is still stuck.
    calls_++;
    int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
  }
  void release() {
    // Each blocked reader needs a writer to come back.
    for (int i = 0; i < calls_.load(); ++i) {
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(20ms);
    }
  }
  int calls() const { return calls_.load(); }

 private:
  fs::path path_;
  std::atomic<int> calls_{0};
};

TEST(AppStateSlot, TwoThreadsClaimingAtOnceGetOneGeneration) {
  fs::path dir = fresh_dir("claim");
  // Fifty rounds give the race many chances to happen; the barrier starts both threads together.
  for (int round = 0; round < 50; ++round) {
    auto state = AppState::create(plain_options(dir));
    std::barrier sync(2);
    std::optional<IndexClaim> a, b;
    std::thread ta([&] { sync.arrive_and_wait(); a = state->try_begin_index(); });
    std::thread tb([&] { sync.arrive_and_wait(); b = state->try_begin_index(); });
    ta.join();
    tb.join();
    // Exactly one of the two claims may succeed.
    ASSERT_NE(a.has_value(), b.has_value()) << "round " << round;
    EXPECT_EQ((a ? a : b)->generation, 1);
  }
}

TEST(AppStateSlot, WatchdogTakeOverLeavesTheNewJobAlone) {
  fs::path dir = fresh_dir("watchdog");
  auto state = AppState::create(plain_options(dir));
  auto first = state->try_begin_index();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->took_over);
  // While the first claim is live, a second attempt returns nothing.
  EXPECT_FALSE(state->try_begin_index()) << "a live job refuses a second one";

  Settings s = settings();
  s.index_watchdog_sec = 0.05;
  ScopedSettings scoped(s);
  // Sleeping past the 0.05 s watchdog makes the first claim's heartbeat stale, so the next claim
  // takes over.
  std::this_thread::sleep_for(100ms);
  auto second = state->try_begin_index();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->took_over);
  double heartbeat = state->index_heartbeat();

  // The superseded worker finally returns: it can neither refresh nor free the new slot.
  state->index_touch_heartbeat(first->generation);
  state->end_index_if_current(first->generation);
  EXPECT_TRUE(state->index_active());
  EXPECT_EQ(state->index_heartbeat(), heartbeat);
  EXPECT_FALSE(state->index_is_current(first->generation));
  state->end_index_if_current(second->generation);
  EXPECT_FALSE(state->index_active());
}

TEST(AppStateStatus, MergeReplaceAndPersistedCounts) {
  fs::path dir = fresh_dir("status");
  auto state = AppState::create(plain_options(dir));
  Json initial = state->get_status();
  EXPECT_EQ(initial["mode"], "idle");
  EXPECT_EQ(initial["message"], "空闲");
  EXPECT_FALSE(initial.contains("cache_counts"));

  // set_status merges keys into the status, while replace_status discards everything that was
  // there.
  state->set_status({{"processed", 3}});
  EXPECT_EQ(state->get_status()["processed"], 3);
  EXPECT_EQ(state->get_status()["mode"], "idle");
  state->replace_status({{"running", true}});
  EXPECT_EQ(state->get_status().size(), 1u);

  {
    // Writing straight to the store shows that get_status reads the persisted counts back.
    auto con = index_store::connect_db(state->db_path());
    index_store::write_app_meta(con, "cache_thumbs", std::string("12"));
    index_store::write_app_meta(con, "cache_previews", std::string("3"));
    con.commit();
  }
  Json status = state->get_status();
  EXPECT_EQ(status["cache_counts"],
            (Json{{"root", ""}, {"exists", true}, {"slow", false}, {"thumbs", 12}, {"previews", 3}}));
  {
    auto con = index_store::connect_db(state->db_path());
    index_store::write_app_meta(con, "cache_thumbs", std::string("many"));
    con.commit();
  }
  // One unparsable value makes the whole persisted count empty.
  EXPECT_FALSE(state->get_persisted_cache_counts()) << "a value that is no integer gives none";
}

TEST(AppStateCounts, NeverBlockOnAHangingCountAndStartOneThread) {
  fs::path dir = fresh_dir("hang");
  auto fifo = std::make_shared<HangingFifo>(dir);
  AppStateOptions o = plain_options(dir);
  // Both counters hang on the FIFO until release().
  o.cache_counter = [fifo](const std::vector<std::string>&) {
    fifo->block();
    return cache::CacheCounts{"x", true, 2, 1, 1};
  };
  o.index_counter = [fifo](const std::vector<LibraryRoot>& roots, const std::string&) {
    fifo->block();
    std::map<std::string, long long> out;
    for (const auto& r : roots) out[r.path] = 7;
    return out;
  };
  auto state = AppState::create(o);

  auto started = std::chrono::steady_clock::now();
  // Twenty calls must each return at once with a placeholder and the refreshing flag.
  for (int i = 0; i < 20; ++i) {
    Json c = state->get_cache_counts_nonblocking();
    EXPECT_EQ(c, (Json{{"root", ""}, {"exists", false}, {"total", nullptr}, {"refreshing", true}, {"slow", true}}));
    auto [counts, refreshing] = state->get_index_counts_nonblocking(state->get_roots());
    EXPECT_TRUE(refreshing);
    EXPECT_FALSE(counts.begin()->second.has_value());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // Exactly two calls: one cache count and one index count, however many requests arrive.
  ASSERT_TRUE(wait_for([&] { return fifo->calls() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fifo->calls(), 2) << "one cache-count and one index-count thread, however often asked";

  fifo->release();
  // After release, both refreshes finish and later calls return the counted values.
  ASSERT_TRUE(wait_for([&] { return !state->cache_count_refreshing() && !state->index_count_refreshing(); }));
  EXPECT_EQ(state->get_cache_counts_nonblocking()["total"], 2);
  auto [counts, refreshing] = state->get_index_counts_nonblocking(state->get_roots());
  EXPECT_FALSE(refreshing);
  EXPECT_EQ(counts.begin()->second, 7);
}

TEST(AppStateCounts, NotedFilesGrowAnExistingSnapshotOnly) {
  fs::path dir = fresh_dir("note");
  AppStateOptions o = plain_options(dir);
  o.cache_counter = [](const std::vector<std::string>&) { return cache::CacheCounts{"r", true, 5, 2, 3}; };
  auto state = AppState::create(o);
  state->note_cache_file_created("thumbs");
  // A note before any count has been taken creates no snapshot.
  EXPECT_FALSE(state->get_cached_cache_counts());
  Json counted = state->get_cache_counts();
  EXPECT_EQ(counted["total"], 5);
  state->note_cache_file_created("thumbs");
  state->note_cache_file_created("other", 4);
  state->note_cache_file_created("previews", 0);
  Json after = *state->get_cached_cache_counts();
  EXPECT_EQ(after["thumbs"], 4);
  // The second thumbs note adds one to thumbs and to the total (5 to 6). The "other" kind and the
  // zero-sized previews note leave the total unchanged.
  EXPECT_EQ(after["total"], 6);
}

TEST(AppStateRoots, CacheRootDisplayAndCountableRoots) {
  fs::path dir = fresh_dir("roots");
  AppStateOptions o = plain_options(dir);
  o.local_cache_root = (dir / "local-cache").string();
  o.local_cache_custom = true;
  auto state = AppState::create(o);
  // The cloud root is a computed default, so its display string is empty although the root itself
  // is set.
  EXPECT_EQ(state->get_cloud_cache_root_display(), "") << "a computed default is never shown";
  EXPECT_FALSE(state->get_cloud_cache_root().empty());
  EXPECT_EQ(state->get_local_cache_root_display(), (dir / "local-cache").string());
  EXPECT_EQ(state->get_countable_cache_roots(), std::vector<std::string>{(dir / "local-cache").string()});

  state->set_roots({{"/a", false}, {"/b", true}});
  // Gives the enabled root even though a disabled one comes first in the list.
  EXPECT_EQ(state->get_root(), "/b");
  EXPECT_EQ(state->get_enabled_root_paths(), std::vector<std::string>{"/b"});
}

TEST(AppStateRoots, MappingRepairRunsOnlyWhileTheListIsEmpty) {
  fs::path dir = fresh_dir("repair");
  auto mounted = std::make_shared<std::atomic<bool>>(false);
  auto lookups = std::make_shared<std::atomic<int>>(0);
  AppStateOptions o = plain_options(dir);
  o.find_mapping = [mounted, lookups](const std::string&) -> std::optional<paths::ShareMapping> {
    ++*lookups;
    if (!*mounted) return std::nullopt;
    return paths::ShareMapping{"/Volumes/设计", "nas", "设计"};
  };
  auto state = AppState::create(o);
  // The lookup finds nothing while unmounted, so the list stays empty.
  EXPECT_TRUE(state->get_share_mappings().empty());
  mounted->store(true);
  state->ensure_share_mappings();
  ASSERT_EQ(state->get_share_mappings().size(), 1u);
  int before = lookups->load();
  // Once the list holds a mapping, further calls make no lookup.
  state->ensure_share_mappings();
  EXPECT_EQ(lookups->load(), before);
}

}  // namespace
}  // namespace kelo
