// The one retry helper: EINTR is retried, every other failure reported once with its code.
// The helper is the Linux backend's own; Windows calls are not interrupted that way.
#if !defined(_WIN32)
#include "platform/linux/sys_call.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using pym::platform::lastError;
using pym::platform::setLastError;

// A call that fails with the given codes in turn (0: succeeds), counting its calls.
struct Script {
    std::vector<int> outcomes;
    int calls = 0;

    int errnoShape() {  // -1 and errno, as open and fcntl
        int code = outcomes[calls++];
        if (code == 0)
            return 0;
        errno = code;
        return -1;
    }
    int numberShape() { return outcomes[calls++]; }  // the error number, as pthread calls
};

struct RetryCase {
    const char* name;
    std::vector<int> outcomes;
    int expectedCalls;
    int expectedError;  // 0: success
    friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
};

class Retry : public testing::TestWithParam<RetryCase> {};

TEST_P(Retry, RetriesOnlyInterruptionsInBothShapes) {
    const RetryCase c = GetParam();
    Script minusOne{c.outcomes};
    setLastError(0);
    int result = pym::platform::sys::retry([&] { return minusOne.errnoShape(); });
    EXPECT_EQ(result, c.expectedError == 0 ? 0 : -1);
    EXPECT_EQ(minusOne.calls, c.expectedCalls);
    EXPECT_EQ(lastError(), c.expectedError);

    Script number{c.outcomes};
    setLastError(0);
    EXPECT_EQ(pym::platform::sys::retryErrorNumber([&] { return number.numberShape(); }),
              c.expectedError);
    EXPECT_EQ(number.calls, c.expectedCalls);
    EXPECT_EQ(lastError(), c.expectedError);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Retry,
    testing::Values(RetryCase{"success", {0}, 1, 0},
                    RetryCase{"interruptedTwiceThenSuccess", {EINTR, EINTR, 0}, 3, 0},
                    RetryCase{"failure", {EACCES}, 1, EACCES},
                    RetryCase{"interruptedThenFailure", {EINTR, EBUSY}, 2, EBUSY}),
    [](const testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

}  // namespace

#endif  // !_WIN32
