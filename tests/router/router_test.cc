// Dispatch from the raw request target to a route's handler or to one of the router's own,
// over a route table set up like the service's.
#include "router/router.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/target.h"
#include "support/recording_writer.h"

namespace {

using testing_support::RecordingWriter;

// The stubs write which handler ran and the path variables it got, so the outcome shows in
// the recorded body.
void WriteVars(std::string_view who, http::ResponseWriter& w, http::Request& r) {
    // Gives the handler's name, then " name=value" for each bound variable, for example "teiler
    // zahl=12". The tables below compare against exactly this text.
    std::string body(who);
    for (std::size_t i = 0; i < r.path_var_count; ++i) {
        body.append(" ").append(r.path_vars[i].name).append("=").append(r.path_vars[i].value);
    }
    w.Write(body);
}
// The stubs are separate functions, so a test can also tell which one was chosen by comparing the
// serve pointer, without running it.
void StubTeiler(http::ResponseWriter& w, http::Request& r) {
    WriteVars("teiler", w, r);
}
void StubAddierer(http::ResponseWriter& w, http::Request& r) {
    WriteVars("addierer", w, r);
}
void StubOther(http::ResponseWriter& w, http::Request& r) {
    WriteVars("other", w, r);
}

// The second value of each handler is reads_body: false for the divisor route, true for the adder.
// FindBindsOnlyForTheChosenRoute checks that Find hands it on.
router::Router ServiceTable() {
    router::Router router;
    router.Handle("/teiler/{zahl}", {StubTeiler, false}).Methods({"GET"});
    router.Handle("/addierer", {StubAddierer, true}).Methods({"POST"});
    return router;
}

// Fills the request from the target as the engine does, finds its handler and runs it, as
// the engine does with every handler the router hands back; the writer holds the reply.
RecordingWriter DispatchTarget(const router::Router& router, std::string_view method,
                               std::string_view target) {
    RecordingWriter w;
    // The target's parts and the request stay in scope until the handler has run, so whatever the
    // request refers to in them is still valid when the handler reads it.
    http::Target t;
    EXPECT_TRUE(http::ParseTarget(target, t));
    http::Request r;
    r.method = method;
    http::BindTarget(target, t, r);
    const http::Handler* handler = router.Find(r);
    // A function that returns a value cannot use ASSERT, so the failure is recorded here and the
    // null case is skipped by hand below.
    EXPECT_NE(handler, nullptr);
    if (handler != nullptr) {
        handler->serve(w, r);
    }
    return w;
}

enum class Reply { Handler, Redirect, NotFound, MethodNotAllowed };

// One request and the kind of reply it must get. For NotFound and MethodNotAllowed detail stays
// empty and is not compared, since those replies are the same for each request.
struct DispatchCase {
    std::string_view name, method, target;
    Reply want;
    std::string_view detail;  // Handler: the stub's body; Redirect: the Location
};

// The rows fix the order of the decisions. The path is decoded, then cleaned, then matched, and
// the method counts last: "POST //addierer" and even "BREW /a/../teiler/12" are redirected, an
// unknown path is 404 with GET and DELETE alike, and a known path with the wrong method is 405. An
// escaped slash acts like a plain one: "/teiler/%2F12" becomes "/teiler//12" and is redirected,
// while "/teiler/1%2F2" becomes "/teiler/1/2", which the variable cannot span, so it is 404.
const DispatchCase kDispatch[] = {
    {"plain", "GET", "/teiler/12", Reply::Handler, "teiler zahl=12"},
    {"query ignored", "GET", "/teiler/12?zahl=5", Reply::Handler, "teiler zahl=12"},
    {"escapes decoded first", "GET", "/teiler/%31%32", Reply::Handler, "teiler zahl=12"},
    {"plus kept", "GET", "/teiler/+7", Reply::Handler, "teiler zahl=+7"},
    {"no digit check", "GET", "/teiler/abc", Reply::Handler, "teiler zahl=abc"},
    {"negative", "GET", "/teiler/-5", Reply::Handler, "teiler zahl=-5"},
    {"escaped ? is path", "GET", "/teiler/1%3F2", Reply::Handler, "teiler zahl=1?2"},
    {"absolute form", "GET", "http://h:8080/teiler/12", Reply::Handler, "teiler zahl=12"},
    {"adder", "POST", "/addierer", Reply::Handler, "addierer"},

    {"double slash inside", "GET", "/teiler//12", Reply::Redirect, "/teiler/12"},
    {"double slash in front", "GET", "//teiler/12", Reply::Redirect, "/teiler/12"},
    {"dot", "GET", "/teiler/./12", Reply::Redirect, "/teiler/12"},
    {"dot-dot", "GET", "/teiler/../teiler/12", Reply::Redirect, "/teiler/12"},
    {"query carried", "GET", "/teiler//12?x=1", Reply::Redirect, "/teiler/12?x=1"},
    {"empty query carried", "GET", "/teiler//12?", Reply::Redirect, "/teiler/12?"},
    {"query carried as sent", "GET", "/teiler//12?a=%31+b", Reply::Redirect, "/teiler/12?a=%31+b"},
    {"client escapes dropped", "GET", "/teiler//%31%32", Reply::Redirect, "/teiler/12"},
    {"blank re-encoded", "GET", "/teiler//1%202", Reply::Redirect, "/teiler/1%202"},
    {"? re-encoded", "GET", "/teiler//1%3f2", Reply::Redirect, "/teiler/1%3F2"},
    {"trailing slash run", "GET", "/teiler/12//", Reply::Redirect, "/teiler/12/"},
    {"escaped slash makes //", "GET", "/teiler/%2F12", Reply::Redirect, "/teiler/12"},
    {"before the method check", "POST", "//addierer", Reply::Redirect, "/addierer"},
    {"even for an unknown method", "BREW", "/a/../teiler/12", Reply::Redirect, "/teiler/12"},
    {"asterisk", "GET", "*", Reply::Redirect, "/%2A"},
    {"authority form", "CONNECT", "example.com:443", Reply::Redirect, "/example.com:443"},
    {"absolute form, scheme lower-cased", "GET", "HTTP://Example.COM//teiler/12?x", Reply::Redirect,
     "http://Example.COM/teiler/12?x"},
    {"absolute form without path", "GET", "http://h", Reply::Redirect, "http://h/"},

    {"trailing slash significant", "GET", "/teiler/12/", Reply::NotFound, ""},
    {"no variable", "GET", "/teiler", Reply::NotFound, ""},
    {"empty variable", "GET", "/teiler/", Reply::NotFound, ""},
    {"case-sensitive path", "GET", "/Teiler/12", Reply::NotFound, ""},
    {"escaped slash splits", "GET", "/teiler/1%2F2", Reply::NotFound, ""},
    {"escaped trailing slash", "GET", "/teiler/12%2F", Reply::NotFound, ""},
    {"adder with slash", "POST", "/addierer/", Reply::NotFound, ""},
    {"adder capitalised", "POST", "/Addierer", Reply::NotFound, ""},
    {"root", "GET", "/", Reply::NotFound, ""},
    {"root, other method", "DELETE", "/", Reply::NotFound, ""},
    {"prefix without slash", "PUT", "/teiler12", Reply::NotFound, ""},

    {"POST on divisor", "POST", "/teiler/12", Reply::MethodNotAllowed, ""},
    {"PUT on divisor", "PUT", "/teiler/12", Reply::MethodNotAllowed, ""},
    {"DELETE on divisor", "DELETE", "/teiler/12", Reply::MethodNotAllowed, ""},
    {"HEAD on divisor", "HEAD", "/teiler/12", Reply::MethodNotAllowed, ""},
    {"OPTIONS on divisor", "OPTIONS", "/teiler/12", Reply::MethodNotAllowed, ""},
    {"lower-case get", "get", "/teiler/12", Reply::MethodNotAllowed, ""},
    {"GET on adder", "GET", "/addierer", Reply::MethodNotAllowed, ""},
};

TEST(Router, DispatchTable) {
    // One const router serves all rows, so no row can depend on what an earlier one left behind.
    const router::Router router = ServiceTable();
    for (const auto& c : kDispatch) {
        SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.method) + " " +
                     std::string(c.target));
        const RecordingWriter w = DispatchTarget(router, c.method, c.target);
        switch (c.want) {
            case Reply::Handler:
                // The stubs set no status themselves, so a plain Write has to count as 200.
                EXPECT_EQ(w.status, 200);
                EXPECT_EQ(w.body, c.detail);
                // The router adds no header of its own to a reply that a route's handler writes.
                EXPECT_EQ(w.header.size(), 0u);
                break;
            case Reply::Redirect:
                EXPECT_EQ(w.status, 301);
                // Location is built from the cleaned path, encoded afresh, and the query as sent:
                // "/teiler//1%3f2" gives "/teiler/1%3F2" with upper-case hex, but "?a=%31+b" keeps
                // its escape.
                EXPECT_EQ(w.header.Get("Location"), c.detail);
                // Location is the sole header and no body is written, so there is no Content-Type
                // either.
                EXPECT_EQ(w.header.size(), 1u);
                EXPECT_EQ(w.write_calls, 0);
                break;
            case Reply::NotFound:
                EXPECT_EQ(w.status, 404);
                EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
                EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
                // The count makes sure that nothing comes along beside the two headers checked
                // above.
                EXPECT_EQ(w.header.size(), 2u);
                EXPECT_EQ(w.body, "404 page not found\n");
                break;
            case Reply::MethodNotAllowed:
                EXPECT_EQ(w.status, 405);
                // A bare status: no header, not even Allow, and no body.
                EXPECT_EQ(w.header.size(), 0u);
                EXPECT_EQ(w.write_calls, 0);
                break;
        }
    }
}

