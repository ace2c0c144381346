// API recipe documents: JSON text read, told apart and validated; a refusal is a
// ValueError (ApiRecipeError included), never anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/apirecipe.hpp"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const Json document = base::parse_json_exact(text);
    (void)core::apirecipe::is_api(document);
    const core::apirecipe::ApiRecipe recipe = core::apirecipe::from_dict(document);
    for (const char* role : {"title", "url", "published_at", "key"})
      (void)recipe.map_field(role);
  } catch (const ValueError&) {
  }
  return 0;
}
