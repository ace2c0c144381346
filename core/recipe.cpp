/*
 * Turns a JSON recipe document into a checked Recipe and applies that recipe to rows. from_dict
 * runs one reader per part of the document and hands the fields, read early, to the readers that
 * check names against them; the first problem found throws, so no half-read recipe is returned. A
 * finished Recipe fills further row members by regex (apply_postprocess) and derives a row's item
 * key from its link or its fields (build_item_key). These methods are const and keep their working
 * data in locals or in the row itself.
 */
#include "core/recipe.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/urlkey.hpp"

namespace brimlet::core::recipe {

using itemkey::ItemKeyMode;

namespace {

// Compared exactly, so "Next" is an unknown type.
constexpr std::array<std::string_view, 5> PAGINATION_TYPES = {"none", "next", "url", "scroll",
                                                              "js"};

// The member `key` of an object; nullptr when it is absent or null (null counts as absent).
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An optional object member; a value of another type fails naming `field`.
const Json* object_member(const Json& object, std::string_view key, std::string_view field) {
  const Json* value = member(object, key);
  if (value && !value->is_object()) {
    throw ValueError(fmt::format("{} must be an object, got {}", field, base::type_name(*value)));
  }
  return value;
}

// An optional list member, absent or null giving the empty list.
const Json& list_member(const Json& object, std::string_view key, std::string_view field) {
  // Static, because the function returns a reference and the empty list must outlive the call.
  static const Json EMPTY = Json::array();
  const Json* value = member(object, key);
  if (!value) return EMPTY;
  if (!value->is_array()) {
    throw ValueError(fmt::format("{} must be a list, got {}", field, base::type_name(*value)));
  }
  return *value;
}

// The texts of a list of names with null and empty entries dropped.
std::vector<std::string> name_list(const Json& list, std::string_view field) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& entry = list[i];
    if (entry.is_null()) continue;
    if (!entry.is_string()) {
      // `i` counts the dropped entries too, so the message gives the position in the document's
      // own list.
      throw ValueError(
          fmt::format("{}[{}] must be a text, got {}", field, i, base::type_name(entry)));
    }
    if (!entry.get_ref<const std::string&>().empty()) names.push_back(entry.get<std::string>());
  }
  return names;
}

// A value as an error message shows it: a text as it is, anything else as JSON text.
std::string shown(const Json* value) {
  if (!value) return "";
  if (value->is_string()) return value->get<std::string>();
  return base::dumps(*value);
}

// Numbers where absent, null, zero and the empty text all mean "not given".
std::optional<std::int64_t> optional_count(const Json* value, std::string_view field) {
  if (!value) return std::nullopt;
  // Tested before the conversion, so an empty text counts as not given and never reaches to_int.
  if (value->is_string() && value->get_ref<const std::string&>().empty()) return std::nullopt;
  std::int64_t n = base::to_int(*value, field);
  if (n == 0) return std::nullopt;
  return n;
}

// A list longer than `limit` fails before any of it is read.
void check_bound(const Json& list, std::size_t limit, std::string_view field) {
  // Also used for objects, where size() is the number of members.
  if (list.size() > limit) {
    throw ValueError(fmt::format("{}은(는) 최대 {}개까지 허용됩니다 (받은 개수: {})", field, limit,
                                 list.size()));
  }
}

using NameSet = std::unordered_set<std::string_view>;

// A null row, a row of another type and an empty text all fail the same way as a missing one.
std::string required_row(const Json& document) {
  auto it = document.find("row");
  if (it == document.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw RecipeError("recipe.row (행 셀렉터) is required");
  }
  return it->get<std::string>();
}

// Reads one entry of `fields`. Only the name is required; `where` (such as "fields[2]") puts the
// entry's position into each message.
Field read_field(const Json& entry, std::size_t i) {
  std::string where = fmt::format("fields[{}]", i);
  if (!entry.is_object()) {
    throw ValueError(fmt::format("{} must be an object, got {}", where, base::type_name(entry)));
  }
  auto name = base::optional_text(entry, "name", where + ".name");
  if (!name || name->empty()) throw RecipeError(where + ".name is required");
  Field field;
  field.name = std::move(*name);
  field.selector = base::optional_text(entry, "selector", where + ".selector").value_or("");
  field.attr = base::optional_text(entry, "attr", where + ".attr");
  // "text" is the default for an absent type only. A type that is present, null included, is left
  // to optional_text, so the two cases can differ.
  field.type = entry.contains("type") ? base::optional_text(entry, "type", where + ".type")
                                      : std::optional<std::string>("text");
  return field;
}

