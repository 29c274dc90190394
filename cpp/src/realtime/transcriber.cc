// Real-time transcriber: model life cycle, start and stop, and the worker loop.
#include "velmora/realtime/transcriber.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <typeinfo>

#include "velmora/realtime/messages.h"
#include "velmora/realtime/speech_segmenter.h"
#include "velmora/realtime/unicode_text.h"

namespace velmora::realtime {
namespace {

using log::Level;

// Gives the capitalized words "True" and "False" used in the stop and loop state log lines.
const char* truth_text(bool v) { return v ? "True" : "False"; }

// Formats with two decimals for the done message, so an elapsed time of 1.234 seconds logs as
// "1.23".
std::string fixed2(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

// Wall-clock seconds since the epoch. Only differences of two readings are used, to measure the
// elapsed time of one segment.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The message and trace of an error the worker loop took, for its three error lines.
std::pair<std::string, std::string> describe_error(const std::exception_ptr& error) {
  // Rethrows the stored error so that the catch clauses can sort it by type. The first matching
  // clause wins, so ForeignError must come before std::exception.
  try {
    std::rethrow_exception(error);
  } catch (const ForeignError& e) {
    return {e.what(), e.trace()};
  } catch (const std::exception& e) {
    return {e.what(), std::string("C++ exception ") + typeid(e).name() + ": " + e.what()};
  } catch (...) {
    // Before reporting a non-standard exception as unknown, gives rethrow_if_thread_ends the
    // chance to let it propagate.
    rethrow_if_thread_ends();
    return {"unknown error", "unknown error"};
  }
}

}  // namespace

const std::map<std::string, std::set<std::string>>& allowed_load_kwargs() {
  // The table is allocated and never freed, so it remains valid while other statics are being
  // destroyed.
  static const auto& allowed = *new std::map<std::string, std::set<std::string>>{
      {"pywhispercpp", {"n_threads"}},
      {"sherpa-onnx", {"num_threads", "debug"}},
  };
  return allowed;
}

std::vector<std::string> unsupported_load_kwargs(const std::string& engine,
                                                 const std::vector<std::string>& keys,
                                                 const log::Logger& logger) {
  const auto& table = allowed_load_kwargs();
  const auto found = table.find(engine);
  std::vector<std::string> removed;
  for (const auto& key : keys) {
    // With an unknown engine, every key is reported. For example, engine "sherpa-onnx" with keys
    // {"debug", "n_threads"} yields ["n_threads"].
    if (found == table.end() || !found->second.count(key)) removed.push_back(key);
  }
  // UTF-8 byte order is code-point order.
  std::sort(removed.begin(), removed.end());
  if (!removed.empty()) {
    std::string joined;
    // Joins the keys with ", ", for example "a, b", and logs them only when at least one was
    // dropped.
    for (const auto& key : removed) joined += (joined.empty() ? "" : ", ") + key;
    log::emit(logger, Level::kDebug, messages::ignored_load_kwargs(engine, joined));
  }
  return removed;
}

namespace {
// Maps the one thread count to each engine's own key name; any other engine gets an empty map.
std::map<std::string, std::int64_t> thread_preset(const std::string& engine, std::int64_t threads) {
  if (engine == "pywhispercpp") return {{"n_threads", threads}};
  if (engine == "sherpa-onnx") return {{"num_threads", threads}};
  return {};
}
}  // namespace

std::vector<std::pair<std::string, std::string>> load_arguments(const Selection& s) {
  return {{"model_id", s.model_id},
          {"distribution", s.distribution},
          {"engine", s.engine},
          {"provider", s.provider},
          {"models_root", s.models_root}};
}

// A missing language becomes JSON null, and each span is written out with its text, times and
// probability.
json::Value result_json(const TranscriberResult& result) {
  json::Value segments = json::Value::array();
  for (const SpanResult& s : result.segments) {
    segments.push_back(
        {{"text", s.text}, {"start", s.start}, {"end", s.end}, {"probability", s.probability}});
  }
  json::Value out = json::Value::object();
  out["text"] = result.text;
  out["language"] = result.language ? json::Value(*result.language) : json::Value();
  out["probability"] = result.probability;
  out["segments"] = std::move(segments);
  out["elapsed_time"] = result.elapsed_time;
  return out;
}

// Realtime calls use 4 threads, while full_transcribe_params below uses 8 threads for the same
// engine keys.
std::map<std::string, std::int64_t> realtime_params(const std::string& engine) {
  return thread_preset(engine, 4);
}
std::map<std::string, std::int64_t> full_transcribe_params(const std::string& engine) {
  return thread_preset(engine, 8);
}

Transcriber::Transcriber(Selection selection, std::optional<std::string> language,
                         std::shared_ptr<FalseTextFilter> filter, Hooks hooks)
    : selection_(std::move(selection)),
      filter_(std::move(filter)),
      hooks_(std::move(hooks)),
      language_(std::move(language)) {}

void Transcriber::log(Level level, const std::string& message) const {
  log::emit(hooks_.logger, level, message);
}

// A missing provider never matches. All five fields must be equal for an existing model to be
// reused.
bool Transcriber::matches_model(const std::string& model_id, const std::string& distribution,
                                const std::string& engine,
                                const std::optional<std::string>& provider,
                                const std::string& models_root) const {
  return selection_.model_id == model_id && selection_.distribution == distribution &&
         selection_.engine == engine && provider && selection_.provider == *provider &&
         selection_.models_root == models_root;
}

// Builds the not-installed text from the model id, the distribution and the models root of the
// selection.
std::string Transcriber::missing_model_message() const {
  return "模型 `" + selection_.model_id + "/" + selection_.distribution + "` 未安装。\n请确认 `" +
         selection_.models_root + "` 下已存在受管模型目录，或先调用模型下载接口完成安装。";
}

// state_mutex_ guards model_ and language_. Callers receive their own shared_ptr copy, which keeps
// the engine alive after the lock is released.
std::shared_ptr<Engine> Transcriber::model() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return model_;
}

std::optional<std::string> Transcriber::language() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return language_;
}

