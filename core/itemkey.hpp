#pragma once
// The item key: the one text that identifies an item within its channel. It must come
// out identical for the same row wherever and whenever it is computed.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brimlet::core::itemkey {

// Stored in recipes as integers; the numbers never change meaning.
enum class ItemKeyMode : int { FIELDS = 0, URL_PARAM = 1, URL_REGEX = 2 };

inline constexpr char SEPARATOR = '\x1f';
// Longest raw key, in UTF-16 code units; longer joins are replaced by their digest.
inline constexpr std::size_t MAX_RAW_LENGTH = 480;
inline constexpr std::string_view HASH_PREFIX = "sha256:";

// The key of the ordered key values: each trimmed (null as the empty text), joined by
// SEPARATOR, or "sha256:" + hex digest of the join when it exceeds MAX_RAW_LENGTH.
std::string compute(std::span<const std::optional<std::string>> values);
std::string compute(std::initializer_list<std::optional<std::string>> values);
// The same over borrowed texts, a null value given as the empty text.
std::string compute(std::span<const std::string_view> values);

}  // namespace brimlet::core::itemkey
