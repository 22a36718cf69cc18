// SPDX-License-Identifier: MIT
// A WebSocket client of the tests' own on a plain TCP socket, for the live view's /live: it
// reads only when asked, so a test can play a client that stops reading.
#pragma once

#include "glib_ptr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace tessra_test {

class WebSocketClient {
public:
    struct Message {
        int opcode = -1; // 1 text, 2 binary, 8 close; -1 none within the time, -2 the
                         // connection ended
        std::string payload;
    };

    // Connects to 127.0.0.1:`port` and asks for `path`; `origin` adds an Origin header.
    // `receive_buffer` > 0 shrinks the socket's receive buffer first.
    WebSocketClient(int port, const std::string &path = "/live", const std::string &origin = "",
                    int receive_buffer = 0) {
        fd_ = tessra::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (receive_buffer > 0)
            setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return;
        std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        if (!origin.empty())
            request += "Origin: " + origin + "\r\n";
        request += "\r\n";
        if (!write_all(request))
            return;
        // The response's head, byte by byte so that nothing after it is taken.
        std::string head;
        char c;
        while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos &&
               wait_readable() && read(fd_.get(), &c, 1) == 1)
            head.push_back(c);
        status_line_ = head.substr(0, head.find("\r\n"));
    }

    bool upgraded() const { return status_line_.rfind("HTTP/1.1 101", 0) == 0; }
    const std::string &status_line() const { return status_line_; }

    // The next whole message (control frames included), or opcode -1 after `timeout_ms`.
    Message next(int timeout_ms = 10000) {
        Message m;
        unsigned char head[2];
        if (!read_exact(head, 2, timeout_ms)) {
            if (ended_)
                m.opcode = -2;
            return m;
        }
        uint64_t length = head[1] & 0x7f;
        if (length >= 126) {
            unsigned char ext[8];
            const size_t n = length == 126 ? 2 : 8;
            if (!read_exact(ext, n, timeout_ms))
                return m;
            length = 0;
            for (size_t i = 0; i < n; ++i)
                length = (length << 8) | ext[i];
        }
        if (length > (64u << 20))
            return m;
        std::string payload(length, '\0');
        if (length > 0 && !read_exact(payload.data(), length, timeout_ms))
            return m;
        m.opcode = head[0] & 0x0f;
        m.payload = std::move(payload);
        return m;
    }

    // A text message, masked as a client's must be; in frames of `frame_size` bytes (0: one).
    bool send_text(const std::string &text, size_t frame_size = 0) {
        if (frame_size == 0 || frame_size >= text.size())
            return send_frame(1, true, text);
        for (size_t at = 0; at < text.size(); at += frame_size) {
            if (!send_frame(at == 0 ? 1 : 0, at + frame_size >= text.size(),
                            text.substr(at, frame_size)))
                return false;
        }
        return true;
    }

    // One frame, masked: `opcode` (0 continues a message), and whether it is the message's last.
    // False when the connection has ended, or takes nothing for 10 s.
    bool send_frame(int opcode, bool fin, const std::string &payload) {
        std::string frame;
        frame.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
        if (payload.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | payload.size()));
        } else {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
            frame.push_back(static_cast<char>(payload.size() & 0xff));
        }
        const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(reinterpret_cast<const char *>(mask), 4);
        for (size_t i = 0; i < payload.size(); ++i)
            frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        return write_all(frame);
    }

    // A close frame with code 1000 (normal closure), masked.
    bool send_close() {
        const unsigned char frame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8};
        return write_all(std::string(reinterpret_cast<const char *>(frame), sizeof frame));
    }

    void close() { fd_.reset(); }

private:
    bool wait_readable(int timeout_ms = 10000) {
        pollfd p = {fd_.get(), POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }
    bool read_exact(void *data, size_t size, int timeout_ms) {
        auto *bytes = static_cast<char *>(data);
        size_t got = 0;
        while (got < size) {
            if (!wait_readable(timeout_ms))
                return false;
            const ssize_t n = read(fd_.get(), bytes + got, size - got);
            if (n <= 0) {
                ended_ = true;
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }
    bool write_all(const std::string &bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            pollfd p = {fd_.get(), POLLOUT, 0};
            if (poll(&p, 1, 10000) != 1)
                return false;
            const ssize_t n = send(fd_.get(), bytes.data() + sent, bytes.size() - sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    tessra::UniqueFd fd_;
    std::string status_line_;
    bool ended_ = false;
};

} // namespace tessra_test
