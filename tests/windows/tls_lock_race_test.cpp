// The TLS library's read-write locks under threads that race for a lock's first use, as a
// process's first handshakes on several threads race for its shared contexts' locks.
//
// Each round makes a fresh buffer pool, whose lock nobody has used yet, and lets every thread
// look up the same bytes in it at once (a read lock, then a write lock). A lock that is not
// ready when it is made (winpthreads' PTHREAD_RWLOCK_INITIALIZER, set up on first use) fails
// some of those first uses, and the library aborts on a failed lock: the process then ends
// with status 3 instead of 0.
#include <openssl/pool.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int kRounds = 2000;
constexpr int kThreads = 4;

}  // namespace

int main() {
  const uint8_t bytes[] = "first use of a fresh lock";
  std::vector<CRYPTO_BUFFER_POOL*> pools(kRounds);
  for (auto& pool : pools) pool = CRYPTO_BUFFER_POOL_new();
  // Per round, how many threads have arrived: all start their lookups together.
  std::vector<std::atomic<int>> arrived(kRounds);
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        arrived[round].fetch_add(1);
        while (arrived[round].load() < kThreads) std::this_thread::yield();
        CRYPTO_BUFFER* buffer = CRYPTO_BUFFER_new(bytes, sizeof bytes, pools[round]);
        if (buffer != nullptr) made.fetch_add(1);
        CRYPTO_BUFFER_free(buffer);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto* pool : pools) CRYPTO_BUFFER_POOL_free(pool);
  std::printf("%d rounds of %d threads: %d buffers made\n", kRounds, kThreads, made.load());
  return made.load() == kRounds * kThreads ? 0 : 1;
}
