// Lexical path cleaning and the encoding of a clean path for a "Location" field.
#pragma once

#include <string>
#include <string_view>

namespace router {

// The shortest path equivalent to path: rooted, no empty, "." or ".." elements, a single
// trailing slash kept when path had one.
[[nodiscard]] std::string CleanPath(std::string_view path);

// True exactly when CleanPath(path) == path, without building the clean form.
[[nodiscard]] bool IsCleanPath(std::string_view path);

// Appends path percent-encoded for a URL: letters, digits and @ - _ . ~ $ & + , / : ; = stay,
// every other byte becomes %XX with upper-case hex.
void AppendEncodedPath(std::string_view path, std::string& out);

}  // namespace router