void Transcriber::set_language(std::optional<std::string> language) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  language_ = std::move(language);
}

// control_mutex_ serializes loading, release, start and stop. The *_locked variants expect it to
// be held already.
void Transcriber::initialize_model(bool force_reload) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  initialize_model_locked(force_reload);
}

void Transcriber::initialize_model_locked(bool force_reload) {
  // A forced reload drops the current model first; otherwise an already loaded model is kept as it
  // is.
  if (force_reload && model()) release_model_locked();
  if (model()) return;
  // The loader is bound outside the try block, so a failure in bind_loader propagates without a
  // load-failure log line.
  Loader load = hooks_.bind_loader();
  const Selection& s = selection_;
  try {
    log(Level::kInfo,
        messages::loading(s.model_id, s.distribution, s.engine, s.provider, s.models_root));
    // Loading runs without state_mutex_, so model() and language() do not block during a slow
    // load. The new engine is published only after it has loaded.
    std::shared_ptr<Engine> engine = load();
    {
      std::lock_guard<std::mutex> state(state_mutex_);
      model_ = std::move(engine);
    }
    log(Level::kInfo, messages::kLoaded);
  } catch (const EngineNotInstalled& e) {
    throw ModelNotInstalled(missing_model_message(), e.cause());
  } catch (const ForeignError& e) {
    log(Level::kError, messages::load_failed_model(e.what()));
    e.rethrow_original();
  } catch (const std::exception& e) {
    log(Level::kError, messages::load_failed_model(e.what()));
    throw;
  }
}

void Transcriber::release_model() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  release_model_locked();
}

