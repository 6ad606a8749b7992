// norvanepym/region.h - a named region holding one T, found or built in one call.
//
//     struct Board { std::uint32_t version; char message[60]; };
//     auto board = norvanepym::Region<Board>::findOrConstruct("board", [](Board& b) {
//         std::strcpy(b.message, "hello");      // runs in the one process that creates it
//     });
//     std::puts(board->message);                // every process: the same bytes
//
// findOrConstruct gives the first-initialisation protocol of Pym (allocate; the one process
// told that the region did not exist constructs and fills it, then completes it; every other
// process waits, bounded, while it is being initialised: Pym::waitFor, which the server answers
// when the region completes, without asking again) and the destructor gives the region back.
// Header-only, over the class Pym of pym.h; C++17 or later (pym.h alone is C++11).
//
// What T may be: the region's bytes are shared by processes that map them at different
// addresses and may be built by different programs, so T must be trivially copyable, or a
// standard-layout type made for sharing: no pointers or references into either process's
// memory (store offsets instead), no virtual functions, nothing that owns heap memory (no
// std::string, std::vector, std::unique_ptr), and the same layout in every program that uses
// the name. T's destructor is never run: the region outlives every process that uses it. So
// Region<T> refuses, at compile time, a T with a destructor that does anything (which every
// owner of heap memory has) or with virtual functions; atomics and plain data are welcome.
#pragma once

#if (!defined(_MSVC_LANG) && __cplusplus < 201703L) || (defined(_MSVC_LANG) && _MSVC_LANG < 201703L)
#error "norvanepym/region.h needs C++17 or later (-std=c++17); pym.h alone needs C++11"
#endif

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "norvanepym/pym.h"

namespace norvanepym {

/// A failed region operation: what was asked, and the library's reason (Pym::lastErrorText)
/// with its code (Pym::lastError).
class RegionError : public std::runtime_error {
  public:
    RegionError(const std::string& what, Pym::Status status, Pym::Error code)
        : std::runtime_error(what), d_status(status), d_code(code) {}
    /// The region's state where it matters (beingInitialized after a bounded wait passed).
    Pym::Status status() const noexcept { return d_status; }
    /// Why it failed: noRoom, noServer, nameTooLong, beingInitialized (the bounded wait
    /// passed), tooSmall, ...
    Pym::Error code() const noexcept { return d_code; }

  private:
    Pym::Status d_status;
    Pym::Error d_code;
};

/// One T in a named region of shared memory, held by this process until destroyed or moved
/// from. Move-only.
template <class T>
class Region {
    static_assert(std::is_trivially_copyable_v<T> || std::is_standard_layout_v<T>,
                  "Region<T>: a shared region holds trivially copyable or standard-layout types "
                  "only");
    static_assert(!std::is_polymorphic_v<T>,
                  "Region<T>: T has virtual functions, whose table pointer is valid in one "
                  "process only");
    static_assert(std::is_trivially_destructible_v<T>,
                  "Region<T>: T must be trivially destructible: nothing in it may own heap "
                  "memory (std::string, std::vector, std::unique_ptr) or need a destructor, "
                  "since its bytes are shared by processes and its destructor never runs");

  public:
    /// How long findOrConstruct waits for another process's initialisation by default.
    static constexpr std::chrono::milliseconds defaultTimeout{10000};

