// CircularQueue: a bounded ring of texts under its own lock. One slot always stays free,
// so a queue of capacity 100 holds at most 99 texts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qex {

class CircularQueue {
 public:
  explicit CircularQueue(int capacity);

  // Error "queue is full" when no slot is free; nothing changes then.
  Status Enqueue(std::string value);
  // The oldest text, or an empty text and the error "queue is empty".
  Result<std::string> Dequeue();
  // Takes the oldest text if there is one, in one hold of the lock.
  std::optional<std::string> tryTake();
  // Takes the oldest text, waiting at most `limit` for one to be appended.
  std::optional<std::string> takeWithin(std::chrono::milliseconds limit);

  bool isFull();
  bool isEmpty();
  int size();

 private:
  std::optional<std::string> takeLocked();

  std::mutex mu_;
  std::condition_variable appended_;
  std::vector<std::string> queue_;
  int capacity_;
  int head_ = 0;
  int tail_ = 0;
};

}  // namespace qex