// Finding alone: the engine learns the handler (and whether it reads the body) before
// anything is written, and requests the router answers itself carry no variables and have
// no body read for them.
TEST(Router, FindBindsOnlyForTheChosenRoute) {
    const router::Router router = ServiceTable();

    // The same request goes through each Find in this test, so what an earlier search bound could
    // show up in a later one.
    http::Request r;
    r.method = "POST";
    r.path = "/addierer";
    const http::Handler* h = router.Find(r);
    ASSERT_NE(h, nullptr);
    // Comparing the pointer shows the choice without running the handler; nothing has been written
    // yet.
    EXPECT_EQ(h->serve, &StubAddierer);
    EXPECT_TRUE(h->reads_body);
    EXPECT_EQ(r.path_var_count, 0u);

    r.method = "GET";
    r.path = "/teiler/12";
    h = router.Find(r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->serve, &StubTeiler);
    EXPECT_FALSE(h->reads_body);
    EXPECT_EQ(r.PathValue("zahl"), "12");
    // Asking for a name that is not bound gives an empty value, not an error.
    EXPECT_EQ(r.PathValue("other"), "");

    // A variable bound earlier is gone for each of the router's own replies, whatever the
    // order of the routes: with the divisor route last, its path matches the 405 just before
    // the search ends, and nothing after it clears what that match bound.
    router::Router reversed;
    reversed.Handle("/addierer", {StubAddierer, true}).Methods({"POST"});
    reversed.Handle("/teiler/{zahl}", {StubTeiler, false}).Methods({"GET"});
    // A request that the router answers itself, with the status its own handler must write.
    struct OwnCase {
        std::string_view method, path;
        int status;
    };
    // The cast gives both entries the type const Router*. Without it the list would mix const and
    // non-const pointers and its type could not be deduced.
    for (const router::Router* table : {&router, static_cast<const router::Router*>(&reversed)}) {
        SCOPED_TRACE(table == &router ? "divisor route first" : "divisor route last");
        // POST is a method the adder's route takes, yet "/teiler/12" must still give 405, because
        // the path matches just the divisor route.
        for (const OwnCase& c :
             {OwnCase{"PUT", "/teiler/12", 405}, OwnCase{"POST", "/teiler/12", 405},
              OwnCase{"GET", "/teiler//12", 301}, OwnCase{"GET", "/nichts", 404}}) {
            SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
            r.method = c.method;
            r.path = c.path;
            // Plants a variable by hand, as if an earlier request had bound it, so that a search
            // which binds nothing but forgets to reset is caught too.
            r.path_vars[0] = {"zahl", "12"};
            r.path_var_count = 1;
            h = table->Find(r);
            ASSERT_NE(h, nullptr);
            // Otherwise the engine would read a body for a reply that has no use for it.
            EXPECT_FALSE(h->reads_body);
            EXPECT_EQ(r.path_var_count, 0u);
            // The old entry may still sit in the array; the lookup has to go by the count and not
            // find it.
            EXPECT_EQ(r.PathValue("zahl"), "");
            RecordingWriter w;
            // The handler runs on the request after Find has cleared its variables, and the status
            // shows which of the router's replies it is.
            h->serve(w, r);
            EXPECT_EQ(w.status, c.status);
        }
        // And the route that takes the request binds its own variable afresh.
        r.method = "GET";
        // A value other than the planted "12" makes a leftover visible, and a count of 1 shows
        // that the variable was not added behind an old one.
        r.path = "/teiler/7";
        h = table->Find(r);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->serve, &StubTeiler);
        EXPECT_EQ(r.path_var_count, 1u);
        EXPECT_EQ(r.PathValue("zahl"), "7");
    }
}

