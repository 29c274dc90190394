// Tests of the model service flow over a fake port: id checks before any work, the kind rule,
// install failures and interrupts, and which errors mean "not downloaded".
#include "velmora/model_service/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace velmora::model_service {
namespace {

namespace fs = std::filesystem;

// What the fake library threw, tagged with how the caller would see it.
struct FakeError : std::runtime_error {
  // Carries the `ErrorKind` that the fixture's `classify` reports for this error.
  FakeError(const std::string& text, ErrorKind kind) : std::runtime_error(text), kind(kind) {}
  ErrorKind kind;
};

// Each test builds a fresh fixture with its own temp folder. Its flags shape what the fake port
// answers, and `calls` logs manifest and install requests.
struct Fixture {
  test_support::TempDir temp;
  fs::path dir = temp.path;
  std::string catalog_distribution = "d";
  std::string kind = "asr";
  bool downloadable = true;
  std::exception_ptr install_error;
  std::vector<std::string> calls;

  Port port() {
    Port p;
    p.manifest = [this](const std::string& id) {
      calls.push_back("manifest");
      // The manifest reports the fixture's kind, so a request for another kind can be refused.
      return ManifestInfo{id, kind, "fam", "Name", ""};
    };
    p.resolve_distribution = [this](const std::string&, const std::optional<std::string>& dist,
                                    const std::optional<std::string>&, const std::string&) {
      // An asked distribution wins; otherwise the catalog's is picked. The engine is always "eng".
      return PickedDistribution{"eng", dist.value_or(catalog_distribution)};
    };
    // Always throws file-not-found, so no model is ever found already installed.
    p.installed_model = [](const Selection&) -> Installed {
      throw FakeError("gone", ErrorKind::kFileNotFound);
    };
    p.install = [this](const Selection&, bool, const InstallSink&) -> std::string {
      calls.push_back("install");
      // A configured error is rethrown as is. Otherwise the entry path lies under dir/m/d, which
      // the tests expect as `install_dir`.
      if (install_error) std::rethrow_exception(install_error);
      return (dir / "m" / "d" / "payload" / "model.bin").string();
    };
    p.remove = [](const Selection&, bool) { return false; };
    // `FakeError` reports its own kind, `FileMissing` is file-not-found, `std::invalid_argument`
    // is a value error, and anything else is other.
    p.classify = [](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const FakeError& fake) {
        return fake.kind;
      } catch (const FileMissing&) {
        return ErrorKind::kFileNotFound;
      } catch (const std::invalid_argument&) {
        return ErrorKind::kValue;
      } catch (...) {
        return ErrorKind::kOther;
      }
    };
    p.describe = [](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        return std::string(error.what());
      }
    };
    // The catalog has one model "m" with one distribution. Its id, and whether it is downloadable,
    // follow the fixture fields.
    p.catalog = [this] {
      Value dist = {{"id", catalog_distribution},
                    {"engine", "eng"},
                    {"downloadable", downloadable},
                    {"artifact", {{"size", 10}}},
                    {"runtime", {{"entry_relpath", "payload/model.bin"}}}};
      return Value{{"models", {{{"model_id", "m"}, {"distributions", {dist}}}}}};
    };
    // The state file sits in the temp folder, so tests can check that it was never written.
    p.state_file = [this] { return dir / "model_state.json"; };
    return p;
  }

  Request request(const std::string& model_id, std::optional<std::string> distribution = {}) {
    Request r;
    r.model_id = model_id;
    r.distribution = std::move(distribution);
    // The models root is a callback, so a refusal that happens first never needs a path.
    r.models_root = [this] { return (dir / "models").string(); };
    return r;
  }

  Value entry() {
    // Reads the state entry of m and the fixture's distribution as the install flow left it.
    return get_entry(port(), (dir / "models").string(), "m", catalog_distribution, 0);
  }
};

