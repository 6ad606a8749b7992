// A Region<T> whose T owns heap memory: must not compile, and the message names the rule.
#include <norvanepym/region.h>

#include <string>

struct Named {
    int id;
    std::string name;  // its characters live in one process's heap
};

int main() {
    auto named = norvanepym::Region<Named>::findOrConstruct("headers.named");
    return named->id;
}