// Routes sharing a path: a later route that takes the method wins over an earlier
// mismatch, and only its own variable names are bound; methods are upper-cased once.
TEST(Router, LaterRouteOutweighsEarlierMismatch) {
    // The first two templates match the same paths and differ in the variable's name, so the reply
    // shows which route did the binding.
    router::Router router;
    // Route methods may be given in lower case and are compared as "GET"; the method of a request
    // is not converted.
    router.Handle("/x/{a}", {StubTeiler, false}).Methods({"get"});
    router.Handle("/x/{b}", {StubOther, false}).Methods({"POST", "put"});
    // Without a call to Methods the route has no method list at all.
    router.Handle("/open", {StubAddierer, false});

    EXPECT_EQ(DispatchTarget(router, "GET", "/x/1").body, "teiler a=1");
    // The first route matches the path but not the method, so the search goes on and the second
    // one takes the request. The body must not be "other a=1" or carry both names.
    EXPECT_EQ(DispatchTarget(router, "POST", "/x/1").body, "other b=1");
    EXPECT_EQ(DispatchTarget(router, "PUT", "/x/1").body, "other b=1");
    // The router's "get" was raised to "GET" but the request's was not, so neither route takes it.
    EXPECT_EQ(DispatchTarget(router, "get", "/x/1").status, 405);
    EXPECT_EQ(DispatchTarget(router, "BREW", "/open").body,
              "addierer");  // never restricted: any method
}

