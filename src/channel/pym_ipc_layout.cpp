// pym_ipc_layout.cpp - what a reader of the IPC area learns from its words: which server it
// names and the handles that server published.
#include "channel/pym_ipc_layout.h"

namespace channel = pym::channel;

int channel::namedServerPid(const PymIpcMemory* parea) {
    const ChannelTail* ptail = tailOf(parea);
    const bool isCopyWhole =
        ptail->d_magic == tailMagic && ptail->d_serverPidCheck == ~ptail->d_serverPid;
    // The head's pid stands unless a whole copy contradicts it: with 500 in the head and 700 in a
    // whole copy, 700 is returned.
    if (parea->d_serverPid > 0 && (!isCopyWhole || parea->d_serverPid == ptail->d_serverPid))
        return parea->d_serverPid;
    // Without a usable copy the head's word goes back as it is, even when zero or negative.
    return isCopyWhole && ptail->d_serverPid > 0 ? ptail->d_serverPid : parea->d_serverPid;
}

std::uint32_t channel::namedHandle(const PymIpcMemory* parea, int which, int pid, bool isCopy) {
    const ChannelTail* ptail = tailOf(parea);
    // Only the copy is checked against `pid`; the head's word is returned whatever `pid` is
    // passed.
    if (isCopy)
        return ptail->d_magic == tailMagic && ptail->d_serverPid == pid &&
                       ptail->d_serverPidCheck == ~pid
                   ? ptail->d_handles[which]
                   : 0;
    const void* const heads[3] = {&parea->d_mutex, &parea->d_callEvent, &parea->d_returnEvent};
    return handleWord(heads[which]);
}

bool channel::isOtherWidthArea(const PymIpcMemory* parea) {
    const ChannelTail* pown = tailOf(parea);
    if (pown->d_magic == tailMagic)
        return false;
    // Read only the words ahead of the slots through this pointer: their offsets agree in both
    // widths, but slot sizes differ.
    const auto* pother = reinterpret_cast<const ChannelTail*>(
        reinterpret_cast<const unsigned char*>(parea) + otherWidthTailOffset);
    return pother->d_magic == tailMagic && pother->d_slotCount == slotCount &&
           pother->d_serverPid > 0 && pother->d_serverPidCheck == ~pother->d_serverPid;
}
