// reportAborts: the line an abort leaves. Everything it needs is made ready before the abort;
// the handler itself only reads the clock, does arithmetic and writes.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "platform/abort_hooks.h"
#include "platform/os.h"

namespace qex::os {
namespace {

constexpr size_t kReasonCapacity = 512;

// A signal handler is given nothing but the signal's number, so what it writes lives here:
// the one piece of process-wide state of the os layer, set before any thread but the main
// one exists and later only by the thread that is about to abort.
struct AbortReport {
  std::atomic<int> logFd{-1};
  std::atomic<int64_t> zoneOffset{0};
  std::atomic<bool> written{false};
  std::atomic<size_t> reasonSize{0};  // 0: the default reason
  char reason[kReasonCapacity] = {};
};

AbortReport& report() {
  static AbortReport r;
  return r;
}

constexpr std::string_view kDefaultReason =
    "an internal check of the program or of a library it links failed";

// Appends text to the buffer as far as it fits; returns the new size.
size_t put(char* buffer, size_t size, size_t capacity, std::string_view text) {
  const size_t n = std::min(text.size(), capacity - size);
  std::memcpy(buffer + size, text.data(), n);
  return size + n;
}

size_t putNumber(char* buffer, size_t size, size_t capacity, int64_t value, int digits) {
  char text[20];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return put(buffer, size, capacity, std::string_view(text, static_cast<size_t>(digits)));
}

// A number without leading zeros.
size_t putDecimal(char* buffer, size_t size, size_t capacity, int64_t value) {
  int digits = 1;
  for (int64_t rest = value / 10; rest > 0; rest /= 10) ++digits;
  return putNumber(buffer, size, capacity, value, digits);
}

// "YYYY/MM/DD HH:MM:SS " of the local time, by arithmetic alone (the days-to-date
// conversion of the proleptic Gregorian calendar): no library call that may lock or allocate.
size_t putTime(char* buffer, size_t size, size_t capacity, int64_t localSeconds) {
  int64_t days = localSeconds / 86400;
  int64_t secondsOfDay = localSeconds % 86400;
  if (secondsOfDay < 0) {
    secondsOfDay += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  size = putNumber(buffer, size, capacity, year, 4);
  size = put(buffer, size, capacity, "/");
  size = putNumber(buffer, size, capacity, month, 2);
  size = put(buffer, size, capacity, "/");
  size = putNumber(buffer, size, capacity, day, 2);
  size = put(buffer, size, capacity, " ");
  size = putNumber(buffer, size, capacity, secondsOfDay / 3600, 2);
  size = put(buffer, size, capacity, ":");
  size = putNumber(buffer, size, capacity, secondsOfDay / 60 % 60, 2);
  size = put(buffer, size, capacity, ":");
  size = putNumber(buffer, size, capacity, secondsOfDay % 60, 2);
  return put(buffer, size, capacity, " ");
}

#define QEX_TEXT(x) #x
#define QEX_LINE_TEXT(x) QEX_TEXT(x)

// sender: the process that sent the signal from outside, or 0 when this one aborted.
void onAbort(long sender) {
  AbortReport& r = report();
  if (r.written.exchange(true)) return;  // one line, however the abort came about
  char line[kReasonCapacity + 128];
  const size_t capacity = sizeof line - 1;  // room for the line feed
  size_t size =
      putTime(line, 0, capacity, static_cast<int64_t>(std::time(nullptr)) + r.zoneOffset.load());
  size = put(line, size, capacity, "abort_report.cpp:" QEX_LINE_TEXT(__LINE__) ": ");
  if (sender != 0) {
    // Nothing failed inside: another process asked this one to end.
    size = put(line, size, capacity, "ended by SIGABRT from process ");
    size = putDecimal(line, size, capacity, sender);
  } else {
    const size_t reasonSize = r.reasonSize.load(std::memory_order_acquire);
    size = put(line, size, capacity, "ended by abort(): ");
    size = put(line, size, capacity,
               reasonSize > 0 ? std::string_view(r.reason, reasonSize) : kDefaultReason);
  }
  line[size++] = '\n';
  detail::writeRaw(2, line, size);
  const int fd = r.logFd.load();
  if (fd >= 0) detail::writeRaw(fd, line, size);
}

// An exception nobody caught: its text becomes the reason, then the usual abort.
[[noreturn]] void onTerminate() {
  std::string reason = "std::terminate was called";
  if (const std::exception_ptr current = std::current_exception()) {
    reason = "an exception nobody caught";
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      reason += ": ";
      reason += e.what();
    } catch (...) {
    }
  }
  AbortReport& r = report();
  const size_t size = std::min(reason.size(), kReasonCapacity);
  std::memcpy(r.reason, reason.data(), size);
  r.reasonSize.store(size, std::memory_order_release);
  std::abort();
}

}  // namespace

void reportAborts(std::string_view logPathUtf8) {
  AbortReport& r = report();
  r.zoneOffset.store(localZoneOffsetSeconds());
  // The log is owner only; should it not be yet, the report still goes there (it holds no
  // secret).
  if (!logPathUtf8.empty()) static_cast<void>(makeOwnerOnlyFile(logPathUtf8, false));
  const int fd = logPathUtf8.empty() ? -1 : detail::openAppending(logPathUtf8);
  r.logFd.store(fd);
  std::set_terminate(&onTerminate);
  detail::catchAbort(&onAbort);
}

}  // namespace qex::os
