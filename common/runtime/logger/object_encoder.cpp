/*
 * Turns values held in std::any into compact JSON for log records. encodeAnyInto dispatches on the
 * exact stored type. It recurses into DataMap entries and renders ObjectMarshaler values through a
 * nested ObjectEncoder, whose text it splices in raw. EncodeAny wraps it in a string-or-error
 * result. ObjectEncoder's Add methods write key/value pairs into its json::Encoder; AddReflected
 * falls back to EncodeAny and turns a failure into a "<key>Error" string field. PrintAny gives a
 * plain form for the default record layout, falling back to JSON and then to the type name.
 */
#include "common/runtime/logger/object_encoder.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <memory>
#include <typeinfo>

#include "common/json/encode.h"
#include "common/json/fields.h"
#include "common/runtime/logger/entity.h"

namespace ferncastle::logger {
namespace {

// Declared ahead because the DataMap branch calls it recursively.
bool encodeAnyInto(json::Encoder& enc, const std::any& value, bool escapeHTML);

template <typename T>
const T* as(const std::any& value) {
  // any_cast through a pointer yields null unless the stored type is exactly T, so a stored short
  // matches no branch, and each integer width needs its own branch.
  return std::any_cast<T>(&value);
}

bool encodeAnyInto(json::Encoder& enc, const std::any& value, bool escapeHTML) {
  if (!value.has_value()) {
    enc.Null();
  } else if (const auto* b = as<bool>(value)) {
    enc.Bool(*b);
  } else if (const auto* i = as<int>(value)) {
    enc.Int(*i);
  } else if (const auto* l = as<long>(value)) {
    enc.Int(*l);
  } else if (const auto* ll = as<long long>(value)) {
    enc.Int(*ll);
  } else if (const auto* u = as<unsigned>(value)) {
    enc.Uint(*u);
  } else if (const auto* ul = as<unsigned long>(value)) {
    enc.Uint(*ul);
  } else if (const auto* ull = as<unsigned long long>(value)) {
    enc.Uint(*ull);
  } else if (const auto* d = as<double>(value)) {
    enc.Double(*d);
  } else if (const auto* f = as<float>(value)) {
    enc.Double(static_cast<double>(*f));
  } else if (const auto* s = as<std::string>(value)) {
    enc.String(*s);
  } else if (const auto* sv = as<std::string_view>(value)) {
    enc.String(*sv);
  } else if (const auto* cs = as<const char*>(value)) {
    // A null C string becomes JSON null instead of being dereferenced.
    if (*cs == nullptr) {
      enc.Null();
    } else {
      enc.String(*cs);
    }
  } else if (const auto* t = as<timeutil::Time>(value)) {
    enc.Time(*t);
  } else if (const auto* a = as<json::Any>(value)) {
    enc.Any(*a);
  } else if (const auto* m = as<DataMap>(value)) {
    enc.BeginObject();
    // Items go into the same encoder; the first failure returns at once and leaves the object
    // unclosed, and the false result makes EncodeAny drop the text.
    for (const auto& [key, item] : *m) {
      enc.Key(key);
      if (!encodeAnyInto(enc, item, escapeHTML)) {
        return false;
      }
    }
    enc.EndObject();
  } else if (const auto* o = as<std::shared_ptr<const ObjectMarshaler>>(value)) {
    if (*o == nullptr) {
      enc.Null();
    } else {
      // The marshaler writes through the ObjectEncoder interface, so it gets its own encoder with
      // the same escaping; the finished text is then inserted with Raw.
      ObjectEncoder inner(escapeHTML);
      inner.OpenObject();
      (*o)->MarshalLogObject(inner);
      inner.CloseObject();
      enc.Raw(inner.Text());
    }
  } else {
    // The message carries the type name from typeid, whose spelling depends on the implementation.
    enc.Fail(errors::New(fmt::format("json: unsupported type: {}", value.type().name())));
    return false;
  }
  // An error that the encoder recorded, for example from a nested value, also counts as failure.
  return !enc.err();
}

}  // namespace

void ObjectEncoder::OpenObject() { enc_.BeginObject(); }

void ObjectEncoder::CloseObject() { enc_.EndObject(); }

void ObjectEncoder::AddString(std::string_view key, std::string_view value) {
  enc_.Key(key);
  enc_.String(value);
}

void ObjectEncoder::AddInt64(std::string_view key, int64_t value) {
  enc_.Key(key);
  enc_.Int(value);
}

void ObjectEncoder::AddTime(std::string_view key, const timeutil::Time& value) {
  enc_.Key(key);
  enc_.Time(value);
}

void ObjectEncoder::AddReflected(std::string_view key, const std::any& value) {
  // A non-null marshaler goes through AddObject, so its fields are written straight into this
  // encoder; a null one falls through to EncodeAny, which writes null.
  if (const auto* o = std::any_cast<std::shared_ptr<const ObjectMarshaler>>(&value);
      o != nullptr && *o != nullptr) {
    AddObject(key, **o);
    return;
  }
  auto [text, err] = EncodeAny(value, escapeHTML_);
  // For key "payload", a failure writes "payloadError" with the reason in place of the value.
  if (err) {
    AddString(std::string(key) + "Error", errors::Text(err));
    return;
  }
  enc_.Key(key);
  enc_.Raw(text);
}

errors::Result<std::string> EncodeAny(const std::any& value, bool escapeHTML) {
  json::Encoder enc(json::EncodeOptions{.indent = false, .escapeHTML = escapeHTML});
  if (!encodeAnyInto(enc, value, escapeHTML)) {
    // A generic error covers a false return for which the encoder recorded no error.
    return {"", enc.err() ? enc.err() : errors::New("json: unsupported value")};
  }
  return {enc.Finish(), nullptr};
}

std::string PrintAny(const std::any& value) {
  if (!value.has_value()) {
    return "<nil>";
  }
  // NaN and the infinities are printed here as NaN, +Inf and -Inf, since the JSON fallback below
  // fails on them.
  if (const auto* d = std::any_cast<double>(&value)) {
    if (std::isnan(*d)) {
      return "NaN";
    }
    if (std::isinf(*d)) {
      return *d > 0 ? "+Inf" : "-Inf";
    }
  }
  if (const auto* s = std::any_cast<std::string>(&value)) {
    return *s;
  }
  if (const auto* cs = std::any_cast<const char*>(&value)) {
    return *cs != nullptr ? *cs : "<nil>";
  }
  if (const auto* m = std::any_cast<DataMap>(&value)) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, item] : *m) {
      // Entries are joined by spaces in the DataMap's iteration order: a map of a:1 and b:"x"
      // prints as map[a:1 b:x].
      out += (first ? "" : " ") + key + ":" + PrintAny(item);
      first = false;
    }
    return out + "]";
  }
  auto [text, err] = EncodeAny(value, false);
  if (!err) {
    return text;
  }
  // The last resort for types that EncodeAny rejects is the type name in angle brackets.
  return fmt::format("<{}>", value.type().name());
}

}  // namespace ferncastle::logger
