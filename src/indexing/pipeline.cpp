#include "indexing/pipeline.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kelo::indexing {

namespace pipeline_detail {

// One submitted item's result, filled by a pool thread and awaited by the consumer.
struct Slot {
  std::mutex mutex;  // guards result
  std::condition_variable cv;
  std::optional<PreparedResult> result;
};

PreparedResult prepare_guarded(const PrepareFunction& prepare, const IndexItem& item) {
  try {
    return prepare(item);
  } catch (const std::exception& e) {
    PreparedResult r;
    r.path = item.path;
    r.queue_label = item.queue_label;
    r.error = IndexFailure::from(e);
    return r;
  }
}

}  // namespace pipeline_detail

// Shared by the consumer and the pool threads, which hold it by shared pointer so that a
// thread still preparing after the consumer gave up finds its state intact.
struct PreparedStream::Pool {
  PrepareFunction prepare;
  std::mutex mutex;  // guards queue and shutdown
  std::condition_variable cv;
  std::deque<std::pair<IndexItem, std::shared_ptr<pipeline_detail::Slot>>> queue;
  bool shutdown = false;
  std::deque<std::shared_ptr<pipeline_detail::Slot>> submitted;  // consumer's thread only

  void work() {
    for (;;) {
      std::pair<IndexItem, std::shared_ptr<pipeline_detail::Slot>> job;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return shutdown || !queue.empty(); });
        if (shutdown) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      PreparedResult r = pipeline_detail::prepare_guarded(prepare, job.first);
      {
        std::lock_guard lock(job.second->mutex);
        job.second->result = std::move(r);
      }
      job.second->cv.notify_all();
    }
  }
};

PreparedStream::PreparedStream(std::vector<IndexItem> items, PrepareFunction prepare, int workers)
    : items_(std::move(items)), prepare_(std::move(prepare)) {
  if (workers <= 1) return;
  pool_ = std::make_shared<Pool>();
  pool_->prepare = prepare_;
  // Threads never keep the process alive nor are waited for: one may be stuck reading a
  // file on a dead share.
  for (int i = 0; i < workers; ++i) std::thread([pool = pool_] { pool->work(); }).detach();
  auto submit_ahead = size_t(2) * size_t(workers);
  for (; next_submit_ < items_.size() && next_submit_ < submit_ahead; ++next_submit_) {
    auto slot = std::make_shared<pipeline_detail::Slot>();
    pool_->submitted.push_back(slot);
    std::lock_guard lock(pool_->mutex);
    pool_->queue.emplace_back(items_[next_submit_], slot);
  }
  pool_->cv.notify_all();
}

PreparedStream::~PreparedStream() { close(); }

void PreparedStream::close() {
  next_take_ = items_.size();
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mutex);
    pool_->shutdown = true;
    pool_->queue.clear();
  }
  pool_->cv.notify_all();
  pool_->submitted.clear();
  pool_.reset();
}

std::optional<PreparedResult> PreparedStream::next() {
  if (next_take_ >= items_.size()) return std::nullopt;
  if (!pool_) return pipeline_detail::prepare_guarded(prepare_, items_[next_take_++]);
  auto slot = pool_->submitted.front();
  pool_->submitted.pop_front();
  if (next_submit_ < items_.size()) {
    auto fresh = std::make_shared<pipeline_detail::Slot>();
    pool_->submitted.push_back(fresh);
    {
      std::lock_guard lock(pool_->mutex);
      pool_->queue.emplace_back(items_[next_submit_++], fresh);
    }
    pool_->cv.notify_one();
  }
  ++next_take_;
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->result.has_value(); });
  return std::move(*slot->result);
}

}  // namespace kelo::indexing
