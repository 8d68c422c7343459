// Route templates compiled into literal and variable segments, the dispatch order (clean-path
// redirect, then the routes in turn: path, then method; then 405 or 404), and the router's
// own replies.
#include "router/router.h"

#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

#include "router/clean_path.h"

namespace router {
namespace {

// Matches segments[i..] against all of path[pos..]. Variables are recorded in
// request.path_vars as they are tried; on success path_var_count is the number bound.
template <typename Segments>
bool MatchFrom(const Segments& segments, std::size_t i, std::string_view path, std::size_t pos,
               http::Request& request, std::size_t bound) {
    if (i == segments.size()) {
        request.path_var_count = bound;
        return pos == path.size();
    }
    const auto& segment = segments[i];
    if (!segment.is_variable) {
        return path.substr(pos, segment.text.size()) == segment.text &&
               MatchFrom(segments, i + 1, path, pos + segment.text.size(), request, bound);
    }
    // A variable takes one or more bytes, none of them "/". Try the longest run first: for
    // a variable at the end of the template or before a "/" it is the only one that fits,
    // so the usual templates match in one pass.
    std::size_t run_end = path.find('/', pos);
    if (run_end == std::string_view::npos) {
        run_end = path.size();
    }
    if (bound == request.path_vars.size()) {
        return false;
    }
    for (std::size_t end = run_end; end > pos; --end) {
        request.path_vars[bound] = {segment.text, path.substr(pos, end - pos)};
        if (MatchFrom(segments, i + 1, path, end, request, bound + 1)) {
            return true;
        }
    }
    return false;
}

char ToUpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The router's own replies, handlers like the routes' ones so the engine treats every request
// alike. None reads the body.

void ServeRedirect(http::ResponseWriter& w, http::Request& r) {
    // The request URL with the clean path: scheme and authority only when the client sent
    // them, the path re-encoded from its decoded form, the query as sent.
    std::string location;
    if (!r.scheme.empty()) {
        for (const char c : r.scheme) {
            // RFC 3986 3.1: schemes are case-insensitive, lower case is canonical.
            location.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        location.append("://");
        location.append(r.authority);
    }
    AppendEncodedPath(CleanPath(r.path), location);
    if (r.has_query) {
        location.push_back('?');
        location.append(r.raw_query);
    }
    w.Header().Set("Location", location);
    w.WriteStatus(301);
}

void ServeMethodNotAllowed(http::ResponseWriter& w, http::Request&) {
    // Deliberately no "Allow" field: the reply names no methods.
    w.WriteStatus(405);
}

void ServeNotFound(http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteStatus(404);
    w.Write("404 page not found\n");
}

constexpr http::Handler kRedirect{&ServeRedirect, false, 0};
constexpr http::Handler kMethodNotAllowed{&ServeMethodNotAllowed, false, 0};
constexpr http::Handler kNotFound{&ServeNotFound, false, 0};

}  // namespace

Route::Route(std::string_view path_template, http::Handler handler) : handler_(handler) {
    // "{name}" is a variable; everything else, an unclosed "{" included, is literal text.
    std::size_t variables = 0;
    std::size_t pos = 0;
    while (pos < path_template.size()) {
        const std::size_t open = path_template.find('{', pos);
        const std::size_t close =
            open == std::string_view::npos ? open : path_template.find('}', open + 1);
        if (close == std::string_view::npos) {
            segments_.push_back({false, std::string(path_template.substr(pos))});
            break;
        }
        if (open > pos) {
            segments_.push_back({false, std::string(path_template.substr(pos, open - pos))});
        }
        segments_.push_back({true, std::string(path_template.substr(open + 1, close - open - 1))});
        ++variables;
        pos = close + 1;
    }
    assert(variables <= http::Request::kMaxPathVars && "the request holds only a few variables");
    (void)variables;
    if (segments_.size() == 1 && !segments_[0].is_variable) {
        shape_ = Shape::Literal;
    } else if (segments_.size() == 2 && !segments_[0].is_variable && segments_[1].is_variable) {
        shape_ = Shape::LiteralThenVariable;
    }
}

Route& Route::Methods(std::initializer_list<std::string_view> methods) {
    methods_.clear();
    for (const std::string_view m : methods) {
        std::string upper(m);
        for (char& c : upper) {
            c = ToUpperAscii(c);
        }
        methods_.push_back(std::move(upper));
    }
    return *this;
}

bool Route::Match(std::string_view path, http::Request& request) const {
    if (shape_ == Shape::Literal) {
        request.path_var_count = 0;
        return path == segments_[0].text;
    }
    if (shape_ == Shape::LiteralThenVariable) {
        // The variable takes all that follows the literal: one byte at least, and no "/".
        const std::string_view literal = segments_[0].text;
        if (path.size() > literal.size() && path.starts_with(literal) &&
            path.find('/', literal.size()) == std::string_view::npos) {
            request.path_vars[0] = {segments_[1].text, path.substr(literal.size())};
            request.path_var_count = 1;
            return true;
        }
        request.path_var_count = 0;
        return false;
    }
    if (MatchFrom(segments_, 0, path, 0, request, 0)) {
        return true;
    }
    request.path_var_count = 0;
    return false;
}

bool Route::AllowsMethod(std::string_view method) const {
    // A route never restricted takes every method.
    if (methods_.empty()) {
        return true;
    }
    for (const std::string& m : methods_) {
        if (m == method) {  // RFC 9110 9.1: method names are case-sensitive
            return true;
        }
    }
    return false;
}

Route& Router::Handle(std::string_view path_template, http::Handler handler) {
    return routes_.emplace_back(path_template, handler);
}

const http::Handler* Router::Find(http::Request& request) const {
    request.path_var_count = 0;
    // An unclean path is answered with a redirect to its clean form before any route or
    // method is looked at, so every resource has exactly one spelling.
    if (!IsCleanPath(request.path)) {
        return &kRedirect;
    }
    bool method_mismatch = false;
    for (const Route& route : routes_) {
        if (!route.Match(request.path, request)) {
            continue;
        }
        if (route.AllowsMethod(request.method)) {
            return &route.handler();
        }
        method_mismatch = true;
        request.path_var_count = 0;
    }
    return method_mismatch ? &kMethodNotAllowed : &kNotFound;
}

}  // namespace router
