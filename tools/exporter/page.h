// The live page served at /: one self-contained HTML document (its style and
// script inline, nothing loaded from elsewhere) that polls /api/v1/snapshot
// several times a second and shows every target's eight channels with value,
// bar, state, stale marks and a short moving chart.
#pragma once

#include <cstddef>

extern const char live_page[];
extern const size_t live_page_length;

constexpr const char page_content_type[] = "text/html; charset=utf-8";
// The page may run its own inline script and style and fetch from this
// origin, nothing more.
constexpr const char page_security_policy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