std::vector<Field> read_fields(const Json& document) {
  const Json& list = list_member(document, "fields", "recipe.fields");
  // The bound is checked before the reserve, so an oversized list costs no memory here.
  check_bound(list, FIELDS_MAX, "recipe.fields");
  std::vector<Field> fields;
  fields.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    fields.push_back(read_field(list[i], i));
  // An absent, null or empty list all end here, as list_member gives an empty list for each.
  if (fields.empty()) throw RecipeError("recipe.fields must have at least one field");
  return fields;
}

// The set holds views into the names, not copies. `fields` must outlive it and stay unchanged
// while it is in use.
NameSet field_names(const std::vector<Field>& fields) {
  NameSet names;
  names.reserve(fields.size());
  for (const Field& field : fields)
    names.insert(field.name);
  return names;
}

// Checks `into` first, then `src`, then that both the regex and `into` hold something, so a rule
// with several mistakes reports the first in that order. The pattern itself is only stored here,
// not tried.
PostRule read_rule(const Json& entry, std::size_t i, const NameSet& fields) {
  std::string where = fmt::format("postprocess[{}]", i);
  if (!entry.is_object()) {
    throw ValueError(fmt::format("{} must be an object, got {}", where, base::type_name(entry)));
  }
  PostRule rule;
  const Json& into = list_member(entry, "into", where + ".into");
  check_bound(into, INTO_MAX, where + ".into");
  rule.into = name_list(into, where + ".into");
  const Json* src = member(entry, "src");
  if (!src || !src->is_string() || !fields.contains(src->get_ref<const std::string&>())) {
    throw RecipeError(fmt::format("{}.src '{}' is not a known field", where, shown(src)));
  }
  rule.src = src->get<std::string>();
  rule.regex = base::optional_text(entry, "regex", where + ".regex").value_or("");
  // name_list has dropped null and empty names by now, so an `into` of [null, ""] also counts as
  // empty.
  if (rule.regex.empty() || rule.into.empty()) {
    throw RecipeError(where + " needs regex and non-empty into");
  }
  return rule;
}

std::vector<PostRule> read_rules(const Json& document, const std::vector<Field>& fields) {
  const Json& list = list_member(document, "postprocess", "recipe.postprocess");
  check_bound(list, POSTPROCESS_MAX, "recipe.postprocess");
  // Built from the fields alone, so a rule's src cannot name what another rule adds: with the
  // field "a" and a first rule writing into "b", a second rule with src "b" is refused.
  const NameSet names = field_names(fields);
  std::vector<PostRule> rules;
  rules.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    rules.push_back(read_rule(list[i], i, names));
  return rules;
}

using RoleMap = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Each role may point to a field or to a name that some rule writes into, which is why the rules
// must be read before the map.
RoleMap read_map(const Json& document, const std::vector<Field>& fields,
                 const std::vector<PostRule>& rules) {
  RoleMap map;
  const Json* object = object_member(document, "map", "recipe.map");
  if (!object) return map;
  check_bound(*object, MAP_MAX, "recipe.map");
  NameSet names = field_names(fields);
  // These are views into the rules' own strings, so `rules` must stay unchanged while `names` is
  // in use.
  for (const PostRule& rule : rules)
    names.insert(rule.into.begin(), rule.into.end());
  auto known = [&](const std::string& name) { return !name.empty() && names.contains(name); };
  for (const auto& [role, target] : object->items()) {
    if (target.is_null()) {
      // A null target is kept as an entry without a field; map_field answers for it as for an
      // unknown role.
      map.emplace_back(role, std::nullopt);
      continue;
    }
    if (!target.is_string() || !known(target.get_ref<const std::string&>())) {
      throw RecipeError(fmt::format("map.{} points to unknown field '{}'", role, shown(&target)));
    }
    map.emplace_back(role, target.get<std::string>());
  }
  return map;
}

