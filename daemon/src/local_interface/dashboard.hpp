// The status page served at "/": one self-contained HTML document (style and
// script inline, nothing loaded from elsewhere) that polls "/status" and
// "/gps/status" with relative URLs every 5 s and writes every value as text.
#pragma once

#include <string_view>

#include "local_interface/http_message.hpp"

namespace zilvane {

std::string_view dashboard_html();

// GET "/": 200, text/html; charset=utf-8.
void serve_dashboard(HttpResponse& res);

}  // namespace zilvane
