/*
 * Supplies the out-of-line parts of decoding: the error text for a member of the wrong kind, the
 * nesting guard, and the clean-up of values of any kind. KindOf names a value's kind for messages.
 * mergeRepeatedKeys collapses repeated keys of one object in place. NormalizeNumbers walks a whole
 * value with its own stack, merging the keys of each object before visiting its children and
 * turning every integer into a double. Both Mismatch and Enter report through DecodeState::Fail,
 * so only the earliest of their messages survives a decode.
 */
#include "common/json/decode.h"

#include <fmt/format.h>

#include <unordered_map>

namespace ferncastle::json {
namespace {

constexpr int kMaxDepth = 10000;

// Any type not listed, such as binary or discarded, is reported as null.
std::string_view KindOf(const Any& value) {
  switch (value.type()) {
    case Any::value_t::boolean:
      return "bool";
    case Any::value_t::number_integer:
    case Any::value_t::number_unsigned:
    case Any::value_t::number_float:
      return "number";
    case Any::value_t::string:
      return "string";
    case Any::value_t::array:
      return "array";
    case Any::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// A key given more than once keeps its first place and its last value, as
// a value of any kind holds each key once.
void mergeRepeatedKeys(Any::object_t& members) {
  if (members.size() < 2) {
    return;
  }
  // The views point into the keys of members, which neither pass moves, so they stay valid until
  // the merged object replaces members.
  std::unordered_map<std::string_view, size_t> seen;
  seen.reserve(members.size());
  bool repeated = false;
  for (const auto& member : members) {
    // First pass only detects a repeat; the index stored here is a placeholder, and the common
    // case of unique keys returns without copying anything.
    if (!seen.try_emplace(member.first, 0).second) {
      repeated = true;
      break;
    }
  }
  if (!repeated) {
    return;
  }
  seen.clear();
  Any::object_t merged;
  // Appending to the underlying container directly keeps every member in the order given and does
  // no lookup of its own. Example: b=1, a=2, b=3 gives b at index 0 and a at 1; the second b
  // overwrites index 0, leaving {"b":3,"a":2}.
  auto& kept = static_cast<Any::object_t::Container&>(merged);
  kept.reserve(members.size());
  for (auto& member : members) {
    auto [at, fresh] = seen.try_emplace(member.first, kept.size());
    if (fresh) {
      kept.emplace_back(member.first, std::move(member.second));
    } else {
      kept[at->second].second = std::move(member.second);
    }
  }
  members = std::move(merged);
}

}  // namespace

void DecodeState::Mismatch(const Any& value, std::string_view target, std::string_view field) {
  // A number that does not fit an integer field is quoted as written. Example: 1.5 for Timeout
  // reads "cannot unmarshal number 1.5 into field Timeout of type integer".
  if (value.is_number() && target == "integer") {
    Fail(errors::New(fmt::format("json: cannot unmarshal number {} into field {} of type integer",
                                 value.dump(), field)));
    return;
  }
  Fail(errors::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindOf(value),
                               field.empty() ? "(value)" : field, target)));
}

bool DecodeState::Enter(std::string_view field) {
  // On failure the count is put back, so the caller must return without calling Leave.
  if (++depth_ > kMaxDepth) {
    --depth_;
    Fail(errors::New(fmt::format("json: exceeded max depth in field {}", field)));
    return false;
  }
  return true;
}

void NormalizeNumbers(Any& value) {
  // Iterative: the depth of a value read from a file is not bounded here.
  std::vector<Any*> pending{&value};
  while (!pending.empty()) {
    Any* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      // Merging comes before the children are pushed, so the pointers pushed below point into the
      // merged object and not into the members it replaced.
      mergeRepeatedKeys(v->get_ref<Any::object_t&>());
    }
    // is_number_integer holds for signed and unsigned integers alike; the value becomes a float,
    // so it is not pushed as structured.
    if (v->is_number_integer()) {
      *v = v->is_number_unsigned() ? static_cast<double>(v->get<uint64_t>())
                                   : static_cast<double>(v->get<int64_t>());
    } else if (v->is_structured()) {
      for (auto& child : *v) {
        pending.push_back(&child);
      }
    }
  }
}

}  // namespace ferncastle::json
