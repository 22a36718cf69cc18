// SPDX-License-Identifier: MIT
// The live view's page, its scripts and its style: the files of tools/virtcam/daemon/page, compiled
// into the program with glib-compile-resources (page/live-view.gresource.xml) and served as
// they stand there.
#pragma once

#include <string>

namespace tessra::virtcam {

// One file of the page, by its name in tools/virtcam/daemon/page. It turns into its bytes wherever
// a string is wanted, so that it goes where a response's body does.
class PageFile {
public:
    explicit constexpr PageFile(const char *name) : name_(name) {}
    const char *name() const { return name_; }
    // The file's bytes, as they stand in the source tree.
    std::string bytes() const;
    operator std::string() const { return bytes(); }

private:
    const char *name_;
};

extern const PageFile kLiveViewHtml;   // index.html: GET / and /index.html
extern const PageFile kLiveViewScript; // view.js: GET /view.js
extern const PageFile kLiveViewStyle;  // style.css: GET /style.css

} // namespace tessra::virtcam
