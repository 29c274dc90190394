/*
 * Binds a call the way Python does. bind_call takes the function's name, its parameters, the
 * number of positional arguments and the keyword names in call order. It returns one ArgSource per
 * parameter: a positional index, a keyword index, or the default. Refused calls throw KindError
 * with Python's TypeError texts. Each CallParam reads {name, keyword-only, has a default}, as the
 * comment on kParams shows.
 */
#include "velmora/common/call_arguments.h"

#include <gtest/gtest.h>

#include "velmora/common/error.h"

namespace velmora {
namespace {

// f(a, b=..., *, c, d=...)
const std::vector<CallParam> kParams = {{"a"}, {"b", false, true}, {"c", true}, {"d", true, true}};

// Writes each parameter's source as p or k plus the argument index, or d for a default, each
// followed by a space.
std::string sources_text(const std::vector<ArgSource>& sources) {
  std::string out;
  for (const ArgSource& s : sources) {
    out += s.kind == ArgSource::kPositional ? "p" : s.kind == ArgSource::kKeyword ? "k" : "d";
    if (s.kind != ArgSource::kDefault) out += std::to_string(s.index);
    out += " ";
  }
  return out;
}

TEST(BindCall, FillsEachParameterFromItsSource) {
  struct Case {
    std::size_t positional;
    std::vector<std::string> keywords;
    std::string sources;
  };
  // In the second case, keywords arrive as d then c, so c gets k1 and d gets k0. In the last case,
  // a comes from k1, b from k0, c from k2 and d from its default.
  const Case cases[] = {
      {1, {"c"}, "p0 d k0 d "},
      {2, {"d", "c"}, "p0 p1 k1 k0 "},
      {0, {"c", "a"}, "k1 d k0 d "},
      {0, {"b", "a", "c"}, "k1 k0 k2 d "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sources_text(bind_call("f", kParams, c.positional, c.keywords)), c.sources);
  }
}

TEST(BindCall, RefusesWithPythonsTexts) {
  struct Case {
    std::vector<CallParam> params;
    std::size_t positional;
    std::vector<std::string> keywords;
    std::string error;
  };
  // Two positional parameters, one with a default, give "from 1 to 2". Missing names are joined as
  // Python does: "'x' and 'y'" for two, and a comma before "and" for three.
  const Case cases[] = {
      {kParams, 3, {}, "f() takes from 1 to 2 positional arguments but 3 were given"},
      {{{"a"}}, 2, {}, "f() takes 1 positional argument but 2 were given"},
      {{{"c", true}}, 1, {"c"}, "f() takes 0 positional arguments but 1 was given"},
      {kParams, 1, {"c", "e"}, "f() got an unexpected keyword argument 'e'"},
      {kParams, 1, {"a", "c"}, "f() got multiple values for argument 'a'"},
      {kParams, 0, {"c"}, "f() missing 1 required positional argument: 'a'"},
      {kParams, 1, {}, "f() missing 1 required keyword-only argument: 'c'"},
      {{{"x"}, {"y"}, {"z"}},
       0,
       {},
       "f() missing 3 required positional arguments: 'x', 'y', and 'z'"},
      {{{"x", true}, {"y", true}},
       0,
       {},
       "f() missing 2 required keyword-only arguments: 'x' and 'y'"},
  };
  for (const Case& c : cases) {
    try {
      bind_call("f", c.params, c.positional, c.keywords);
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const KindError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace velmora