// The emptiness check and the move each take state_mutex_, while the log line between them runs
// unlocked. control_mutex_ keeps another release from interleaving.
void Transcriber::release_model_locked() {
  std::shared_ptr<Engine> dropped;
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    if (!model_) return;
  }
  log(Level::kInfo, messages::kReleasing);
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    dropped = std::move(model_);
    model_ = nullptr;
  }
  // Only this reference goes; a worker in an engine call keeps its own.
  dropped.reset();
  log(Level::kInfo, messages::kReleased);
}

// Calling start while already running does nothing. The model is loaded before the thread is
// spawned, so the worker's first segment finds an engine.
void Transcriber::start() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (slot_.running) return;
  initialize_model_locked(false);
  // The Run token marks this start's worker. self keeps the Transcriber alive for as long as the
  // thread runs, which requires the object to be owned by a shared_ptr.
  auto run = std::make_shared<Run>();
  auto self = shared_from_this();
  try {
    // No name of its own and not a daemon: a thread like any the host would make.
    slot_.start(
        run, hooks_.make_thread, [self, run] { self->process_loop(run); }, "", false);
  } catch (...) {
    // If the thread cannot be created, the slot gives up the run that was just registered before
    // the error propagates.
    slot_.cancel_start(run);
    throw;
  }
}

void Transcriber::stop(bool release) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  // These values are snapshots taken for the log lines only; the queues and the thread can change
  // right after.
  const std::size_t queued_in = input_->size();
  const std::size_t queued_out = output_->size();
  std::shared_ptr<WorkerThread> thread = slot_.worker_thread();
  const bool alive = thread && thread->is_alive();
  const bool loaded = model() != nullptr;
  log(Level::kInfo, messages::kStopBegin);
  log(Level::kInfo,
      messages::stop_state(truth_text(slot_.running), truth_text(alive), truth_text(loaded)));
  log(Level::kInfo, messages::stop_queues(queued_in, queued_out));
  {
    // Under the slot's mutex, so a worker's result is either put before the drain below or
    // not put at all.
    std::lock_guard<std::mutex> slot_lock(slot_.mutex);
    slot_.running = false;
  }
  std::size_t dropped_in = 0;
  while (input_->try_get()) ++dropped_in;
  if (dropped_in > 0) {
    log(Level::kInfo, messages::stop_cleared_input(dropped_in));
  }
  // An idle worker notices the cleared flag now rather than at the end of its wait.
  input_->wake_all();
  std::size_t dropped_out = 0;
  while (output_->try_get()) ++dropped_out;
  if (dropped_out > 0) {
    log(Level::kInfo, messages::stop_cleared_output(dropped_out));
  }
  if (thread) {
    log(Level::kInfo, messages::kStopWaiting);
    // The wait is bounded by kJoinSeconds; stop goes on whether or not the worker ended.
    const bool ended = thread->join_for(kJoinSeconds);
    if (ended) {
      log(Level::kInfo, messages::kStopJoined);
    } else {
      log(Level::kWarning, messages::kStopTimedOut);
    }
    // A worker that outlived the wait is no longer the current run: it ends at its next step
    // without touching the engine or the queues, and a later start runs a worker of its own.
    slot_.hand_over(slot_.job(), !ended);
  }
  // The release comes after the join attempt, so a worker that has ended no longer needs the
  // engine.
  if (release) release_model_locked();
  log(Level::kInfo, messages::kStopDone);
}

void Transcriber::put_audio(std::string segment) { input_->put(std::move(segment)); }

// There are three modes. Non-blocking returns whatever is ready. Blocking with no timeout waits on
// get(). Otherwise the wait lasts at most timeout seconds.
std::optional<TranscriberResult> Transcriber::get_result(bool block,
                                                         std::optional<double> timeout) {
  if (!block) return output_->try_get();
  if (!timeout) return output_->get();
  return output_->get(std::chrono::duration<double>(*timeout));
}

