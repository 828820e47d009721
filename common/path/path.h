#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"

// Slash-separated paths, worked on as text unless a function says otherwise.
namespace ferncastle::path {

// The lexically shortest equivalent path: no "." or ".." parts, no doubled or
// trailing separators; "." for an empty path.
std::string Clean(std::string_view path);
// Whether Clean would return the path unchanged.
bool IsClean(std::string_view path);
// The path without its last element, cleaned: "." without a separator, "/"
// for an entry of the root.
std::string Dir(std::string_view path);
// The last element of a path, trailing separators removed; "." when empty,
// "/" for the root.
std::string Base(std::string_view path);
// Both parts joined by one separator and cleaned; an empty part is left out,
// and two empty parts give "".
std::string Join(std::string_view dir, std::string_view name);

// A path cut at its last separator, as written.
struct Parts {
  std::string dir;   // before the separator; "." without one, "/" for an entry of the root
  std::string name;  // after it
};
// Unlike Dir, nothing is cleaned: through a symbolic link "link/.." is not
// ".", so a folder handed to the file system keeps its meaning.
Parts Split(std::string_view path);

// The target relative to the base, both cleaned first; an error when one is
// absolute and the other is not, or the base cannot be climbed out of.
errors::Result<std::string> Rel(std::string_view basePath, std::string_view targetPath);
// The path made absolute against the working directory, then cleaned; the
// error of reading the working directory ("getwd: ...").
errors::Result<std::string> Abs(std::string_view path);

}  // namespace ferncastle::path
