/*
 * Tests index jobs run over an AppState. It covers starting and finishing a job, refusing a second
 * concurrent start, a superseded worker that must write nothing, resuming a run a killed process
 * left, and the auto-index interval check. JobsTest builds a temporary data directory, a library
 * of three generated pictures, settings with two index and two scan workers, and a state whose
 * database already exists. Results are read back from the status JSON, the index_in_progress app
 * metadata and the runtime log's event names. The messages for unavailable roots and the
 * keep-awake helper on each platform are tested without the fixture.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_state.h"
#include "core/data_dir.h"
#include "core/runtime_log.h"
#include "core/settings.h"
#include "index_store/schema.h"
#include "index_store/writes.h"
#include "app/index_jobs.h"
#include "platform/keep_awake.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/windows_api.h"

namespace kelo::indexing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls pred every 10 ms until it holds or the limit passes, then checks it once more, so a
// condition that turns true right at the deadline still counts. The default limit is 20 seconds.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 20000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A data directory, a library of a few real pictures and a state over them.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the process id and the test name, so separate runs and tests get
    // separate folders. remove_all clears anything an earlier run left there.
    dir_ = fs::temp_directory_path() / ("kelo-jobs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "lib" / "sub");
    data_ = std::make_unique<ScopedDataDir>(dir_ / "data");
    for (const char* name : {"a.png", "sub/b.png", "sub/c.jpg"}) {
      // The convert command fills each picture with a 64 by 48 plasma pattern. This gives the job
      // three real files: two in a subfolder, and one of them a JPEG.
      auto r = platform::run_process({"convert", "-size", "64x48", "plasma:", (dir_ / "lib" / name).string()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // The modified copy of the settings stays installed through settings_ until the fixture is
    // destroyed.
    Settings s = settings();
    s.index_workers = 2;
    s.scan_workers = 2;
    settings_ = std::make_unique<ScopedSettings>(s);
    state_ = make_state({{(dir_ / "lib").string(), true}});
    index_store::connect_db(state_->db_path());  // the database exists, as on a server
  }
  void TearDown() override {
    // Let a job started by the test end before its folders go.
    wait_for([&] { return !state_->index_active(); });
    state_.reset();
    data_.reset();
    // A finished job leaves short background work behind (the search-cache warm-up, the
    // cache clean) that may still write here for a moment.
    std::error_code ec;
    // Retries remove_all up to 100 times, 100 ms apart (about 10 seconds), for as long as it
    // reports an error. The comma expression runs the removal and then tests ec.
    for (int i = 0; i < 100 && (fs::remove_all(dir_, ec), ec); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ec) << ec.message();
  }

  // Puts the database, local cache and cloud cache inside dir_, marks both caches custom, and uses
  // a share-mapping lookup that finds nothing for any path. Auto indexing is on unless auto_on is
  // false.
  std::shared_ptr<AppState> make_state(std::vector<LibraryRoot> roots, bool auto_on = true) {
    AppStateOptions o;
    o.roots = std::move(roots);
    o.db_path = (dir_ / "data" / "image_index.sqlite3").string();
    o.auto_index_enabled = auto_on;
    o.local_cache_root = (dir_ / "cache").string();
    o.local_cache_custom = true;
    o.cloud_cache_root = (dir_ / "cloud-cache").string();
    o.cloud_cache_custom = true;
    o.find_mapping = [](const std::string&) { return std::optional<paths::ShareMapping>(); };
    return AppState::create(std::move(o));
  }

  // Returns the event name of each entry that read_runtime_logs(200) returns, or "" for an entry
  // that has none.
  std::vector<std::string> logged_events() {
    std::vector<std::string> out;
    Json payload = read_runtime_logs(200);
    for (const auto& e : payload["entries"]) out.push_back(e.value("event", ""));
    return out;
  }

  fs::path dir_;
  std::unique_ptr<ScopedDataDir> data_;
  std::unique_ptr<ScopedSettings> settings_;
  std::shared_ptr<AppState> state_;
};

// When no root is enabled, including an empty list, the message asks for one to be ticked. Enabled
// roots that are missing are listed up to three, joined by ；, and the count follows when there are
// more: four given, three shown, "等 4 个路径". Roots that exist are left out of the list, and with no
// missing root the message is the generic one.
TEST(RootAvailability, UnavailableMessages) {
  struct Case {
    std::vector<LibraryRoot> roots;
    std::string message;
  };
  const Case cases[] = {
      {{}, "请至少勾选一个素材库文件夹。"},
      {{{"/nope/a", false}}, "请至少勾选一个素材库文件夹。"},
      {{{"/nope/a", true}, {"/nope/b", true}, {"/nope/c", true}, {"/nope/d", true}},
       "已勾选的素材库路径当前不可用：/nope/a；/nope/b；/nope/c 等 4 个路径。请先挂载共享盘，或取消勾选不可用路径。"},
      {{{"/nope/a", true}, {"/tmp", true}},
       "已勾选的素材库路径当前不可用：/nope/a。请先挂载共享盘，或取消勾选不可用路径。"},
      {{{"/tmp", true}}, "素材库路径当前不可用。"},
  };
  for (const Case& c : cases) EXPECT_EQ(root_unavailable_message(c.roots), c.message);
  // The message puts the source (auto or manual) before a description of the mode.
  EXPECT_EQ(index_start_message("new", "auto"), "自动索引：正在检查新增/修改图片");
  EXPECT_EQ(index_start_message("full", "manual"), "手动索引：正在更新索引");
}

// A job over a root that does not exist is refused. The status records one error, that root as
// missing, and a message equal to the error, and roots_unavailable is the last event logged.
TEST_F(JobsTest, UnreachableLibrariesWriteTheUnavailableRecord) {
  auto state = make_state({{(dir_ / "gone").string(), true}});
  EXPECT_FALSE(start_index_job(state, "new", "manual"));
  Json status = state->get_status();
  EXPECT_EQ(status["errors"], 1);
  EXPECT_EQ(status["missing_roots"], Json::array({(dir_ / "gone").string()}));
  EXPECT_EQ(status["error"], status["message"]);
  auto events = logged_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "roots_unavailable");
}

// A stop requested before the job starts does not stop it. The job indexes all three pictures and
// reports no stopped flag. value_or("?") makes a missing key fail, so the index_in_progress entry
// must exist and be empty.
TEST_F(JobsTest, AJobRunsToItsResultAndClearsAStopRequestedBeforeIt) {
  state_->request_index_stop();
  ASSERT_TRUE(start_index_job(state_, "new", "manual"));
  ASSERT_TRUE(wait_for([&] { return !state_->index_active(); }));
  Json status = state_->get_status();
  EXPECT_FALSE(status["running"].get<bool>());
  EXPECT_FALSE(status.value("stopped", false)) << status.dump();
  EXPECT_EQ(status["indexed"], 3);
  EXPECT_EQ(status["source"], "manual");
  EXPECT_EQ(status["mode"], "new");
  EXPECT_TRUE(status.contains("finished_at"));
  EXPECT_EQ(index_store::read_app_meta(state_->db_path(), "index_in_progress").value_or("?"), "");
  auto events = logged_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "index_started"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "index_finished"), events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), "index_stopped"), events.end());
}

TEST_F(JobsTest, TwoStartsAtOnceRunOneJob) {
  // The barrier releases both threads together so the two start calls race. Exactly one may win,
  // and the loser logs index_busy once.
  std::barrier sync(2);
  std::atomic<int> started{0};
  auto start = [&] {
    sync.arrive_and_wait();
    if (start_index_job(state_, "full", "manual")) ++started;
  };
  std::thread a(start), b(start);
  a.join();
  b.join();
  EXPECT_EQ(started.load(), 1);
  ASSERT_TRUE(wait_for([&] { return !state_->index_active(); }));
  auto events = logged_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "index_busy"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "index_started"), 1);
}

TEST_F(JobsTest, ASupersededWorkerWritesNothing) {
  auto old_claim = state_->try_begin_index();
  ASSERT_TRUE(old_claim);
  Settings s = settings();
  // A watchdog of zero seconds lets the 20 ms sleep make the first claim count as stale, so the
  // second claim takes it over with a new generation.
  s.index_watchdog_sec = 0.0;
  ScopedSettings quick_watchdog(s);
  std::this_thread::sleep_for(20ms);
  auto new_claim = state_->try_begin_index();
  ASSERT_TRUE(new_claim && new_claim->took_over);
  // The new job's status and heartbeat are recorded so that any write by the old worker would show
  // in the checks below.
  state_->replace_status({{"running", true}, {"message", "new job"}});
  double heartbeat = state_->index_heartbeat();

  // The old worker wakes up and runs its whole job on the stale generation.
  run_index_job_locked(*state_, "new", "manual", old_claim->generation);
  // Nothing the old generation does reaches the state: the message, the heartbeat and the active
  // flag stay as the new claim set them.
  EXPECT_EQ(state_->get_status()["message"], "new job");
  EXPECT_EQ(state_->index_heartbeat(), heartbeat);
  EXPECT_TRUE(state_->index_active());
  EXPECT_EQ(index_store::read_app_meta(state_->db_path(), "index_in_progress").value_or(""), "new")
      << "the flag stays for the superseding job to clear";
  // Releasing the new claim ends index_active, so TearDown's wait returns at once.
  state_->end_index_if_current(new_claim->generation);
}

TEST_F(JobsTest, AnInterruptedRunResumesEvenWithTheAutoSwitchOff) {
  // What a process killed in the middle of a job leaves behind.
  index_store::set_index_progress_flag(state_->db_path(), std::string("full"));
  auto state = make_state({{(dir_ / "lib").string(), true}}, /*auto_on=*/false);
  ASSERT_TRUE(maybe_resume_interrupted_index(state, 0.05));
  ASSERT_TRUE(wait_for([&] { return state->get_status().value("source", "") == "resume"; }));
  ASSERT_TRUE(wait_for([&] { return !state->index_active(); }));
  EXPECT_EQ(state->get_status()["indexed"], 3);
  EXPECT_EQ(index_store::read_app_meta(state->db_path(), "index_in_progress").value_or("?"), "");
  EXPECT_FALSE(maybe_resume_interrupted_index(state, 0.05)) << "an orderly end leaves nothing to resume";
  auto events = logged_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "index_resume"), events.end());
}

