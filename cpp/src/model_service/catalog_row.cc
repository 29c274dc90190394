// Catalog rows: the model page's row of a catalog item and its percent rules.
#include "velmora/model_service/catalog_row.h"

#include <algorithm>
#include <cstdlib>

namespace velmora::model_service {
namespace {

// Unlike the tolerant lookups, this throws MissingKeyError with the key in single quotes, e.g.
// 'engine'.
const Value& required(const Value& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) throw MissingKeyError(std::string("'") + key + "'");
  return *it;
}

// A copy of the map under `key`, an empty map when absent or not a map.
Value map_or_empty(const Value& map, const char* key) {
  Value value = member_of(map, key);
  return value.is_object() ? value : Value::object();
}

// fallback is used only when key is absent; a member present as null stays null.
Value value_or(const Value& map, const char* key, const Value& fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

bool truthy(const Value& value) { return !json::is_falsy(value); }

// A display text of the item: "" for absent, none or empty, else translated.
std::string catalog_text(const CatalogRowHooks& hooks, const Value& item, const char* key) {
  const Value value = member_of(item, key);
  if (!truthy(value)) return std::string();
  return hooks.catalog_text(python_str(value));
}

// A recorded percent as a number: numbers and flags as they are, a text holding a number
// (blanks around it allowed) that number, anything else 0.
double percent_value(const Value& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    // strtod already skips leading blanks and the loop skips trailing ones. So " 12.5\n" gives
    // 12.5, while "12.5%" and "" give 0.
    const double number = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return 0.0;
    while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
    return *end == '\0' ? number : 0.0;
  }
  return 0.0;
}

std::string text_or_empty(const Value& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

// Installed with a known size gives 100. An unknown size (target 0 or below) gives 100 when
// installed and 0 otherwise. Else the result is current over target, e.g. 50 of 200 bytes gives
// 25.0, with no clamp above 100.
double calculate_percent(const Value& download, bool installed) {
  const std::int64_t target = size_or_throw(member_of(download, "target_size"));
  const std::int64_t current = size_or_throw(member_of(download, "current_size"));
  if (installed && target > 0) return 100.0;
  if (target <= 0) return installed ? 100.0 : 0.0;
  return static_cast<double>(current) / static_cast<double>(target) * 100.0;
}

// Only the two downloading statuses compute a share, and a zero total gives 0 there. "finished"
// gives 100, and every other status gives 0.
double progress_percent(const std::string& status, double current, double total) {
  if (status == "downloading" || status == "downloading_detail") {
    return total != 0 ? current / total * 100.0 : 0.0;
  }
  return status == "finished" ? 100.0 : 0.0;
}

// An absent or null filename gives ""; any other value is rendered through python_str.
std::string extract_filename(const Value& detail) {
  const Value name = member_of(detail, "filename");
  return name.is_null() ? std::string() : python_str(name);
}

// Builds the model page row from a catalog item. A non-empty status_override is used whole as the
// status. Otherwise the status is built from the item's installed, status, download and path
// members, with a computed percent. Items of kind asr must carry a language_support map, and
// several fields are written under both camel and snake names.
Value catalog_row(const Value& item, const Value& status_override, const CatalogRowHooks& hooks) {
  const Value& model_id = required(item, "model_id");
  const Value& distribution = required(item, "distribution");
  const Value& engine = required(item, "engine");
  const Value& kind = required(item, "kind");
  const Value& family = required(item, "family");
  if (kind == "asr" && !member_of(item, "language_support").is_object()) {
    throw std::invalid_argument(
        missing_language_support_message(python_str(model_id), python_str(distribution)));
  }
  const bool overridden = status_override.is_object() && !status_override.empty();
  Value status = overridden ? status_override : Value::object();
  Value download = Value::object();
  // With an override, only the override's download is used; the item's own download is ignored.
  if (overridden) {
    download = map_or_empty(status_override, "download");
  } else {
    const bool installed = truthy(member_of(item, "installed"));
    download = map_or_empty(item, "download");
    status["installed"] = installed;
    status["status"] = value_or(item, "status", "not_installed");
    status["percent"] = calculate_percent(download, installed);
    status["download"] = download;
    status["last_error"] = member_of(item, "last_error");
    // detail mirrors download so that the later detail lookup finds the same map.
    status["detail"] = download;
    status["install_dir"] = member_of(item, "install_dir");
    status["entry_path"] = member_of(item, "entry_path");
  }
  const Value detail = map_or_empty(status, "detail");
  // An override that reports progress only through detail still yields a download map for percent
  // and filename.
  if (download.empty() && !detail.empty()) download = detail;
  const bool installed = truthy(member_of(status, "installed"));
  // A recorded percent, in any form percent_value accepts, takes precedence over one computed from
  // sizes.
  const double percent = status.contains("percent") ? percent_value(status["percent"])
                                                    : calculate_percent(download, installed);
  const std::string display_name = catalog_text(hooks, item, "display_name");
  const Value language_support = member_of(item, "language_support");
  const Value last_error = member_of(status, "last_error");
  const Value artifact_size = member_of(item, "artifact_size");

  Value row = Value::object();
  row["modelId"] = model_id;
  row["model_id"] = model_id;
  row["distribution"] = distribution;
  row["engine"] = engine;
  row["displayName"] = display_name;
  row["display_name"] = display_name;
  row["description"] = catalog_text(hooks, item, "description");
  row["downloadable"] = truthy(member_of(item, "downloadable"));
  row["installed"] = installed;
  row["status"] = status.contains("status") ? python_str(status["status"]) : "not_installed";
  row["download"] = download;
  row["lastError"] = last_error;
  row["last_error"] = last_error;
  row["languageSupport"] = language_support;
  row["language_support"] = language_support;
  row["kind"] = kind;
  row["family"] = family;
  row["artifactSize"] = hooks.format_artifact_size(artifact_size);
  row["artifact_size"] = artifact_size;
  row["percent"] = percent;
  row["filename"] = extract_filename(download);
  row["detail"] = detail;
  // The status value wins whenever the key exists, even as null; the item's value fills in
  // otherwise.
  row["install_dir"] = value_or(status, "install_dir", member_of(item, "install_dir"));
  row["entry_path"] = value_or(status, "entry_path", member_of(item, "entry_path"));
  row["modelKey"] =
      hooks.model_key(python_str(model_id), python_str(distribution), python_str(engine));
  return row;
}

// Every item is built without an override, then rows are ordered by displayName and then
// distribution, byte by byte. The stable sort keeps input order among full ties, and a non-text
// value sorts as "".
std::vector<Value> catalog_rows(const std::vector<Value>& items, const CatalogRowHooks& hooks) {
  std::vector<Value> rows;
  rows.reserve(items.size());
  for (const Value& item : items) rows.push_back(catalog_row(item, Value::object(), hooks));
  // UTF-8 byte order is code point order.
  std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
    const std::string an = text_or_empty(a["displayName"]);
    const std::string bn = text_or_empty(b["displayName"]);
    if (an != bn) return an < bn;
    return text_or_empty(a["distribution"]) < text_or_empty(b["distribution"]);
  });
  return rows;
}

// Returns a reference into items, valid while items is unchanged, to the first item whose three
// members are texts equal to the arguments. No match throws invalid_argument.
const Value& find_catalog_item(const std::vector<Value>& items, const std::string& model_id,
                               const std::string& distribution, const std::string& engine) {
  for (const Value& item : items) {
    auto equals = [&](const char* key, const std::string& want) {
      const Value value = member_of(item, key);
      return value.is_string() && value.get_ref<const std::string&>() == want;
    };
    if (equals("model_id", model_id) && equals("distribution", distribution) &&
        equals("engine", engine)) {
      return item;
    }
  }
  throw std::invalid_argument(model_not_found_message(model_id, distribution, engine));
}

std::string missing_language_support_message(const std::string& model_id,
                                             const std::string& distribution) {
  return "ASR 模型 `" + model_id + "/" + distribution + "` 缺少 language_support。";
}

std::string model_not_found_message(const std::string& model_id, const std::string& distribution,
                                    const std::string& engine) {
  return "未找到模型: " + model_id + "/" + distribution + "/" + engine;
}

}  // namespace velmora::model_service
