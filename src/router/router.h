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
    std::vector<Segment> segments_;
    std::vector<std::string> methods_;
    http::Handler handler_;
};

class Router final : public http::Dispatcher {
public:
    // Appends a route; routes are tried in the order they were added. The reference is for
    // chaining Methods and lasts only until the next Handle. All routes must be added before
    // the first Resolve: bound variable names point into the table.
    Route& Handle(std::string_view path_template, http::Handler handler);

    // The outcome of looking a request up, without writing anything yet, so the engine can
    // read the body first for a handler that wants it.
    struct Resolution {
        enum class Kind { Handler, Redirect, MethodNotAllowed, NotFound } kind = Kind::NotFound;
        const http::Handler* handler = nullptr;  // Kind::Handler only
    };
    // request.path (decoded) and request.method must be set. For Kind::Handler it also
    // binds request.path_vars; for every other kind path_var_count is left at 0. No
    // allocation.
    [[nodiscard]] Resolution Resolve(http::Request& request) const;

    // Calls the handler, or writes the redirect, not-found or method-not-allowed reply. The
    // redirect's Location is built from r.scheme, r.authority, r.path, r.has_query and
    // r.raw_query, so the engine must fill those from the parsed target.
    void Serve(const Resolution& resolution, http::ResponseWriter& w, http::Request& r) const;

    // Resolve, then Serve.
    void Dispatch(http::ResponseWriter& w, http::Request& r) const;

    // The same two steps for the connection's session.
    [[nodiscard]] Decision Decide(http::Request& request) const override;
    void Answer(const Decision& decision, http::ResponseWriter& w,
                http::Request& request) const override;

private:
    std::vector<Route> routes_;
};

}  // namespace router
