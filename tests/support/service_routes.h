// The service's route table exactly as main builds it (divisor route first), for tests and
// fuzz targets that drive whole requests without a server.
#pragma once

#include "endpoints/addierer.h"
#include "endpoints/teiler.h"
#include "router/router.h"

namespace testing_support {

inline const router::Router& ServiceRoutes() {
    static const router::Router routes = [] {
        router::Router r;
        r.Handle("/teiler/{zahl}", endpoints::GetTeilerHandler()).Methods({"GET"});
        r.Handle("/addierer", endpoints::PostAddiererHandler()).Methods({"POST"});
        return r;
    }();
    return routes;
}

}  // namespace testing_support
