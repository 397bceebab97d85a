// A private virtual X server for tests (and benchmarks) that need a display.
//
// The server chooses a free display number itself (-displayfd) and writes it
// to a pipe when it is ready, so that tests running side by side never
// collide; every wait is bounded.  The screen is given as Xvfb's
// "-screen 0" argument ("640x480x24"), optionally with more arguments
// ("-dpi", "100").
//
//     class MyTest : public corvane::testing::xvfb_fixture {
//         const char* screen_spec() const override { return "640x480x8"; }
//     };
//
// The fixture sets DISPLAY for the life of the test and skips the test (a
// GoogleTest skip) only when Xvfb is not installed.  xvfb_server is the same
// server without GoogleTest, for programs other than tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef CORVANE_XVFB_NO_GTEST
#include <gtest/gtest.h>
#endif

extern char** environ;

namespace corvane::testing {

inline bool xvfb_program_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string full = dirs.substr(start, end - start) + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Sets DISPLAY for the life of the object and restores it afterwards.
class display_env {
public:
    explicit display_env(const char* value) {
        if (const char* old = std::getenv("DISPLAY")) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv("DISPLAY", value, 1);
        else
            unsetenv("DISPLAY");
    }
    ~display_env() {
        if (had_)
            setenv("DISPLAY", old_.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    display_env(const display_env&) = delete;
    display_env& operator=(const display_env&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

class xvfb_server {
public:
    xvfb_server() = default;
    xvfb_server(const xvfb_server&) = delete;
    xvfb_server& operator=(const xvfb_server&) = delete;
    ~xvfb_server() { stop(); }

    // Starts the server; "" on success, else what went wrong.
    std::string start(const std::string& screen, const std::vector<std::string>& extra = {}) {
        int fds[2];
        if (pipe(fds) != 0) return "pipe failed";
        const std::string fd_text = std::to_string(fds[1]);
        std::vector<std::string> words = {"Xvfb",     "-displayfd", fd_text, "-nolisten", "tcp",
                                          "-noreset", "-screen",    "0",     screen};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char*> args;
        for (std::string& w : words) args.push_back(w.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            return "could not start Xvfb: error " + std::to_string(rc);
        }
        // The display number, a line of digits, for at most 15 seconds.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (number.empty() || number.back() != '\n') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            if (read(fds[0], &c, 1) != 1) break;
            number += c;
        }
        close(fds[0]);
        if (number.empty() || number.back() != '\n') {
            stop();
            return "Xvfb did not report a display number in time";
        }
        number.pop_back();
        display_ = ":" + number;
        return "";
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {   // up to 5 seconds, then force it
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

#ifndef CORVANE_XVFB_NO_GTEST
class xvfb_fixture : public ::testing::Test {
protected:
    // Xvfb's "-screen 0" argument, and any further arguments.
    virtual const char* screen_spec() const { return "320x240x24"; }
    virtual std::vector<std::string> server_args() const { return {}; }

    void SetUp() override {
        if (!xvfb_program_on_path("Xvfb"))
            GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); virtual display tests skipped";
        const std::string error = server_.start(screen_spec(), server_args());
        ASSERT_EQ(error, "");
        display_ = server_.display();
        env_ = std::make_unique<display_env>(display_.c_str());
    }

    void TearDown() override {
        env_.reset();
        server_.stop();
    }

    std::string display_;
    xvfb_server server_;
    std::unique_ptr<display_env> env_;
};
#endif

}  // namespace corvane::testing
