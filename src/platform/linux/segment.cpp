// segment.cpp - shared-memory segments: the object file's first page is its header, the data
// follows from the next page on and is what a view maps.
//
// Views are made and tracked in handles.cpp, since they outlive the handle they were made
// through; a view keeps the segment (and a named segment's name) alive.
#include "platform/linux/sys_call.h"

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

}  // namespace pym::platform
