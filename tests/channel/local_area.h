// local_area.h - an IPC area in the test process's own memory, with real unnamed objects: the
// test process is the server, and the tests write into the area as clients and tools do.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "channel/pym_channel_server.h"
#include "channel/pym_ipc_layout.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "store/pym_store.h"

namespace pymtest {

/// The server time-out is 0 while a test runs, so that recvCall answers at once when nothing
/// waits.
class LocalAreaFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        d_storage.reset(new std::uint64_t[(pym::channel::areaSize + 7) / 8]);
        d_parea = new (d_storage.get()) PymIpcMemory;
        d_parea->d_callEvent.reset();
        d_parea->d_serverPid = pym::platform::currentProcessId();
        pym::channel::buildTail(d_parea);
        pym::store::reset();
        d_savedTimeout = Pym::s_serverTimeout;
        Pym::s_serverTimeout = 0;
    }
    void TearDown() override {
        Pym::s_serverTimeout = d_savedTimeout;
        d_parea->~PymIpcMemory();
        pym::store::reset();
    }
    pym::channel::ChannelTail& tail() { return *pym::channel::tailOf(d_parea); }

    std::unique_ptr<std::uint64_t[]> d_storage;
    PymIpcMemory* d_parea = nullptr;
    int d_savedTimeout = -1;
};

/// A name for a case of a table, from its text: the text's letters and digits.
inline std::string caseName(const char* text) {
    std::string name;
    for (const char* p = text; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
}

}  // namespace pymtest
