// prefix_scan.cpp - finding regions by a name prefix.
//
// This process creates four sensor regions and one other region under a prefix of its own. A
// second process then attaches every region whose name begins with "<prefix>sensor." in one
// call (Pym::access), which maps their segments; a query of each name afterwards converts its
// address without mapping anything. Both processes give their regions back by prefix: the
// regions stay, released, until an allocation needs their space, and the server that the first
// Pym::initialize started keeps running (pymctl shutdown ends it).
#include <norvanepym/pym.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

struct Sensor {
    int id;
    double reading;
};

int scanner(const std::string& prefix) {
    if (Pym::initialize() != 0)
        return 1;
    Pym::Status status;
    std::string sensors = prefix + "sensor.";
    if (Pym::access(sensors.c_str(), &status) != 0) {
        std::fprintf(stderr, "scanner: access stopped early, status %d\n", status);
        return 1;
    }
    int found = 0;
    for (int i = 0; i < 4; ++i) {
        std::string name = sensors + std::to_string(i);
        std::size_t size = 0;
        int clients = 0;
        auto* sensor = static_cast<Sensor*>(Pym::query(name.c_str(), &size, &clients, &status));
        if (!sensor)
            continue;
        std::printf("scanner: %s holds sensor %d, reading %.1f (%zu bytes)\n", name.c_str(),
                    sensor->id, sensor->reading, size);
        ++found;
    }
    std::size_t size = 0;
    int clients = 0;
    bool otherMapped = Pym::query((prefix + "other").c_str(), &size, &clients, &status) != nullptr;
    std::printf("scanner: %d sensors found; %s\n", found,
                otherMapped ? "other was mapped too (same segment)" : "other was not attached");
    Pym::release(sensors.c_str());  // drops this process's references to every sensor
    return found == 4 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--scan")
        return scanner(argv[2]);
    std::string prefix = "example.scan." + std::to_string(getpid()) + ".";
    if (Pym::initialize() != 0) {
        std::fprintf(stderr, "prefix_scan: cannot reach the server\n");
        return 1;
    }
    for (int i = 0; i < 5; ++i) {
        std::string name = i < 4 ? prefix + "sensor." + std::to_string(i) : prefix + "other";
        Pym::Status status;
        auto* sensor = static_cast<Sensor*>(Pym::allocate(name.c_str(), sizeof(Sensor), &status));
        if (!sensor || status != Pym::doesNotExist) {
            std::fprintf(stderr, "prefix_scan: cannot create %s\n", name.c_str());
            return 1;
        }
        *sensor = Sensor{i, 20.0 + i / 2.0};
        Pym::complete(sensor);
    }
    pid_t child = fork();
    if (child == 0) {
        // A forked child must not use its parent's connection: it starts a process of its own.
        execl("/proc/self/exe", "prefix_scan", "--scan", prefix.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    Pym::releaseNow(prefix.c_str());  // this process's five regions, by prefix
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("prefix_scan: %s\n", ok ? "done" : "the scanner failed");
    return ok ? 0 : 1;
}
