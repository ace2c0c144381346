// Recipe documents as members send them: JSON text read and validated; a refusal is a
// ValueError (RecipeError included), never anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/recipe.hpp"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const core::recipe::Recipe recipe = core::recipe::from_dict(base::parse_json(text));
    (void)recipe;
  } catch (const ValueError&) {
  }
  return 0;
}
