// Engine backend rules: whisper.cpp decoding parameters and the ones a decode gives back (also
// across a model's decodes), CUDA folders, sherpa-onnx tables and segment planning, and the call
// order of each backend's transcribe.
#include "velmora/engines/backend_rules.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/engines/sherpa_rules.h"

namespace velmora::engines {
namespace {

// A beam size is set only when it exceeds 1; 1, 0 and negative sizes all leave beam_size empty.
TEST(WhisperDecodeParams, BeamSearchOnlyAboveOne) {
  struct Case {
    std::int64_t beam;
    bool has_beam;
  } cases[] = {{5, true}, {2, true}, {1, false}, {0, false}, {-4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.beam);
    // The arguments are language, task, temperature, beam size, prompt and the token timestamp
    // flag; all but the beam are held at neutral values here.
    auto p = whisper_decode_params(std::nullopt, "transcribe", 0.0, c.beam, std::nullopt, false);
    EXPECT_EQ(p.beam_size.has_value(), c.has_beam);
  }
}

TEST(WhisperDecodeParams, EmptyTextsAddNothingAndTranslateIsExact) {
  // Empty language and prompt strings count as absent, and the task must be exactly lowercase
  // "translate": "Translate" leaves translation off.
  auto p = whisper_decode_params(std::string(), "Translate", 0.5, 1, std::string(), true);
  EXPECT_FALSE(p.language);
  EXPECT_FALSE(p.initial_prompt);
  EXPECT_FALSE(p.translate);
  // The last argument passes straight through as token_timestamps.
  EXPECT_TRUE(p.token_timestamps);
  EXPECT_DOUBLE_EQ(p.temperature, 0.5);
  p = whisper_decode_params(std::string("de"), "translate", 0.0, 1, std::string("hi"), false);
  EXPECT_EQ(p.language, "de");
  EXPECT_EQ(p.initial_prompt, "hi");
  EXPECT_TRUE(p.translate);
}

TEST(Conversions, TicksProbabilityDuration) {
  // 150 ticks give 1.5 s, so each tick is a hundredth of a second.
  EXPECT_DOUBLE_EQ(whisper_ticks_to_seconds(150), 1.5);
  // The result is one minus the given value, so 0.25 gives 0.75; a missing value gives 0.
  EXPECT_DOUBLE_EQ(fasterwhisper_probability(0.25), 0.75);
  EXPECT_DOUBLE_EQ(fasterwhisper_probability(std::nullopt), 0.0);
  EXPECT_DOUBLE_EQ(duration_seconds(32000, 16000), 2.0);
  // A sample rate of 0 yields 0 seconds instead of a division by zero.
  EXPECT_DOUBLE_EQ(duration_seconds(32000, 0), 0.0);
}

TEST(CudaFolders, CandidatesAndBinComponent) {
  // The given folder comes first, followed by three fixed toolkit folders; an empty given folder
  // is dropped, leaving 3.
  auto c = cuda_toolkit_candidates(std::string("D:\\cuda"));
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], "D:\\cuda");
  EXPECT_EQ(c[1], R"(C:\Program Files\NVIDIA GPU Computing Toolkit\CUDA\v12.4\bin)");
  EXPECT_EQ(cuda_toolkit_candidates(std::string()).size(), 3u);
  // "bin" is appended with the given separator unless the last component already is bin in any
  // letter case; a trailing separator is not doubled.
  EXPECT_EQ(with_bin_component("D:\\cuda", '\\'), "D:\\cuda\\bin");
  EXPECT_EQ(with_bin_component("D:\\cuda\\BIN", '\\'), "D:\\cuda\\BIN");
  EXPECT_EQ(with_bin_component("D:\\cuda\\", '\\'), "D:\\cuda\\bin");
  EXPECT_EQ(with_bin_component("/opt/cuda", '/'), "/opt/cuda/bin");
  EXPECT_EQ(with_bin_component("/opt/cuda/Bin", '/'), "/opt/cuda/Bin");
}

