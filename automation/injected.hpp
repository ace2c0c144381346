#pragma once
// Script texts that the automation layer runs inside pages.

#include <string>
#include <string_view>

namespace brimlet::automation::detail {

// Name of the isolated world where element lookups and checks run, out of reach of the
// page's own scripts.
inline constexpr std::string_view UTILITY_WORLD = "__brimlet_utility__";

// An expression whose value is the helper object (selectors with :has-text, text lookup,
// visibility and actionability checks, form helpers). Evaluated once per document in the
// utility world.
std::string_view helper_source();

// Prefix of the DevTools bindings behind exposed functions.
inline constexpr std::string_view BINDING_PREFIX = "__brimlet_binding__";

// The init script that defines `name` as a promise-returning function over its binding.
std::string binding_wrapper(const std::string& name);
// The expression that settles call `seq` of an exposed function in the page.
std::string binding_answer(long long seq, const std::string& result_json, const std::string* error);

}  // namespace brimlet::automation::detail
