// Real-time transcriber: speech segments in, timed text results out, one segment at a time on a
// worker thread of its own, through a loaded speech-recognition engine and the hallucination
// filter.
//
//   Transcriber t(selection, "en", filter, hooks);
//   t.start();                  // loads the engine through hooks.bind_loader when none is loaded
//   t.put_audio(segment_bytes); // 16-bit PCM, mono, 16 kHz
//   auto result = t.get_result(true, 2.0);
//   t.stop();                   // waits up to 5 s for the worker
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/common/blocking_queue.h"
#include "velmora/common/error.h"
#include "velmora/common/log.h"
#include "velmora/common/worker_slot.h"
#include "velmora/common/worker_thread.h"
#include "velmora/realtime/false_text_filter.h"

namespace velmora::realtime {

// One recognised span: seconds from the start of the segment given to the engine.
struct SpanResult {
  std::string text;  // as the engine wrote it (may begin with a space)
  double start = 0.0;
  double end = 0.0;
  double probability = 0.0;  // 0.0 when the engine gives none
};

// What an engine returns for one segment.
struct EngineResult {
  std::vector<SpanResult> segments;
  std::string text;
  std::optional<std::string> language;
};

// One accepted transcription of one segment.
struct TranscriberResult {
  std::string text;  // stripped, never empty
  std::optional<std::string> language;
  double probability = 0.0;  // always 0.0: no utterance-level confidence
  std::vector<SpanResult> segments;
  double elapsed_time = 0.0;  // seconds, engine call to history update
};

// A result as the record the host reads: text, language (null when unknown), probability,
// segments (each text, start, end, probability) and elapsed_time, in that order.
json::Value result_json(const TranscriberResult& result);

// A loaded engine. Shared: the transcriber holds one reference and the worker its own for the
// length of each call, so releasing the model never destroys an engine under a running call.
class Engine {
 public:
  virtual ~Engine() = default;
  // Decodes the whole segment. Throws on failure (ForeignError for errors of the host's
  // language, with their text and trace).
  virtual EngineResult transcribe(const std::vector<float>& samples,
                                  const std::optional<std::string>& language) = 0;
};

// An error raised in the host's language: its message, its trace as text, and the original
// to rethrow unchanged.
class ForeignError : public Error {
 public:
  ForeignError(const std::string& message, std::string trace, std::exception_ptr original)
      : Error(message), trace_(std::move(trace)), original_(std::move(original)) {}
  const std::string& trace() const { return trace_; }
  [[noreturn]] void rethrow_original() const { std::rethrow_exception(original_); }

 private:
  std::string trace_;
  std::exception_ptr original_;
};

// The loader found no installed distribution for the selection.
class EngineNotInstalled : public Error {
 public:
  explicit EngineNotInstalled(std::exception_ptr cause)
      : Error("model not installed"), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// What initialize_model raises for EngineNotInstalled: the not-installed message, caused by the
// loader's error.
class ModelNotInstalled : public Error {
 public:
  ModelNotInstalled(const std::string& message, std::exception_ptr cause)
      : Error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The resolved model selection the transcriber keeps.
struct Selection {
  std::string model_id;
  std::string family;
  std::string engine;
  std::string distribution;
  std::string provider;
  std::string models_root;
};

// The load keywords a selection gives the engine loader, in call order: model_id, distribution,
// engine, provider, models_root (the family is not passed).
std::vector<std::pair<std::string, std::string>> load_arguments(const Selection& selection);

// Load keywords each engine accepts; engines not listed accept none.
const std::map<std::string, std::set<std::string>>& allowed_load_kwargs();
// The keys of `keys` that `engine` does not accept, sorted by code point. Logs one debug line
// naming the engine and the keys when there are any.
std::vector<std::string> unsupported_load_kwargs(const std::string& engine,
                                                 const std::vector<std::string>& keys,
                                                 const log::Logger& logger);
// The load-keyword presets: the thread count for real-time (4) or full transcription (8), under
// the engine's own keyword; none for other engines (exact, case-sensitive names).
std::map<std::string, std::int64_t> realtime_params(const std::string& engine);
std::map<std::string, std::int64_t> full_transcribe_params(const std::string& engine);

// Create through std::make_shared: the worker holds the transcriber while it runs.
class Transcriber : public std::enable_shared_from_this<Transcriber> {
 public:
  // Loads an engine for the selection. Throws EngineNotInstalled when the distribution is not
  // installed, ForeignError (or any error) for other failures.
  using Loader = std::function<std::shared_ptr<Engine>()>;

  struct Hooks {
    log::Logger logger;
    ThreadFactory make_thread;
    // Binds the speech-engine library and returns its loader; throws when the library cannot
    // be loaded (nothing is logged then).
    std::function<Loader()> bind_loader;
  };

  static constexpr double kJoinSeconds = 5.0;
  static constexpr double kInputWaitSeconds = 0.5;

  Transcriber(Selection selection, std::optional<std::string> language,
              std::shared_ptr<FalseTextFilter> filter, Hooks hooks);

  const Selection& selection() const { return selection_; }
  bool matches_model(const std::string& model_id, const std::string& distribution,
                     const std::string& engine, const std::optional<std::string>& provider,
                     const std::string& models_root) const;
  std::string missing_model_message() const;

  // Loads the engine when none is loaded (after releasing it first when force_reload). Throws
  // what bind_loader throws, ModelNotInstalled, or the loader's own error after logging it.
  void initialize_model(bool force_reload = false);
  void release_model();
  // Loads the model when needed, then starts a worker. Does nothing while running.
  void start();
  // Clears the running flag, drains both queues and waits up to 5 s for the worker.
  void stop(bool release_model = false);

  void put_audio(std::string segment);
  std::optional<TranscriberResult> get_result(bool block, std::optional<double> timeout);

  bool is_running() const { return slot_.running; }
  std::shared_ptr<Engine> model() const;
  std::shared_ptr<WorkerThread> thread() const { return slot_.worker_thread(); }
  const std::shared_ptr<FalseTextFilter>& filter() const { return filter_; }
  std::optional<std::string> language() const;
  void set_language(std::optional<std::string> language);

  BlockingQueue<std::string>& input_queue() { return *input_; }
  BlockingQueue<TranscriberResult>& output_queue() { return *output_; }

 private:
  // One run of the worker, from a start to the stop after it.
  struct Run : WorkerJob {};

  void initialize_model_locked(bool force_reload);
  void release_model_locked();
  void process_loop(const std::shared_ptr<Run>& run);
  // One segment through the engine and the filter; false when the loop must end.
  bool process_one(const std::shared_ptr<Run>& run, const std::string& segment);
  void log(log::Level level, const std::string& message) const;

  Selection selection_;
  std::shared_ptr<FalseTextFilter> filter_;
  Hooks hooks_;
  std::shared_ptr<BlockingQueue<std::string>> input_ =
      std::make_shared<BlockingQueue<std::string>>();
  std::shared_ptr<BlockingQueue<TranscriberResult>> output_ =
      std::make_shared<BlockingQueue<TranscriberResult>>();
  mutable std::mutex state_mutex_;  // guards model_ and language_; never held across a call
  std::shared_ptr<Engine> model_;
  std::optional<std::string> language_;
  std::mutex control_mutex_;  // one start, stop or model change at a time
  WorkerSlot<Run> slot_;
};

}  // namespace velmora::realtime