    /// The region `name` holding a T. In the one process that must, constructs T in place
    /// (value-initialised), calls `init(T&)` to fill it further, and completes it; if either
    /// throws, the region is released for good and the exception passes on. Every other process
    /// waits while the region is being initialised, at most `timeout`; then RegionError with
    /// status beingInitialized. Connects to the server when this process is not yet connected.
    template <class Init, std::enable_if_t<std::is_invocable_v<Init&, T&>, int> = 0>
    static Region findOrConstruct(const std::string& name, Init&& init,
                                  std::chrono::milliseconds timeout = defaultTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            Pym::Status status = Pym::callFailed;
            void* p = allocateConnected(name, &status);
            if (status == Pym::doesNotExist && p) {
                Region region(p, sizeof(T), true);
                try {
                    T* pobject = ::new (p) T();
                    init(*pobject);
                } catch (...) {
                    Pym::releaseNow(region.release());
                    throw;
                }
                if (Pym::complete(p) != 0) {
                    const std::string reason = Pym::lastErrorText();
                    const Pym::Error code = Pym::lastError();
                    region.resetNow();
                    throw RegionError(text({"complete '", name, "': ", reason}), Pym::callFailed,
                                      code);
                }
                return region;
            }
            if (status == Pym::exists && p)  // a region smaller than a T is refused
                return Region(p, sizeof(T), false);
            if (status != Pym::beingInitialized)
                fail("allocate", name, status);
            // Another process initialises it: wait, without asking again, until it completes
            // (attached then), or gives it up or removes the name (allocate once more: this
            // process may be the one to initialise it now).
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() > 0) {
                std::size_t size = 0;
                void* waited = Pym::waitFor(
                    name.c_str(), static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                      left.count(), INT32_MAX)),
                    &status, &size);
                if (waited)
                    return checked(Region(waited, size, false), name);
                if (status == Pym::doesNotExist)
                    continue;
                if (status != Pym::beingInitialized)
                    fail("wait for", name, status);
                // Answered before its time: another thread of this process initialises it, and
                // a wait would hold back that thread's complete. Ask again after a pause.
                const auto now = std::chrono::steady_clock::now();
                if (now < deadline) {
                    std::this_thread::sleep_for(std::min(
                        pause,
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
                    pause = std::min(pause * 2, std::chrono::milliseconds(50));
                    continue;
                }
            }
            throw RegionError(text({"region '", name, "' still being initialized after ",
                                    std::to_string(timeout.count()), " ms"}),
                              Pym::beingInitialized, Pym::Error::beingInitialized);
        }
    }

    /// As above, with nothing to fill beyond T's construction.
    static Region findOrConstruct(const std::string& name,
                                  std::chrono::milliseconds timeout = defaultTimeout) {
        return findOrConstruct(
            name, [](T&) {}, timeout);
    }

    /// The region `name` as another process built it, without waiting; RegionError when it
    /// does not exist, is being initialised or is smaller than a T.
    static Region attach(const std::string& name) {
        checkName(name);
        std::size_t size = 0;
        Pym::Status status = Pym::callFailed;
        void* p = nullptr;
        if (connect())
            p = Pym::attach(name.c_str(), &size, &status);
        if (!p && isServerGone() && Pym::initialize() == 0)
            p = Pym::attach(name.c_str(), &size, &status);
        if (!p)
            fail("attach", name, status);
        return checked(Region(p, size, false), name);
    }

    Region(Region&& other) noexcept
        : d_p(std::exchange(other.d_p, nullptr)), d_size(other.d_size), d_isNew(other.d_isNew) {}
    Region& operator=(Region&& other) noexcept {
        if (this != &other) {
            reset();
            d_p = std::exchange(other.d_p, nullptr);
            d_size = other.d_size;
            d_isNew = other.d_isNew;
        }
        return *this;
    }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    /// Gives the region back; it keeps its name and bytes for the memory time-out.
    ~Region() { reset(); }

    T* get() const noexcept { return static_cast<T*>(d_p); }
    T* operator->() const noexcept { return get(); }
    T& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return d_p != nullptr; }
    /// The region's size in bytes, at least sizeof(T).
    std::size_t size() const noexcept { return d_size; }
    /// True in the process that constructed T.
    bool isNew() const noexcept { return d_isNew; }

    /// Gives the region back now (as the destructor does).
    void reset() noexcept {
        if (d_p)
            Pym::release(release());
    }
    /// Gives the region back for good once no other process holds it.
    void resetNow() noexcept {
        if (d_p)
            Pym::releaseNow(release());
    }

  private:
    Region(void* p, std::size_t size, bool isNew) noexcept : d_p(p), d_size(size), d_isNew(isNew) {}

    void* release() noexcept { return std::exchange(d_p, nullptr); }

    static std::string text(std::initializer_list<std::string_view> parts) {
        std::string result;
        for (std::string_view part : parts)
            result.append(part);
        return result;
    }

    [[noreturn]] static void fail(const char* what, const std::string& name, Pym::Status status) {
        const char* reason = Pym::lastErrorText();
        throw RegionError(text({what, " '", name, "': ", *reason ? reason : "failed"}), status,
                          Pym::lastError());
    }

    // Connects first when this process is not connected, so that no call is made (and
    // traced as a fault) before initialize. false when no connection could be made.
    static bool connect() { return Pym::isConnected() || Pym::initialize() == 0; }

    // Whether the call just made failed because the server ended since the last call: then
    // initialize connects anew, and the call is made once more.
    static bool isServerGone() {
        return Pym::lastError() == Pym::Error::serverEnded ||
               Pym::lastError() == Pym::Error::notConnected;
    }

    // A std::string may hold a NUL, which the C string would end at, reaching another name.
    static void checkName(const std::string& name) {
        if (name.find('\0') != std::string::npos)
            throw std::invalid_argument("a region name holds no NUL character");
    }

    static void* allocateConnected(const std::string& name, Pym::Status* pstatus) {
        checkName(name);
        if (!connect()) {
            *pstatus = Pym::callFailed;
            return nullptr;
        }
        void* p = Pym::allocate(name.c_str(), sizeof(T), pstatus);
        // The server ended since: connect anew and ask once more.
        if (!p && *pstatus == Pym::callFailed && isServerGone() && Pym::initialize() == 0)
            p = Pym::allocate(name.c_str(), sizeof(T), pstatus);
        return p;
    }

    // attach takes a region at whatever size it has: one built by another program may be
    // smaller than a T.
    static Region checked(Region region, const std::string& name) {
        if (region.d_size < sizeof(T))
            throw RegionError(
                text({"region '", name, "' holds ", std::to_string(region.d_size),
                      " bytes, fewer than the ", std::to_string(sizeof(T)), " of its type"}),
                Pym::exists, Pym::Error::tooSmall);
        return region;
    }

    void* d_p;
    std::size_t d_size;
    bool d_isNew;
};

}  // namespace norvanepym
