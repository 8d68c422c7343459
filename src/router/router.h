// The route table: templates compiled once at start-up, then read-only dispatch of each
// request to a handler or to one of the router's own replies.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace router {

class Route {
public:
    Route(std::string_view path_template, http::Handler handler);
    // Restricts the route to these methods, upper-cased once here. A route never restricted
    // allows every method.
    Route& Methods(std::initializer_list<std::string_view> methods);

    // Matches the decoded path as a whole; on success binds the template's variables into
    // request.path_vars (views into path).
    [[nodiscard]] bool Match(std::string_view path, http::Request& request) const;
    [[nodiscard]] bool AllowsMethod(std::string_view method) const;
    [[nodiscard]] const http::Handler& handler() const { return handler_; }

private:
    // Private: the compiled template (literal and variable segments).
    struct Segment {
        bool is_variable = false;
        std::string text;  // literal bytes, or the variable's name
    };
    // How Match goes about it: the usual templates, a literal alone or a literal followed by
    // one variable that ends the template, need no search.
    enum class Shape : unsigned char { General, Literal, LiteralThenVariable };
    std::vector<Segment> segments_;
    Shape shape_ = Shape::General;
    std::vector<std::string> methods_;
    http::Handler handler_;
};

class Router final : public http::Dispatcher {
public:
    // Appends a route; routes are tried in the order they were added. The reference is for
    // chaining Methods and lasts only until the next Handle. All routes must be added before
    // the first Find: bound variable names point into the table.
    Route& Handle(std::string_view path_template, http::Handler handler);

    // The route's handler, or the router's own for a path that is not clean (a redirect to
    // its clean form), a path some route has but not for this method (405) or no route's
    // path (404). request.path (decoded) and request.method must be set, and for the redirect
    // also request.scheme, authority, has_query and raw_query, which its Location is built
    // from. Binds request.path_vars for a route's handler; the router's own get none. No
    // allocation.
    [[nodiscard]] const http::Handler* Find(http::Request& request) const override;

private:
    std::vector<Route> routes_;
};

}  // namespace router
