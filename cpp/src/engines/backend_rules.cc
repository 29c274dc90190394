// Engine backend rules that need no Python.
#include "velmora/engines/backend_rules.h"

#include <algorithm>
#include <cctype>

namespace velmora::engines {

// An empty language or prompt is treated as absent. Only the task "translate" sets translate. A
// beam_size of 1 or less leaves p.beam_size as WhisperDecodeParams constructs it.
WhisperDecodeParams whisper_decode_params(const std::optional<std::string>& language,
                                          const std::string& task, double temperature,
                                          std::int64_t beam_size,
                                          const std::optional<std::string>& initial_prompt,
                                          bool word_timestamps) {
  WhisperDecodeParams p;
  p.temperature = temperature;
  if (language && !language->empty()) p.language = language;
  p.translate = task == "translate";
  if (beam_size > 1) p.beam_size = beam_size;
  if (initial_prompt && !initial_prompt->empty()) p.initial_prompt = initial_prompt;
  p.token_timestamps = word_timestamps;
  return p;
}

// Only this one name is renamed to its stored spelling; every other name passes through unchanged.
std::string whisper_stored_param_name(std::string_view name) {
  if (name == "suppress_non_speech_tokens") return "suppress_nst";
  return std::string(name);
}

// Names in earlier may differ from their load-time values. Those not given now but known at load
// are to be given back. may_differ becomes earlier plus each new given name, once each: earlier
// {a,b}, given {b,c}, known {a} gives give_back {a} and may_differ {a,b,c}.
ParamGiveBack whisper_params_to_give_back(
    const std::vector<std::string>& earlier, const std::vector<std::string>& given,
    const std::function<bool(const std::string&)>& known_at_load) {
  auto contains = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  ParamGiveBack out;
  out.may_differ = earlier;
  for (const std::string& name : earlier) {
    if (!contains(given, name) && known_at_load(name)) out.give_back.push_back(name);
  }
  for (const std::string& name : given) {
    if (!contains(out.may_differ, name)) out.may_differ.push_back(name);
  }
  return out;
}

// The given names are stored in their stored spelling, so they compare with known_at_load_ and
// may_differ_.
std::vector<std::string> WhisperParamMemory::begin_decode(const std::vector<std::string>& names) {
  given_.clear();
  for (const std::string& name : names) given_.push_back(whisper_stored_param_name(name));
  const ParamGiveBack plan =
      whisper_params_to_give_back(may_differ_, given_, [this](const std::string& name) {
        return std::find(known_at_load_.begin(), known_at_load_.end(), name) !=
               known_at_load_.end();
      });
  // may_differ_ stays widened until finish_decode narrows it to given_. Without that call, the
  // next decode still counts these names as possibly changed and gives them back.
  may_differ_ = plan.may_differ;
  return plan.give_back;
}

void WhisperParamMemory::finish_decode() { may_differ_ = given_; }

// A non-empty cuda_path comes first, followed by fixed install folders from newest to oldest.
std::vector<std::string> cuda_toolkit_candidates(const std::optional<std::string>& cuda_path) {
  std::vector<std::string> out;
  if (cuda_path && !cuda_path->empty()) out.push_back(*cuda_path);
  out.emplace_back(R"(C:\Program Files\NVIDIA GPU Computing Toolkit\CUDA\v12.4\bin)");
  out.emplace_back(R"(C:\Program Files\NVIDIA GPU Computing Toolkit\CUDA\v12.0\bin)");
  out.emplace_back(R"(C:\Program Files\NVIDIA GPU Computing Toolkit\CUDA\v11.8\bin)");
  return out;
}

// The last component is compared case-insensitively, with both '/' and separator counting as
// separators. "C:\\CUDA\\BIN\\" is kept as it is, "C:\\CUDA\\" gains "bin", and "C:\\CUDA" gains
// "\\bin".
std::string with_bin_component(const std::string& folder, char separator) {
  auto is_sep = [separator](char c) { return c == '/' || c == separator; };
  // The last component, ignoring trailing separators ("...\bin\" still ends in bin).
  std::size_t end = folder.size();
  while (end > 0 && is_sep(folder[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !is_sep(folder[begin - 1])) --begin;
  std::string last = folder.substr(begin, end - begin);
  std::transform(last.begin(), last.end(), last.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (last == "bin") return folder;
  if (!folder.empty() && is_sep(folder.back())) return folder + "bin";
  return folder + separator + "bin";
}

std::vector<std::string> cuda_bin_folders(const std::optional<std::string>& cuda_path,
                                          char separator) {
  std::vector<std::string> out;
  for (const std::string& folder : cuda_toolkit_candidates(cuda_path)) {
    out.push_back(with_bin_component(folder, separator));
  }
  return out;
}

// The model loads only when absent. When take_vad_options returns true, the chunked path runs with
// no progress calls here. Otherwise progress 0 of 1 and 1 of 1 bracket the whole decode, and a
// throwing decode_whole skips the second call.
void transcribe_decode_once(const DecodeOnceSteps& steps) {
  if (!steps.has_model()) steps.load();
  if (steps.take_vad_options()) {
    steps.transcribe_chunked();
    return;
  }
  if (steps.progress) steps.progress(0.0, 1.0);
  steps.decode_whole();
  if (steps.progress) steps.progress(1.0, 1.0);
}

}  // namespace velmora::engines
