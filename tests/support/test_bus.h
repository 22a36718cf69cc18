// A private system bus for a test process, and a fixture with a virtual camera on it.
//
// Including this header registers the environment (once per process): before the first test
// it starts a private dbus-daemon, points DBUS_SYSTEM_BUS_ADDRESS at it, and takes the
// process-wide system-bus connection with exit-on-close switched off, so that ending the bus at
// the end never ends the test process. Listing tests (--gtest_list_tests) starts no bus.
#pragma once

#include "private_bus.h"
#include "virtcam.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessra::test {

class TestBus : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    // The private bus's address; empty before set-up or when it failed.
    static const std::string &address();
    // The process-wide system-bus connection (no reference is added); null before set-up.
    static GDBusConnection *system_bus();
};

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

    std::unique_ptr<virtcam::VirtualCamera> camera_;
};

} // namespace tessra::test