Pagination read_pagination(const Json& document) {
  Pagination pagination;
  const Json* object = object_member(document, "pagination", "recipe.pagination");
  if (!object) return pagination;
  // Absent, null, zero and the empty text all give one page.
  pagination.max_pages =
      optional_count(member(*object, "max_pages"), "pagination.max_pages").value_or(1);
  // Without a type the default of Pagination stays; a type outside PAGINATION_TYPES fails instead
  // of falling back to it.
  if (const Json* type = member(*object, "type")) {
    bool valid = type->is_string() &&
                 std::find(PAGINATION_TYPES.begin(), PAGINATION_TYPES.end(),
                           type->get_ref<const std::string&>()) != PAGINATION_TYPES.end();
    if (!valid) throw RecipeError(fmt::format("unknown pagination.type '{}'", shown(type)));
    pagination.type = type->get<std::string>();
  }
  pagination.selector = base::optional_text(*object, "selector", "pagination.selector");
  pagination.url_pattern = base::optional_text(*object, "url_pattern", "pagination.url_pattern");
  pagination.js_call = base::optional_text(*object, "js_call", "pagination.js_call");
  return pagination;
}

// The range is checked before the cast, since the cast itself would take a number that names no
// mode. No value means FIELDS.
ItemKeyMode read_mode(const Json* value) {
  if (!value) return ItemKeyMode::FIELDS;
  std::int64_t mode = base::to_int(*value, "key_rule.mode");
  if (mode < 0 || mode > 2) {
    throw ValueError(fmt::format("key_rule.mode must be 0, 1 or 2, got {}", mode));
  }
  return static_cast<ItemKeyMode>(mode);
}

// Reads two spellings of the same settings: the lists `params` and `fields` win over `param` and
// `key_fields`. The choice looks at the list as written, before null and empty names are dropped,
// so params [""] still keeps `param` from being used and leaves no parameter at all.
KeyRule read_key_rule(const Json& document) {
  KeyRule rule;
  const Json* object = object_member(document, "key_rule", "recipe.key_rule");
  if (!object) return rule;
  const Json& params = list_member(*object, "params", "key_rule.params");
  if (!params.empty()) {
    rule.params = name_list(params, "key_rule.params");
  } else if (auto param = base::optional_text(*object, "param", "key_rule.param")) {
    if (!param->empty()) rule.params.push_back(std::move(*param));
  }
  rule.mode = read_mode(member(*object, "mode"));
  const Json& fields = list_member(*object, "fields", "key_rule.fields");
  rule.fields = fields.empty()
                    ? name_list(list_member(*object, "key_fields", "key_rule.key_fields"),
                                "key_rule.key_fields")
                    : name_list(fields, "key_rule.fields");
  rule.regex = base::optional_text(*object, "regex", "key_rule.regex");
  return rule;
}

std::optional<Politeness> read_politeness(const Json& document) {
  const Json* object = object_member(document, "politeness", "recipe.politeness");
  // An empty object says nothing about politeness and counts as absent.
  if (!object || object->empty()) return std::nullopt;
  Politeness politeness;
  if (const Json* v = member(*object, "delay_min")) {
    politeness.delay_min = base::to_float(*v, "politeness.delay_min");
  }
  if (const Json* v = member(*object, "delay_max")) {
    politeness.delay_max = base::to_float(*v, "politeness.delay_max");
  }
  // Zero stays "not given" here, whereas read_pagination turns it into 1.
  politeness.max_pages = optional_count(member(*object, "max_pages"), "politeness.max_pages");
  return politeness;
}

// A row's member `name`; nullptr when it is absent or null (or the row is no object).
const Json* row_value(const RawRow& row, const std::string& name) {
  // The pointer returned refers into `row`, so it holds only until the row is changed.
  if (!row.is_object()) return nullptr;
  auto it = row.find(name);
  if (it == row.end() || it->is_null()) return nullptr;
  return &*it;
}

// A row value as text: a text as it is, any other JSON value as its JSON text (kept in
// `scratch`), so that a malformed row still gives a key and a subject.
std::string_view value_text(const Json& value, std::string& scratch) {
  // The view points into `value` or into `scratch`. Reusing the same scratch for another value
  // ends the earlier view.
  if (value.is_string()) return value.get_ref<const std::string&>();
  scratch = base::dumps(value);
  return scratch;
}

}  // namespace

// The first entry with this role decides, even when its target is null.
std::optional<std::string> Recipe::map_field(std::string_view role) const {
  for (const auto& [name, target] : map) {
    if (name == role) {
      if (!target || target->empty()) return std::nullopt;
      return target;
    }
  }
  return std::nullopt;
}