// One template tried against one path. The vars text begins with a blank before each pair, and is
// empty where nothing may be bound.
struct MatchCase {
    std::string_view name, tmpl, path;
    bool want;
    std::string_view vars;  // "name=value" pairs as the stubs write them
};

// A variable needs at least one byte and does not cross a slash. In "/f/{name}.txt" against
// "/f/a.b.txt" it runs past the first dot and takes "a.b", so that ".txt" can still match the
// rest; "/f/.txt" leaves it nothing and fails. A brace that is not closed is ordinary text, and a
// variable need not follow a slash: "/u{id}" takes 7 from "/u7".
const MatchCase kMatch[] = {
    {"literal", "/a/b", "/a/b", true, ""},
    {"literal is whole", "/a/b", "/a/bc", false, ""},
    {"literal prefix", "/a/bc", "/a/b", false, ""},
    {"variable mid-path", "/u/{id}/name", "/u/7/name", true, " id=7"},
    {"variable stops at slash", "/u/{id}", "/u/7/name", false, ""},
    {"variable ends the path", "/u/{id}", "/u/seven", true, " id=seven"},
    {"end variable needs one byte", "/u/{id}", "/u/", false, ""},
    {"end variable after another literal", "/u/{id}", "/v/7", false, ""},
    {"end variable, path shorter", "/u/{id}", "/u", false, ""},
    {"end variable, no slash before", "/u{id}", "/u7", true, " id=7"},
    {"two variables", "/{x}/{y}", "/1/22", true, " x=1 y=22"},
    {"variable then suffix", "/f/{name}.txt", "/f/a.b.txt", true, " name=a.b"},
    {"suffix needs one byte before", "/f/{name}.txt", "/f/.txt", false, ""},
    {"unclosed brace is literal", "/a{b", "/a{b", true, ""},
};

TEST(Route, MatchesWholePath) {
    for (const auto& c : kMatch) {
        SCOPED_TRACE(c.name);
        // The route is used without a router and the request has no method set, so the outcome
        // rests on the path alone.
        const router::Route route(c.tmpl, {StubOther, false});
        http::Request r;
        // A wrong result ends the whole test, as the variables below could not be judged; later
        // rows then do not run.
        ASSERT_EQ(route.Match(c.path, r), c.want);
        std::string vars;
        for (std::size_t i = 0; i < r.path_var_count; ++i) {
            vars.append(" ").append(r.path_vars[i].name).append("=").append(r.path_vars[i].value);
        }
        // This holds for refused paths too. "/u/{id}" against "/u/7/name" could take 7 before it
        // fails at the slash, yet the count must end up 0, or a half-finished match would hand its
        // variable on.
        EXPECT_EQ(vars, c.vars);
    }
}

}  // namespace