TEST(CudaFolders, BinFoldersOfEveryCandidate) {
  // Each candidate gets its bin component: the given folder first, the v11.8 toolkit folder last.
  auto folders = cuda_bin_folders(std::string("D:\\cuda"), '\\');
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[0], "D:\\cuda\\bin");
  EXPECT_EQ(folders[3], R"(C:\Program Files\NVIDIA GPU Computing Toolkit\CUDA\v11.8\bin)");
  // An empty CUDA_PATH names no folder (not the current one's "bin").
  EXPECT_EQ(cuda_bin_folders(std::string(), '\\').size(), 3u);
}

TEST(SherpaTables, LoadersAndKeywordOrder) {
  // Loader names match case-sensitively, and the empty name finds nothing.
  EXPECT_EQ(sherpa::find_factory("Sherpa_Whisper"), nullptr);
  EXPECT_EQ(sherpa::find_factory(""), nullptr);
  const sherpa::Factory* whisper = sherpa::find_factory("sherpa_whisper");
  ASSERT_NE(whisper, nullptr);
  std::vector<std::string> names;
  // The whole keyword list is compared, so its order is part of what is checked.
  for (const auto& k : whisper->keywords) names.emplace_back(k.keyword);
  EXPECT_EQ(names,
            (std::vector<std::string>{"encoder", "decoder", "tokens", "language", "task",
                                      "num_threads", "provider", "debug", "tail_paddings",
                                      "enable_token_timestamps", "enable_segment_timestamps"}));
  const sherpa::Factory* transducer = sherpa::find_factory("sherpa_transducer");
  ASSERT_NE(transducer, nullptr);
  // The transducer's last keyword has the text fallback "nemo_transducer".
  EXPECT_EQ(std::get<std::string>(transducer->keywords.back().fallback), "nemo_transducer");
}

TEST(SherpaTables, RequiredFactory) {
  EXPECT_STREQ(sherpa::require_factory(true, "sherpa_whisper").method, "from_whisper");
  struct Case {
    bool is_text;
    const char* text;
  } cases[] = {{true, "sherpa_nope"}, {true, ""}, {false, "sherpa_whisper"}, {false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      sherpa::require_factory(c.is_text, c.text);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("不支持的 sherpa-onnx loader: ") + c.text);
    }
  }
}

// Build flags reach the factory as bools; the task as given.
TEST(SherpaTables, CallArgumentConversions) {
  // Every keyword taken from the call is checked across all factories: keys starting with enable_
  // convert to a truth value, all others pass as stored.
  for (const sherpa::Factory& f : sherpa::factories()) {
    for (const sherpa::Keyword& k : f.keywords) {
      if (k.source != sherpa::Source::kCall) continue;
      SCOPED_TRACE(std::string(f.loader) + "." + k.keyword);
      const bool flag = std::string_view(k.key).starts_with("enable_");
      EXPECT_EQ(k.conversion, flag ? sherpa::Conversion::kTruth : sherpa::Conversion::kAsStored);
    }
  }
}

// With both flags set the constructor's provider is used; with only the second, the defaults; with
// neither, the CPU.
TEST(SherpaProvider, Choice) {
  using P = sherpa::ProviderChoice;
  EXPECT_EQ(sherpa::choose_provider(true, true), P::kConstructor);
  EXPECT_EQ(sherpa::choose_provider(false, true), P::kDefaults);
  EXPECT_EQ(sherpa::choose_provider(false, false), P::kCpu);
}