TEST(ModelServiceIds, RefusedBeforeTheLibraryOrTheStateFile) {
  struct Case {
    const char* name;
    std::string model_id;
    std::optional<std::string> distribution;
    std::string catalog_distribution;
    const char* text;
  };
  // Both an asked distribution and one picked from the catalog are checked. A backslash is refused
  // like "..".
  const std::vector<Case> cases = {
      {"model id with a parent step", "m/../x", std::nullopt, "d", "无效的模型 id: `m/../x`"},
      {"asked distribution", "m", "..", "d", "无效的分发 id: `..`"},
      {"distribution the catalog picks", "m", std::nullopt, "a\\b", "无效的分发 id: `a\\b`"},
  };
  using Op = std::function<void(const Port&, const Request&)>;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"select", [](auto& p, auto& r) { resolve_model_selection(p, r); }},
      {"status", [](auto& p, auto& r) { get_model_install_status(p, r, true); }},
      {"ensure", [](auto& p, auto& r) { ensure_model_installed(p, r, {}, false); }},
      {"prepare", [](auto& p, auto& r) { prepare_model(p, r, {}, false); }},
      {"path", [](auto& p, auto& r) { get_model_path(p, r); }},
      {"remove", [](auto& p, auto& r) { remove_model(p, r); }},
  };
  // Every operation meets every bad id, each with a fresh fixture so no files carry over.
  for (const Case& c : cases) {
    for (const auto& [op_name, op] : ops) {
      SCOPED_TRACE(std::string(c.name) + " / " + op_name);
      Fixture f;
      f.catalog_distribution = c.catalog_distribution;
      try {
        op(f.port(), f.request(c.model_id, c.distribution));
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), std::string(c.text) + "，它必须是一个普通的文件夹名。");
      }
      // No state file and no models folder may exist, and `is_model_downloaded` answers false
      // instead of throwing.
      EXPECT_FALSE(fs::exists(f.dir / "model_state.json"));
      EXPECT_FALSE(fs::exists(f.dir / "models"));
      EXPECT_FALSE(is_model_downloaded(f.port(), f.request(c.model_id, c.distribution)));
    }
  }
}

