#pragma once
// A unix socket that takes every connection and never says a word: a sound
// server that accepts and then hangs. It counts the connections it took.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace soundtest {

class SilentServer {
public:
    explicit SilentServer(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0;
        thread_ = std::thread([this] {
            while (!quit_) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    held_.push_back(c); // held open, never read
                    ++accepted_;
                }
            }
        });
    }
    ~SilentServer()
    {
        quit_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (int c : held_)
            close(c);
        close(fd_);
        unlink(path_.c_str());
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    bool Ok() const { return ok_; }
    int Accepted() const { return accepted_; }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> quit_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> held_; // the accepting thread's
    std::thread thread_;
};

} // namespace soundtest
