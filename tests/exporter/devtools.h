// Headless Chromium driven over its DevTools protocol on a pipe
// (--remote-debugging-pipe: JSON messages ending in a NUL byte, the browser
// reading fd 3 and writing fd 4), so that a test can give the page an exact
// viewport (a window on the command line is at least 500 px wide), read what
// the page's script computed and take a screenshot of exactly that size.
//
// open_page starts the browser (argv: the program and its options, without
// a URL), opens a tab of width x height CSS px at scale 1 and loads url;
// false with the reason in error. evaluate runs a JavaScript expression in
// the page and gives its value as a string (the expression should give one).
// screenshot writes the viewport as a PNG to path. close_page ends the
// browser and waits for it (killed when it does not end within 5 s).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct devtools_page {
    pid_t pid = -1;
    int to_browser = -1;
    int from_browser = -1;
    int next_id = 1;
    std::string session;
    std::string pending; // bytes read past the last message
};

bool open_page(devtools_page &page, const std::vector<std::string> &argv, const std::string &url,
               int width, int height, std::string &error);
bool evaluate(devtools_page &page, const std::string &expression, std::string &value,
              std::string &error);
bool screenshot(devtools_page &page, const std::string &path, std::string &error);
void close_page(devtools_page &page);