// The manifest says "asr" but the request asks for "vad".
TEST(ModelServiceSelection, KindMustMatch) {
  Fixture f;
  Request r = f.request("m");
  r.kind = "vad";
  EXPECT_THROW(
      {
        try {
          resolve_model_selection(f.port(), r);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "模型 `m` 不是 `vad` 类型。");
          // Rethrows so that `EXPECT_THROW` also checks the type after the message was checked.
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_FALSE(fs::exists(f.dir / "models"));
}

TEST(ModelServiceInstall, FailuresAreRecordedAndInterruptsPassUnchanged) {
  struct Case {
    const char* name;
    bool downloadable;
    ErrorKind error_kind;  // of the install's error
    bool fails;
    const char* code;      // of the recorded error, null when nothing is recorded
    bool download_failed;  // whether ModelDownloadFailed is thrown
  };
  // An install that is not offered records "not_downloadable" and throws `ModelDownloadFailed`
  // without a cause. A failing install records "network_error" and throws it with the cause. An
  // interrupt escapes as the original `FakeError`, and nothing is recorded.
  const std::vector<Case> cases = {
      {"installed", true, ErrorKind::kOther, false, nullptr, false},
      {"not offered", false, ErrorKind::kOther, false, "not_downloadable", true},
      {"network failure", true, ErrorKind::kOther, true, "network_error", true},
      {"interrupt", true, ErrorKind::kInterrupt, true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.downloadable = c.downloadable;
    if (c.fails)
      f.install_error = std::make_exception_ptr(FakeError("Connection reset", c.error_kind));
    std::vector<std::string> heard;
    const Notify notify = [&](const char* status, const Members& members) {
      // Logs each notification as its status plus the value of the last member.
      heard.push_back(std::string(status) + ":" + members.back().second);
    };
    std::string entry_path;
    bool download_failed = false;
    bool other = false;
    try {
      entry_path = ensure_model_installed(f.port(), f.request("m"), notify, false);
    } catch (const ModelDownloadFailed& e) {
      download_failed = true;
      if (c.fails) {
        EXPECT_STREQ(e.what(), "Connection reset");
      }
      // A cause is present only when the install itself threw.
      EXPECT_EQ(static_cast<bool>(e.cause()), c.fails);
    } catch (const FakeError&) {
      other = true;
    }
    EXPECT_EQ(download_failed, c.download_failed);
    EXPECT_EQ(other, c.error_kind == ErrorKind::kInterrupt);
    const Value entry = f.entry();
    if (c.code) {
      EXPECT_EQ(entry["status"], "error");
      EXPECT_EQ(entry["last_error"]["code"], c.code);
    } else if (!c.fails) {
      EXPECT_EQ(entry["status"], "installed");
      EXPECT_EQ(entry["install_dir"], (f.dir / "m" / "d").string());
      EXPECT_EQ(entry["entry_path"], entry_path);
    } else {
      // An interrupt leaves the entry as the install found it, so the entry still shows the state
      // set before install was called.
      EXPECT_EQ(entry["status"], "queued");  // left as the interrupted install found it
    }
    // Only a failed install that was offered sends the one "error" notification. The not-offered
    // case sends none.
    EXPECT_EQ(heard.size(), c.code && c.downloadable ? 1u : 0u);
    if (c.code && c.downloadable) {
      EXPECT_EQ(heard[0], "error:Connection reset");
    }
  }
}

TEST(ModelServiceInstall, EventsAreRecordedBeforeTheyAreForwarded) {
  Fixture f;
  Port port = f.port();
  std::vector<std::string> seen;
  // A custom install sends three events in order, each reporting 4 of 10.
  port.install = [&](const Selection&, bool, const InstallSink& sink) {
    for (const char* status : {"resolving", "downloading", "finished"}) {
      InstallEvent event;
      event.status = status;
      event.payload.sizes = [] { return std::make_pair(std::int64_t{4}, std::int64_t{10}); };
      // Each forward reads the state entry, so the expected pairs show the entry already holds the
      // event's status before it is forwarded.
      event.forward = [&, status] {
        seen.push_back(std::string(status) + "=" + f.entry()["status"].get<std::string>());
      };
      sink(event);
    }
    return (f.dir / "m" / "d" / "payload" / "model.bin").string();
  };
  ensure_model_installed(port, f.request("m"), {}, false);
  EXPECT_EQ(seen, (std::vector<std::string>{"resolving=resolving", "downloading=downloading",
                                            "finished=finished"}));
}

TEST(ModelServicePath, WhichErrorsMeanNotDownloaded) {
  struct Case {
    const char* name;
    ErrorKind kind;
    bool answers_false;
  };
  // File-not-found and value errors from the manifest make `is_model_downloaded` answer false. Any
  // other error propagates.
  const std::vector<Case> cases = {
      {"file not found", ErrorKind::kFileNotFound, true},
      {"value error", ErrorKind::kValue, true},
      {"other error", ErrorKind::kOther, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Port port = f.port();
    port.manifest = [&](const std::string&) -> ManifestInfo { throw FakeError("x", c.kind); };
    if (c.answers_false) {
      EXPECT_FALSE(is_model_downloaded(port, f.request("m")));
    } else {
      EXPECT_THROW(is_model_downloaded(port, f.request("m")), FakeError);
    }
  }
  Fixture f;  // nothing recorded as installed: the entry path is refused with the ids
  try {
    // The fake never finds an installed model, so asking for the path fails with `FileMissing`.
    get_model_path(f.port(), f.request("m"));
    ADD_FAILURE() << "no error";
  } catch (const FileMissing& e) {
    EXPECT_STREQ(e.what(), "模型 `m` 的分发 `d` 尚未安装。");
  }
}

}  // namespace
}  // namespace velmora::model_service
