/*
 * Tests of PreparedStream, which runs a prepare function over a queue of IndexItem values and
 * returns results in queue order through next(), and of prioritized_index_items, which orders
 * paths by file kind. Probe counts how many preparations run at once and holds item "0" until
 * released, so a test can see how far ahead the workers go. An exception from the prepare function
 * comes back as the result's error rather than a throw from next().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "indexing/index_item.h"
#include "indexing/pipeline.h"

namespace kelo::indexing {
namespace {

std::vector<IndexItem> numbered_items(int n) {
  std::vector<IndexItem> items;
  // The path is the item's queue position, so result order can be checked by number.
  for (int i = 0; i < n; ++i) items.push_back({std::to_string(i), true, RASTER_QUEUE_LABEL});
  return items;
}

// Counts how many items are being prepared at once and lets the test hold the first one.
struct Probe {
  std::mutex mutex;
  std::condition_variable cv;
  bool first_released = false;
  std::atomic<int> started{0}, running{0}, max_running{0};

  PrepareFunction function() {
    return [this](const IndexItem& item) {
      ++started;
      int now = ++running;
      int seen = max_running.load();
      // Raises max_running to the peak seen. A failed compare_exchange_weak reloads seen and the
      // loop retries.
      while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
      }
      if (item.path == "0") {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return first_released; });
      } else {
        // Later items finish first more often than not.
        std::this_thread::sleep_for(std::chrono::microseconds(std::stoi(item.path) % 7 * 100));
      }
      --running;
      PreparedResult r;
      r.path = item.path;
      // Thrown after running is decremented, so the counter stays balanced; item 5 tests error
      // results.
      if (item.path == "5") throw std::runtime_error("boom");
      return r;
    };
  }
  void release_first() {
    {
      std::lock_guard lock(mutex);
      first_released = true;
    }
    cv.notify_all();
  }
};

TEST(PreparationPipeline, HandsOutResultsInQueueOrderWithBoundedLookAhead) {
  Probe probe;
  // 16 workers.
  PreparedStream stream(numbered_items(1000), probe.function(), 16);
  // While the first item is held, exactly the 32 submitted items get started, no more.
  for (int i = 0; i < 200 && probe.started.load() < 32; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The extra wait gives any start past the bound time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(probe.started.load(), 32);
  probe.release_first();
  for (int i = 0; i < 1000; ++i) {
    auto r = stream.next();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->path, std::to_string(i));
    // Only item 5's result carries an error.
    EXPECT_EQ(r->error.has_value(), i == 5);
  }
  EXPECT_FALSE(stream.next().has_value());
  // The number of preparations running at once never exceeded the worker count.
  EXPECT_LE(probe.max_running.load(), 16);
  EXPECT_EQ(probe.started.load(), 1000);
}

TEST(PreparationPipeline, OneWorkerPreparesOnTheCallersThreadOnDemand) {
  std::atomic<int> started{0};
  std::thread::id caller = std::this_thread::get_id();
  PreparedStream stream(numbered_items(3), [&](const IndexItem& item) {
    ++started;
    EXPECT_EQ(std::this_thread::get_id(), caller);
    PreparedResult r;
    r.path = item.path;
    return r;
  }, 1);
  // With one worker nothing is prepared before next() asks.
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(stream.next()->path, "0");
  EXPECT_EQ(started.load(), 1);
  stream.close();
  EXPECT_FALSE(stream.next().has_value());
}

TEST(PreparationPipeline, ClosingEarlyCancelsQueuedItemsAndDoesNotWaitForRunningOnes) {
  Probe probe;
  auto stream = std::make_unique<PreparedStream>(numbered_items(100), probe.function(), 4);
  for (int i = 0; i < 200 && probe.started.load() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stream.reset();  // returns although item 0 is still held
  probe.release_first();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // At most 8 = 2 × 4 workers started. Queued items were dropped rather than prepared after the
  // reset.
  EXPECT_LE(probe.started.load(), 8);
}

TEST(QueueOrder, PutsRasterFilesFirstThenPhotoshopThenIllustrator) {
  QueueStats stats;
  auto items = prioritized_index_items({"/a/1.ai", "/a/2.PSD", "/a/3.jpg", "/a/4.psb", "/a/5.png"}, &stats);
  std::vector<std::string> order, labels;
  for (const auto& i : items) {
    order.push_back(i.path);
    labels.push_back(i.queue_label);
    EXPECT_TRUE(i.generate_design_preview);
  }
  // Kinds go in the order raster, PSD/PSB, AI. Within a kind the input order is kept, and the
  // extension match ignores case (".PSD").
  EXPECT_EQ(order, (std::vector<std::string>{"/a/3.jpg", "/a/5.png", "/a/2.PSD", "/a/4.psb", "/a/1.ai"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"JPG/PNG 普通图片", "JPG/PNG 普通图片", "PSD/PSB 内嵌缩略图",
                                              "PSD/PSB 内嵌缩略图", "AI 渲染"}));
  EXPECT_EQ(stats.raster, 5);
  // With five paths given, each is counted as raster and no design file is counted as ready or
  // deferred.
  EXPECT_EQ(stats.design_ready + stats.design_deferred, 0);
}

}  // namespace
}  // namespace kelo::indexing
