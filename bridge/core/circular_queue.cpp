#include "bridge/core/circular_queue.h"

namespace qex {

CircularQueue::CircularQueue(int capacity)
    : queue_(capacity > 0 ? capacity : 1), capacity_(capacity > 0 ? capacity : 1) {}

Status CircularQueue::Enqueue(std::string value) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if ((tail_ + 1) % capacity_ == head_) return fail("queue is full");
    queue_[tail_] = std::move(value);
    tail_ = (tail_ + 1) % capacity_;
  }
  appended_.notify_one();
  return Status::success();
}

Result<std::string> CircularQueue::Dequeue() {
  auto taken = tryTake();
  if (!taken) return fail("queue is empty");
  return std::move(*taken);
}

std::optional<std::string> CircularQueue::tryTake() {
  std::lock_guard<std::mutex> hold(mu_);
  return takeLocked();
}

std::optional<std::string> CircularQueue::takeWithin(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mu_);
  appended_.wait_for(hold, limit, [this] { return head_ != tail_; });
  return takeLocked();
}

std::optional<std::string> CircularQueue::takeLocked() {
  if (head_ == tail_) return std::nullopt;
  std::string out = std::move(queue_[head_]);
  queue_[head_].clear();
  head_ = (head_ + 1) % capacity_;
  return out;
}

bool CircularQueue::isFull() {
  std::lock_guard<std::mutex> hold(mu_);
  return (tail_ + 1) % capacity_ == head_;
}

bool CircularQueue::isEmpty() {
  std::lock_guard<std::mutex> hold(mu_);
  return head_ == tail_;
}

int CircularQueue::size() {
  std::lock_guard<std::mutex> hold(mu_);
  return (tail_ - head_ + capacity_) % capacity_;
}

}  // namespace qex
