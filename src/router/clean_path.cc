// Lexical path cleaning (RFC 3986 5.2.4 in spirit, plus collapsing empty elements) and the
// percent-encoding of a cleaned path for a redirect.
#include "router/clean_path.h"

#include <cstddef>

namespace router {
namespace {

// Calls visit(element) for each element of a path, splitting at every "/". The part
// before the first "/" is an element too, so "a/b" and "/a/b" differ only in a leading
// empty element.
template <typename Visit>
void ForEachElement(std::string_view path, Visit visit) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            visit(path.substr(start), true);
            return;
        }
        visit(path.substr(start, slash - start), false);
        start = slash + 1;
    }
}

}  // namespace

std::string CleanPath(std::string_view path) {
    if (path.empty()) {
        return "/";
    }
    // A relative path is read as if rooted: its first element is an ordinary one.
    const std::string_view elements = path[0] == '/' ? path.substr(1) : path;

    std::string out;
    out.reserve(path.size() + 1);
    ForEachElement(elements, [&](std::string_view e, bool) {
        if (e.empty() || e == ".") {
            return;
        }
        if (e == "..") {
            // Output never holds a ".." element, so this removes the nearest real one; at
            // the root there is nothing above to go to and ".." just disappears.
            out.resize(out.empty() ? 0 : out.rfind('/'));
            return;
        }
        out.push_back('/');
        out.append(e);
    });
    if (out.empty()) {
        return "/";
    }
    // A trailing slash names a directory-like resource and is significant, so one survives.
    if (path.back() == '/') {
        out.push_back('/');
    }
    return out;
}

bool IsCleanPath(std::string_view path) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    // One pass over the bytes, since every request's path comes through here: each element
    // is skipped to the "/" (or the end) that closes it, and only then looked at.
    const char* p = path.data() + 1;
    const char* const end = path.data() + path.size();
    for (;;) {
        const char* const element = p;
        while (p != end && *p != '/') {
            ++p;
        }
        const auto length = static_cast<std::size_t>(p - element);
        const bool dot_element = (length == 1 && element[0] == '.') ||
                                 (length == 2 && element[0] == '.' && element[1] == '.');
        if (p == end) {
            return !dot_element;  // the last element may be empty: "/" or a trailing slash
        }
        if (length == 0 || dot_element) {
            return false;
        }
        ++p;
    }
}

void AppendEncodedPath(std::string_view path, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '@' || c == '-' || c == '_' || c == '.' ||
                          c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' ||
                          c == ':' || c == ';' || c == '=';
        if (keep) {
            out.push_back(c);
        } else {
            // Everything else, "?" and "*" included, so the path cannot be misread as a
            // query or as anything but a path (RFC 3986 2.1: upper-case hex is canonical).
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
}

}  // namespace router
