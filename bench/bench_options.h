// bench_options.h - the options of the form --name=value that benchmarks read beside their own
// positional ones or Google Benchmark's.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pymbench {

/// The text after `prefix` ("--sizes=") of the last argument that starts with it, or null;
/// every such argument is taken out of argv, so that what is left is another parser's.
inline const char* takeTextOption(int& argc, char** argv, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    const char* value = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, length) == 0) {
            value = argv[i] + length;
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    return value;
}

/// The number of the last argument that starts with `prefix` ("--max="), or `fallback`; every
/// such argument is taken out of argv.
inline std::int64_t takeNumberOption(int& argc, char** argv, const char* prefix,
                                     std::int64_t fallback) {
    const char* value = takeTextOption(argc, argv, prefix);
    return value ? std::atoll(value) : fallback;
}

/// The positive numbers of a comma-separated list ("1000,1000000"); none when any piece is
/// not one.
inline std::vector<std::int64_t> numbersOf(const char* list) {
    std::vector<std::int64_t> numbers;
    for (const char* p = list; *p;) {
        char* end = nullptr;
        const std::int64_t n = std::strtoll(p, &end, 10);
        if (end == p || n <= 0 || (*end != ',' && *end != '\0'))
            return {};
        numbers.push_back(n);
        p = *end == ',' ? end + 1 : end;
    }
    return numbers;
}

}  // namespace pymbench
