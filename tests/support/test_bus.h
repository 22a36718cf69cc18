// SPDX-License-Identifier: MIT
// A private system bus for a test process, and a fixture with a virtual camera on it.
//
// Including this header registers the environment (once per process): before the first test
// it starts a private dbus-daemon, points DBUS_SYSTEM_BUS_ADDRESS at it, and takes the
// process-wide system-bus connection with exit-on-close switched off, so that ending the bus at
// the end never ends the test process. Listing tests (--gtest_list_tests) starts no bus.
#pragma once

#include "frame_source.h"
#include "private_bus.h"
#include "virtcam.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessra_test {

namespace virtcam = tessra::virtcam;

class TestBus : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    // The private bus's address; empty before set-up or when it failed.
    static const std::string &address();
    // The process-wide system-bus connection (no reference is added); null before set-up.
    static GDBusConnection *system_bus();
};

// Returns once GIO's D-Bus worker thread, which serves every connection of the process, has
// finished with every message it received before the call. A synchronous call runs a main
// context of its own, and the worker may hold that context last and close its wake-up
// descriptor a moment after the call has returned: a test that counts descriptors settles the
// worker before it counts. False when the bus did not answer within `timeout_ms`.
bool settle_dbus_worker(int timeout_ms = 10000);

// The unique name owning `name` on the test bus, "" when nobody owns it, or "<message>" when
// the bus could not say.
std::string name_owner(const char *name);
// Waits until `name` is owned by `owner` ("": by nobody). The bus releases the names of a
// connection that closed, or of a process that ended, when it has seen it go, not when the
// other side returns; a test that wants the names back waits for that.
bool wait_name_owner(const char *name, const std::string &owner, int timeout_ms = 10000);

// Registers TestBus with gtest once per process; the variable below calls it from every
// test file that includes this header.
bool register_test_bus();
inline const bool test_bus_registered = register_test_bus();

// A started VirtualCamera on the test bus for every test. Override camera_config() to change
// what it starts with.
class VirtcamTest : public ::testing::Test {
public:
    // A camera on the test bus, started unless `start` is false (null on failure, with a
    // test failure added). Also for tests without this fixture.
    static std::unique_ptr<virtcam::VirtualCamera>
    make_camera(const virtcam::Config &config = virtcam::Config(), bool start = true);

protected:
    virtual virtcam::Config camera_config() const { return virtcam::Config(); }
    void SetUp() override;
    void TearDown() override;

    virtcam::VirtualCamera &camera() { return *camera_; }
    // The camera's frames, composed when asked.
    virtcam::FrameSource &frames() { return *frames_; }

    std::unique_ptr<virtcam::VirtualCamera> camera_;
    std::unique_ptr<virtcam::FrameSource> frames_;
};

} // namespace tessra_test
