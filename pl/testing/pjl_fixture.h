// Test fixture for PJL: a test environment (heap, captured diagnostics, leak
// oracle), a PJL state, and the two volumes redirected into a fresh
// temporary directory that is removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/testing/test_env.h"
#include "pl/pjl_host.h"
#include "pl/pjl_parser.h"
#include "pl/pl_cursor.h"

namespace corvane::testing {

class pjl_fixture : public env_fixture {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pjl_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        top = pattern;
        root0 = top / "v0";
        root1 = top / "v1";
        ASSERT_EQ(pjl_set_volume_root(0, root0.c_str()), 0);
        ASSERT_EQ(pjl_set_volume_root(1, root1.c_str()), 0);
        state = pjl_process_init(env.mem());
        ASSERT_NE(state, nullptr);
    }
    void TearDown() override
    {
        pjl_process_destroy(state, env.mem());
        state = nullptr;
        pjl_set_volume_root(0, nullptr);
        pjl_set_volume_root(1, nullptr);
        std::error_code ec;
        std::filesystem::remove_all(top, ec);
        env_fixture::TearDown();
    }

    // Runs pjl_process over `data`; returns its result and leaves the number
    // of bytes it did not consume in `unread`.
    int feed(const std::string& data, std::size_t* unread = nullptr)
    {
        pl_read_window_t w;
        pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(data.data()),
                           static_cast<std::uint32_t>(data.size()));
        const int code = pjl_process(state, &w);
        if (unread)
            *unread = pl_read_window_avail(&w);
        return code;
    }
    std::string var(const char* name)
    {
        const char* v = pjl_get_envvar(state, name);
        return v ? v : "(none)";
    }
    std::string default_var(const char* name)
    {
        for (int i = 0; i < pjl_envvar_rows && state->defaults[i].var[0]; ++i)
            if (pjl_compare(state->defaults[i].var, name) == 0)
                return state->defaults[i].value;
        return "(none)";
    }
    static std::string read_file(const std::filesystem::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write_file(const std::filesystem::path& p, const std::string& s)
    {
        std::ofstream out(p, std::ios::binary);
        out << s;
    }

    std::filesystem::path top, root0, root1;
    pjl_state* state = nullptr;
};

}  // namespace corvane::testing