// An interval of zero or below starts no loop and returns false.
TEST_F(JobsTest, NoLoopWithoutAPositiveInterval) {
  EXPECT_FALSE(start_auto_indexer(state_, 0));
  EXPECT_FALSE(start_auto_indexer(state_, -5));
}

TEST(KeepAwake, CaffeinateOnMacAndExecutionStateOnWindows) {
  fs::path bin = fs::temp_directory_path() / ("kelo-fake-bin-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  {
    // The script named caffeinate only sleeps for 30 seconds. Placed first on PATH, it gives a
    // child that stays alive long enough to check both start and stop.
    std::ofstream f(bin / "caffeinate");
    f << "#!/bin/sh\nexec sleep 30\n";
  }
  fs::permissions(bin / "caffeinate", fs::perms::owner_all);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  {
    platform::ScopedOs mac(platform::Os::MacOS);
    keep_awake_start();
    EXPECT_TRUE(platform::keep_awake_child_running());
    keep_awake_start();  // a running child is reused
    keep_awake_stop();
    EXPECT_FALSE(platform::keep_awake_child_running());
  }
  ::setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(bin);

  // On Windows the helper calls the installed fake API instead of spawning a child. Start and stop
  // must each record one execution state, with the two values expected in that order.
  auto fake = std::make_shared<platform::FakeWindowsApi>();
  platform::ScopedWindowsApi installed(fake);
  platform::ScopedOs windows(platform::Os::Windows);
  keep_awake_start();
  keep_awake_stop();
  EXPECT_EQ(fake->execution_states(), (std::vector<unsigned>{0x80000001u, 0x80000000u}));
}

}  // namespace
}  // namespace kelo::indexing
