// CircularQueue: a bounded ring of texts under its own lock. One slot always stays free,
// so a queue of capacity 100 holds at most 99 texts.
#pragma once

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

  bool isFull();
  bool isEmpty();
  int size();

 private:
  std::mutex mu_;
  std::vector<std::string> queue_;
  int capacity_;
  int head_ = 0;
  int tail_ = 0;
};

}  // namespace qex
