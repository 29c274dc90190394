// Catalog rows: what the model page shows of one catalog item and its install status, in the
// row's key order, and the percent rules of the page.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/model_service/state.h"

namespace velmora::model_service {

// A required key missing from a catalog item; the text is the key quoted ('model_id'), as
// Python's KeyError prints it.
class MissingKeyError : public KeyError {
 public:
  using KeyError::KeyError;
};

// What a row takes from outside the core. Each may throw; the error reaches the caller.
struct CatalogRowHooks {
  std::function<std::string(const std::string&)> catalog_text;  // a display text, translated
  std::function<std::string(const Value&)> format_artifact_size;
  std::function<std::string(const std::string& model_id, const std::string& distribution,
                            const std::string& engine)>
      model_key;
};

// The percent of a download map: 100 for an install with a known or unknown size, 0 without a
// target size, else current_size / target_size * 100 (sizes by the size rule; an invalid size
// throws as Python's int() does).
double calculate_percent(const Value& download, bool installed);

// The percent of one install progress event: current/total for "downloading" and
// "downloading_detail" (0 without a total), 100 for "finished", 0 for any other event.
double progress_percent(const std::string& status, double current, double total);

// The detail map's filename as a text; "" when `detail` is no map or holds none.
std::string extract_filename(const Value& detail);

// The row of a catalog item. `status_override` (the install status, or null / an empty map for
// none) replaces what the item says of its install. Throws MissingKeyError for a missing
// model_id, distribution, engine, kind or family, and std::invalid_argument for an ASR item
// whose language_support is no map.
Value catalog_row(const Value& item, const Value& status_override, const CatalogRowHooks& hooks);

// The rows of the items, by display name, then distribution (code point order; stable).
std::vector<Value> catalog_rows(const std::vector<Value>& items, const CatalogRowHooks& hooks);

// The item whose model_id, distribution and engine are exactly these texts (the first one);
// throws std::invalid_argument naming the three when there is none.
const Value& find_catalog_item(const std::vector<Value>& items, const std::string& model_id,
                               const std::string& distribution, const std::string& engine);

// The texts of an ASR item without language support and of a model the catalog does not list.
std::string missing_language_support_message(const std::string& model_id,
                                             const std::string& distribution);
std::string model_not_found_message(const std::string& model_id, const std::string& distribution,
                                    const std::string& engine);

}  // namespace velmora::model_service
