// SPDX-License-Identifier: MIT
// Process-wide state that lives as long as the process.
//
// An application may return from main() or call exit() without tessra_cleanup(); the C++
// static destructors then run in an order nobody controls, after the application's own
// exit handlers and while other libraries are being torn down. None of the library's state is
// therefore destroyed at exit: each module holds its tables through a reference to an object
// made once at load and never freed. tessra_cleanup() remains the way to release everything
// that state holds; at exit the kernel takes back memory, mappings and descriptors.
#pragma once

namespace tessra {

// A new T, value-initialised, that is never destroyed.
template <typename T>
T &lives_until_exit() {
    return *new T();
}

} // namespace tessra