// Runs the rules in order on the same row, so a rule whose `into` names a field changes what later
// rules read from that field. into[k] takes group k + 1: a pattern with two groups that matches
// "10-25" as "10" and "25", with three names in `into`, writes "10", "25" and null.
void Recipe::apply_postprocess_in_place(RawRow& row, base::RegexBudget* budget) const {
  // Without rules the row is left exactly as it is, even when it is no object.
  if (postprocess.empty()) return;
  if (!row.is_object()) row = Json::object();  // a malformed row carries no values
  std::string scratch;
  for (const PostRule& rule : postprocess) {
    // An absent or null value is searched as the empty text, so a pattern that can match nothing
    // still matches.
    const Json* subject = row_value(row, rule.src);
    std::optional<base::RegexMatch> match =
        base::regex_search(rule.regex, subject ? value_text(*subject, scratch) : "", budget);
    for (std::size_t k = 0; k < rule.into.size(); ++k) {
      // Each name in `into` is written on every run. No match, too few groups or a group that took
      // no part gives null, which also replaces a value the row had before.
      Json value = nullptr;
      if (match && k + 1 < match->groups.size() && match->groups[k + 1]) {
        value = base::trim(*match->groups[k + 1]);
      }
      row[rule.into[k]] = std::move(value);
    }
  }
}

RawRow Recipe::apply_postprocess(const RawRow& row, base::RegexBudget* budget) const {
  RawRow copy = row;
  apply_postprocess_in_place(copy, budget);
  return copy;
}

// Tries the link rule of the chosen mode first and falls back to the field values when the link is
// missing or does not give the whole key. Key fields that a postprocess rule fills hold their
// values only after apply_postprocess has run on the row.
std::string Recipe::build_item_key(const RawRow& row, const std::optional<std::string>& source_url,
                                   base::RegexBudget* budget) const {
  const bool has_link = source_url && !source_url->empty();
  if (key_rule.mode == ItemKeyMode::URL_PARAM && !key_rule.params.empty() && has_link) {
    std::vector<std::optional<std::string>> values;
    values.reserve(key_rule.params.size());
    for (const std::string& param : key_rule.params) {
      values.push_back(urlkey::query_value(*source_url, param));
      // One missing parameter spoils the link key, so the rest need not be looked up.
      if (!values.back()) break;
    }
    // Both tests are needed. With three parameters and the second missing, the loop stops at two
    // values and the size differs; with the last one missing, the size fits but the last value is
    // empty.
    if (values.size() == key_rule.params.size() && values.back()) return itemkey::compute(values);
  }
  if (key_rule.mode == ItemKeyMode::URL_REGEX && key_rule.regex && !key_rule.regex->empty() &&
      has_link) {
    if (auto value = urlkey::extract(*source_url, ItemKeyMode::URL_REGEX, std::nullopt,
                                     *key_rule.regex, budget)) {
      // The view refers to `value`, which lives until the end of this if statement and so outlasts
      // the call.
      std::string_view view = *value;
      return itemkey::compute(std::span<const std::string_view>(&view, 1));
    }
  }
  // The field rule, also the fallback of the link rules.
  const std::size_t count = key_rule.fields.empty() ? fields.size() : key_rule.fields.size();
  // One slot per field, each starting as an empty view. A field without a value keeps its place,
  // so the values after it do not move up.
  std::vector<std::string_view> values(count);
  std::vector<std::string> scratch;  // JSON texts of values that are not texts
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = key_rule.fields.empty() ? fields[i].name : key_rule.fields[i];
    const Json* value = row_value(row, name);
    if (!value) continue;
    if (value->is_string()) {
      values[i] = value->get_ref<const std::string&>();
      continue;
    }
    // Growing the vector would move its strings, and a short string keeps its characters inside
    // itself, so earlier views would be left dangling. Each field adds at most one text, so room
    // for `count` is enough.
    if (scratch.empty()) scratch.reserve(count);  // the views below must not move
    values[i] = value_text(*value, scratch.emplace_back());
  }
  return itemkey::compute(std::span<const std::string_view>(values));
}

// The order of the readers matters: the rules are checked against the fields, and the map against
// the fields and the rules. An absent or null version keeps the default of Recipe.
Recipe from_dict(const Json& document) {
  if (!document.is_object()) throw RecipeError("recipe must be an object");
  Recipe recipe;
  recipe.row = required_row(document);
  recipe.fields = read_fields(document);
  recipe.postprocess = read_rules(document, recipe.fields);
  recipe.map = read_map(document, recipe.fields, recipe.postprocess);
  recipe.pagination = read_pagination(document);
  recipe.key_rule = read_key_rule(document);
  recipe.politeness = read_politeness(document);
  if (const Json* version = member(document, "version")) {
    recipe.version = base::to_int(*version, "recipe.version");
  }
  return recipe;
}

}  // namespace brimlet::core::recipe