void Transcriber::process_loop(const std::shared_ptr<Run>& run) {
  log(Level::kInfo, messages::kWorkerStarted);
  while (true) {
    // A newer start owns the queues: this worker leaves them alone.
    if (!slot_.is_current(run)) break;
    // A stopped run still ends here only once its input is empty.
    if (!slot_.running && input_->empty()) break;
    bool go_on = true;
    // catching turns an exception from this step into an exception_ptr, so the loop can log it and
    // decide whether to continue.
    const std::exception_ptr error = catching([&] {
      std::optional<std::string> segment =
          input_->get(std::chrono::duration<double>(kInputWaitSeconds));
      if (!segment) return;
      if (!slot_.is_current(run)) {
        // The segment goes back to the head of the queue, so the newer run's worker sees it in its
        // original order.
        input_->put_front(std::move(*segment));
        go_on = false;
        return;
      }
      go_on = process_one(run, *segment);
    });
    if (!error) {
      if (go_on) continue;
      break;
    }
    const auto [message, trace] = describe_error(error);
    log(Level::kError, messages::loop_error(message));
    log(Level::kError,
        messages::loop_state(truth_text(slot_.running), truth_text(model() != nullptr)));
    log(Level::kError, messages::loop_trace(trace));
    // After an error, the loop goes on only while the slot still runs this worker's run.
    if (slot_.runs(run)) continue;
    log(Level::kInfo, messages::kLoopStopFlag);
    break;
  }
  log(Level::kInfo, messages::loop_exit(truth_text(slot_.running)));
}

bool Transcriber::process_one(const std::shared_ptr<Run>& run, const std::string& segment) {
  // The segment is decoded before any checks, so an odd byte count fails here as an error that the
  // loop logs.
  const std::vector<float> samples = bytes_to_float32(segment);
  if (!slot_.runs(run)) {
    log(Level::kInfo, messages::kDropAudio);
    return false;
  }
  const double started = now_seconds();
  // A local reference keeps the engine alive through transcribe even if release_model runs at the
  // same time. It is dropped right after the call.
  std::shared_ptr<Engine> engine = model();
  // With no model loaded, the segment fails as an error, which the loop logs before it checks the
  // slot.
  if (!engine) throw Error("'NoneType' object has no attribute 'transcribe'");
  EngineResult result = engine->transcribe(samples, language());
  engine.reset();
  if (!slot_.runs(run)) {
    log(Level::kInfo, messages::kDropResult);
    return false;
  }

  TranscriberResult out;
  out.segments = std::move(result.segments);
  std::string full;
  // The engine's own text is preferred. Otherwise the span texts are joined with single spaces, so
  // "a" and "b" become "a b".
  if (!result.text.empty()) {
    full = result.text;
  } else {
    for (std::size_t i = 0; i < out.segments.size(); ++i) {
      if (i > 0) full += " ";
      full += out.segments[i].text;
    }
  }
  out.text = unicode::strip(full);
  // The duration is the end of the last span, or 0.0 when there are no spans.
  const double duration = out.segments.empty() ? 0.0 : out.segments.back().end;
  // A filtered result is not an error: it returns true so the loop keeps going, and only non-empty
  // text is logged.
  if (filter_->is_hallucination(out.text, duration)) {
    if (!out.text.empty()) log(Level::kDebug, messages::filtered(out.text));
    return true;
  }
  // Only accepted text goes into the filter's history.
  filter_->update_history(out.text);
  out.elapsed_time = now_seconds() - started;
  // An empty or absent engine language falls back to the language set on the transcriber, which
  // may also be absent.
  out.language = result.language && !result.language->empty() ? result.language : language();
  // The result probability is always 0.0.
  out.probability = 0.0;
  log(Level::kInfo, messages::done(out.text, fixed2(out.elapsed_time)));
  {
    // Checked and put under the slot's mutex: stop clears the flag under it before draining.
    std::lock_guard<std::mutex> lock(slot_.mutex);
    if (slot_.running && slot_.current == run) {
      output_->put(std::move(out));
      return true;
    }
  }
  log(Level::kInfo, messages::kDropResult);
  return false;
}

}  // namespace velmora::realtime