TEST(SherpaSegments, ThreeCases) {
  // Segment times with durations: each plan runs from its start to start plus duration, e.g. the
  // second from 1.5 to 1.5 + 0.8 = 2.3, keeping text index 1; three timestamps give only two
  // plans, matching the two durations and texts.
  sherpa::ResultTimes seg;
  seg.segment_timestamps = {0.0, 1.5, 3.0};
  seg.segment_durations = {1.2, 0.8};
  seg.segment_texts = 2;
  auto plans = sherpa::plan_segments(seg, 9.0);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_DOUBLE_EQ(plans[1].start, 1.5);
  EXPECT_DOUBLE_EQ(plans[1].end, 2.3);
  EXPECT_EQ(plans[1].text_index, 1);

  // Token times alone give one plan from the first start, 0.32, to the last token's end, 1.1 + 0.3
  // = 1.4, with text_index -1 since no segment text belongs to it.
  sherpa::ResultTimes tokens;
  tokens.timestamps = {0.32, 0.5, 1.1};
  tokens.durations = {0.1, 0.2, 0.3};
  plans = sherpa::plan_segments(tokens, 9.0);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_DOUBLE_EQ(plans[0].start, 0.32);
  EXPECT_DOUBLE_EQ(plans[0].end, 1.4);
  EXPECT_EQ(plans[0].text_index, -1);

  sherpa::ResultTimes none;
  none.timestamps = {0.1};  // durations missing: whole span
  plans = sherpa::plan_segments(none, 2.0);
  ASSERT_EQ(plans.size(), 1u);
  // The start is 0.0, not the timestamp 0.1, and the end is the 2.0 passed as the total.
  EXPECT_DOUBLE_EQ(plans[0].start, 0.0);
  EXPECT_DOUBLE_EQ(plans[0].end, 2.0);
}

TEST(WhisperParams, GivenBackAreEarlierOnesLeftOutAndKnownAtLoad) {
  // suppress_non_speech_tokens is stored as suppress_nst; other names keep their own.
  EXPECT_EQ(whisper_stored_param_name("suppress_non_speech_tokens"), "suppress_nst");
  EXPECT_EQ(whisper_stored_param_name("no_speech_thold"), "no_speech_thold");
  // Only names reported at load have a value to return to; here n_processors is the one unknown.
  auto known = [](const std::string& name) { return name != "n_processors"; };
  // Of the earlier names, those the current decode leaves out and that are known come back:
  // language is reused and n_processors unknown, leaving no_speech_thold and vad_params;
  // may_differ lists earlier names then the new current ones, in order.
  const ParamGiveBack plan =
      whisper_params_to_give_back({"no_speech_thold", "language", "n_processors", "vad_params"},
                                  {"language", "max_len"}, known);
  EXPECT_EQ(plan.give_back, (std::vector<std::string>{"no_speech_thold", "vad_params"}));
  EXPECT_EQ(plan.may_differ, (std::vector<std::string>{"no_speech_thold", "language",
                                                       "n_processors", "vad_params", "max_len"}));
  // With no earlier names there is nothing to give back.
  EXPECT_TRUE(whisper_params_to_give_back({}, {"language"}, known).give_back.empty());
}

// Decodes of one model in a row: each gives its names, some fail after the model took them; the
// memory gives back what earlier decodes (failed ones included) gave and this one leaves out.
TEST(WhisperParamMemory, GivesBackWhatEarlierDecodesLeftBehind) {
  // Each decode lists the names it sets, whether it fails, and what begin_decode must report.
  struct Decode {
    std::vector<std::string> names;
    bool fails;
    std::vector<std::string> give_back;
  };
  const Decode decodes[] = {
      {{"language", "temperature"}, false, {}},
      {{"temperature"}, false, {"language"}},
      {{"suppress_non_speech_tokens", "n_processors"}, true, {"temperature"}},
      // The failed decode may have left both of its names behind; n_processors was never
      // reported at load, so it has no value to go back to.
      {{"temperature"}, false, {"suppress_nst"}},
      {{}, false, {"temperature"}},
      {{}, false, {}},
  };
  // Only these three names were reported at load, so only they can ever be given back.
  WhisperParamMemory memory({"language", "temperature", "suppress_nst"});
  int step = 0;
  for (const Decode& d : decodes) {
    SCOPED_TRACE(step++);
    // Traced: decode 2 drops language; decode 3 drops temperature; decode 3 fails, yet decode 4
    // still gives back its suppress_nst, while n_processors has no load value; decode 5 gives back
    // temperature; decode 6 finds nothing left.
    EXPECT_EQ(memory.begin_decode(d.names), d.give_back);
    // Skipping finish_decode for a failed decode is what keeps that decode's names counted as
    // possibly left behind.
    if (!d.fails) memory.finish_decode();
  }
}

