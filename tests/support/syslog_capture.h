// SPDX-License-Identifier: MIT
// Captures what the code under test writes to syslog. The test executable defines syslog()
// and its variants, so the library's calls land here instead of in the system log.
#pragma once

#include <string>
#include <vector>

namespace tessra_test {

struct SyslogLine {
    int priority;
    std::string text;
};

std::vector<SyslogLine> syslog_lines();
void clear_syslog();
// True when some captured line has this priority and exactly this text.
bool syslog_has(int priority, const std::string &text);

} // namespace tessra_test
