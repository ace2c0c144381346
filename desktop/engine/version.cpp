/*
 * Joins the fixed product name and VERSION into one string.
 */
#include "desktop/engine/version.hpp"

namespace brimlet::desktop::engine::version {

std::string product_token() {
  return "BrimletDesktop/" + std::string(VERSION);
}

}  // namespace brimlet::desktop::engine::version
