// Download progress aggregation.
#include "velmora/models/progress_reporter.h"

#include <algorithm>
#include <limits>

namespace velmora::models {

namespace {

// Byte counts add up without wrapping: a sum beyond the int64 range stays at its top (about
// 9.2 EB), never turning negative.
std::int64_t add_bytes(std::int64_t a, std::int64_t b) {
  // The operands come from sizes and deltas already clamped at zero, or sums of them, so in
  // practice an overflow can only go upward and the top value is the right answer.
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

}  // namespace

// Scoped lock on the reporter: its constructor takes the mutex and records the calling thread, and
// its destructor clears that record and unlocks, so every mutating method holds the lock for its
// whole body, the emit callback included.
class DownloadProgressReporter::Held {
 public:
  explicit Held(DownloadProgressReporter& r) : r_(r) { r_.acquire(); }
  ~Held() { r_.release(); }

 private:
  DownloadProgressReporter& r_;
};

void DownloadProgressReporter::acquire() {
  mutex_.lock();
  // The owner is recorded only after the lock is held, so the id names a thread that really owns
  // the mutex.
  owner_.store(std::this_thread::get_id());
}

void DownloadProgressReporter::release() {
  // The owner is cleared before unlocking, so no other thread can take the lock and still see the
  // previous holder's id.
  owner_.store(std::thread::id());
  mutex_.unlock();
}

// Seconds on the monotonic clock, so the throttle interval is not disturbed by changes to
// wall-clock time.
double DownloadProgressReporter::steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A missing or negative target becomes 0, and target_size_locked treats 0 as "sum the registered
// file sizes".
DownloadProgressReporter::DownloadProgressReporter(std::optional<std::int64_t> target_size,
                                                   bool has_callback, double interval, Clock clock)
    : target_size_(std::max<std::int64_t>(target_size.value_or(0), 0)),
      has_callback_(has_callback),
      interval_(interval),
      clock_(std::move(clock)) {}

// Linear search by exact name. The returned pointer aims into the vector, so it stays valid only
// until the next push_back on that vector.
std::int64_t* DownloadProgressReporter::find(std::vector<Entry>& entries, const std::string& name) {
  for (auto& e : entries) {
    if (e.name == name) return &e.value;
  }
  return nullptr;
}

// Re-registering a file replaces its size but keeps its progress; a new file starts at 0 bytes
// done. The emit is forced, so the callback always sees a registration.
void DownloadProgressReporter::register_file(const std::string& filename, std::int64_t file_size,
                                             const Emit& emit) {
  Held guard(*this);
  const std::int64_t size = std::max<std::int64_t>(file_size, 0);
  if (auto* known = find(file_sizes_, filename)) {
    *known = size;
  } else {
    file_sizes_.push_back({filename, size});
  }
  if (!find(file_progress_, filename)) file_progress_.push_back({filename, 0});
  emit_locked(true, filename, emit);
}

void DownloadProgressReporter::update(const std::string& filename, std::int64_t delta_size,
                                      const Emit& emit) {
  Held guard(*this);
  // Negative deltas count as zero, so progress never goes backwards; a file not yet registered
  // gets a progress entry with no size.
  const std::int64_t delta = std::max<std::int64_t>(delta_size, 0);
  if (auto* done = find(file_progress_, filename)) {
    *done = add_bytes(*done, delta);
  } else {
    file_progress_.push_back({filename, delta});
  }
  emit_locked(false, filename, emit);
}

// A file with no registered size keeps its progress unchanged, but the forced emit still reports
// it.
void DownloadProgressReporter::finish(const std::string& filename, const Emit& emit) {
  Held guard(*this);
  if (const auto* size = find(file_sizes_, filename)) {
    // Completion settles the count on the announced size, up or down.
    if (auto* done = find(file_progress_, filename)) {
      *done = *size;
    } else {
      file_progress_.push_back({filename, *size});
    }
  }
  emit_locked(true, filename, emit);
}

std::int64_t DownloadProgressReporter::current_size_locked() const {
  std::int64_t total = 0;
  for (const auto& e : file_progress_) total = add_bytes(total, e.value);
  return total;
}

// An explicit target wins; otherwise the registered sizes are summed, e.g. files of 100 and 50
// bytes give a target of 150.
std::int64_t DownloadProgressReporter::target_size_locked() const {
  if (target_size_ > 0) return target_size_;
  std::int64_t total = 0;
  for (const auto& e : file_sizes_) total = add_bytes(total, e.value);
  return total;
}

// Reports nothing without a callback. Unforced calls are throttled: with an interval of 0.5 and
// the last emit at 10.0, a call at 10.3 is dropped and one at 10.6 goes through.
void DownloadProgressReporter::emit_locked(bool force, const std::optional<std::string>& filename,
                                           const Emit& emit) {
  if (!has_callback_) return;
  const double now = clock_();
  if (!force && now - last_emit_at_ < interval_) return;
  std::int64_t done = current_size_locked();
  const std::int64_t total = target_size_locked();
  // Done is capped at the target, e.g. 160 done of 150 reports 150/150; with a target of 0 the raw
  // sum is reported uncapped.
  if (total > 0) done = std::min(done, total);
  // The callback runs with the mutex held, which is why the getters check the owning thread before
  // locking.
  emit(done, total, filename);
  // Only a call that returned counts for the throttle.
  last_emit_at_ = now;
}

std::vector<std::pair<std::string, std::int64_t>> DownloadProgressReporter::file_sizes() const {
  // The std::mutex is not recursive, so the lock is taken only when this thread does not already
  // hold it, e.g. from inside an emit callback; otherwise that call would deadlock.
  std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
  if (!held_by_this_thread()) guard.lock();
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& e : file_sizes_) out.emplace_back(e.name, e.value);
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> DownloadProgressReporter::file_progress() const {
  std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
  if (!held_by_this_thread()) guard.lock();
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& e : file_progress_) out.emplace_back(e.name, e.value);
  return out;
}

// Returns the clock reading of the last completed emit, in the units of the clock given to the
// constructor.
double DownloadProgressReporter::last_emit_at() const {
  std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
  if (!held_by_this_thread()) guard.lock();
  return last_emit_at_;
}

}  // namespace velmora::models
