// segment.cpp - shared-memory segments: the object file's first page is its header, the data
// follows from the next page on and is what a view maps.
//
// Views are made and tracked in handles.cpp, since they outlive the handle they were made
// through; a view keeps the segment (and a named segment's name) alive.
#include "platform/linux/sys_call.h"

#include <fcntl.h>

#include "platform/linux/handles.h"

namespace pym::platform {

Handle createSegment(const SecurityAttributes* attributes, std::uint32_t size, const char* name,
                     bool* alreadyExisted) {
    if (size == 0)
        return sys::failWith<Handle>(EINVAL, noHandle);
    detail::ObjectShape shape{detail::Kind::segment, size, nullptr};
    return detail::createObject(attributes, shape, name, alreadyExisted);
}

Handle openSegment(const char* name) {
    return detail::openObject(detail::Kind::segment, name);
}

std::uint32_t segmentSize(Handle segment) {
    detail::Entry entry;
    if (!detail::findHandle(segment, detail::Kind::segment, &entry))
        return 0;
    return entry.dataSize;
}

// A process-owned (POSIX) record lock, unlike the name and holder locks of the object files
// (open file description locks, handles.h), which tell nobody their holder. Those lie on bytes
// of their own, so the two kinds never meet.
bool lockSegmentByte(Handle segment, std::uint64_t offset, bool isTaken) {
    detail::Entry entry;
    if (!detail::findHandle(segment, detail::Kind::segment, &entry))
        return false;
    struct flock lock {};
    lock.l_type = isTaken ? F_WRLCK : F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = 1;
    return sys::retry([&] { return ::fcntl(detail::handleFd(segment), F_SETLK, &lock); }) == 0;
}

int segmentByteHolder(Handle segment, std::uint64_t offset) {
    detail::Entry entry;
    if (!detail::findHandle(segment, detail::Kind::segment, &entry))
        return 0;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = 1;
    if (::fcntl(detail::handleFd(segment), F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return 0;
    return lock.l_pid > 0 ? static_cast<int>(lock.l_pid) : 0;
}

bool segmentByteHoldersKnown() {
    return true;
}

}  // namespace pym::platform