// Step names in call order, for the call-order tables below.
using Calls = std::vector<std::string>;

// A model is loaded only when none is present, and always before the VAD options are taken; the
// plain path frames its one decode with progress 0 and 1, the VAD path hands everything to the
// chunked step.
TEST(DecodeOnceTranscribe, LoadsFirstOnBothPaths) {
  struct Case {
    const char* name;
    bool has_model, vad;
    Calls expected;
  } cases[] = {
      {"plain, fresh", false, false, {"load", "take", "progress 0", "decode", "progress 1"}},
      {"plain, loaded", true, false, {"take", "progress 0", "decode", "progress 1"}},
      {"vad, fresh", false, true, {"load", "take", "chunked"}},
      {"vad, loaded", true, true, {"take", "chunked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    DecodeOnceSteps steps;
    steps.has_model = [&] { return c.has_model; };
    steps.load = [&] { calls.push_back("load"); };
    steps.take_vad_options = [&] {
      calls.push_back("take");
      return c.vad;
    };
    steps.transcribe_chunked = [&] { calls.push_back("chunked"); };
    steps.decode_whole = [&] { calls.push_back("decode"); };
    // Only the start (done 0) is told apart from any later value; the total is ignored.
    steps.progress = [&](double done, double) {
      calls.push_back(done == 0.0 ? "progress 0" : "progress 1");
    };
    transcribe_decode_once(steps);
    EXPECT_EQ(calls, c.expected);
  }
}

// The chunked path never loads, even without a model, while the whole path loads first when
// needed; a fresh recognizer with token and segment timestamps comes only for sherpa_whisper with
// words, chunked other loaders get tokens only.
TEST(SherpaTranscribe, RecognizerPerPath) {
  struct Case {
    const char* name;
    bool vad, words;
    const char* loader;
    bool has_model;
    Calls expected;
  } cases[] = {
      {"chunked, whisper words", true, true, "sherpa_whisper", false, {"chunked token segment"}},
      {"chunked, other loader", true, true, "sherpa_sensevoice", false, {"chunked token"}},
      {"chunked, no words", true, false, "sherpa_whisper", true, {"chunked"}},
      {"whole, never loaded",
       false,
       false,
       "sherpa_whisper",
       false,
       {"load", "audio", "progress 0", "decode kept", "progress 1"}},
      {"whole, whisper words",
       false,
       true,
       "sherpa_whisper",
       true,
       {"audio", "progress 0", "decode token segment", "progress 1"}},
      {"whole, other loader words",
       false,
       true,
       "sherpa_transducer",
       true,
       {"audio", "progress 0", "decode kept", "progress 1"}},
  };
  // Renders which timestamp flags a recognizer handed to a step has set.
  auto flags = [](const sherpa::CallRecognizer& r) {
    return std::string(r.enable_token_timestamps ? " token" : "") +
           (r.enable_segment_timestamps ? " segment" : "");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    sherpa::TranscribeSteps steps;
    steps.has_model = [&] { return c.has_model; };
    steps.load = [&] { calls.push_back("load"); };
    steps.transcribe_chunked = [&](const sherpa::CallRecognizer& r) {
      calls.push_back("chunked" + flags(r));
    };
    steps.load_audio = [&] { calls.push_back("audio"); };
    // An empty optional means the kept recognizer decodes; a present one is fresh and shows its
    // flags.
    steps.decode_whole = [&](const std::optional<sherpa::CallRecognizer>& fresh) {
      calls.push_back("decode" + (fresh ? flags(*fresh) : std::string(" kept")));
    };
    steps.progress = [&](double done, double) {
      calls.push_back(done == 0.0 ? "progress 0" : "progress 1");
    };
    sherpa::transcribe(c.vad, c.words, c.loader, steps);
    EXPECT_EQ(calls, c.expected);
  }
}

}  // namespace
}  // namespace velmora::engines
