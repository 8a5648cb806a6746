// Runs the preparation of queued files on a pool of threads while the caller takes the
// results strictly in queue order. The look-ahead is bounded, so memory stays flat however
// long the queue, and giving up early never waits for files still being prepared.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "indexing/index_item.h"

namespace kelo::indexing {

using PrepareFunction = std::function<PreparedResult(const IndexItem&)>;

class PreparedStream {
 public:
  // With `workers` <= 1 every item is prepared on the caller's thread when it is asked for.
  // Otherwise `workers` threads prepare, and at most 2 × `workers` items are submitted ahead
  // of the consumer. `prepare` must not throw (a throw becomes the item's error).
  PreparedStream(std::vector<IndexItem> items, PrepareFunction prepare, int workers);
  // Cancels what has not started; items being prepared finish in the background and their
  // results are dropped.
  ~PreparedStream();
  PreparedStream(const PreparedStream&) = delete;
  PreparedStream& operator=(const PreparedStream&) = delete;

  // The next result in queue order, or nothing after the last.
  std::optional<PreparedResult> next();
  // Stops early, as the destructor does.
  void close();

 private:
  struct Pool;
  std::vector<IndexItem> items_;
  PrepareFunction prepare_;
  size_t next_submit_ = 0;
  size_t next_take_ = 0;
  std::shared_ptr<Pool> pool_;
};

}  // namespace kelo::indexing
