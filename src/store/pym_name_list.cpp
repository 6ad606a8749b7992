// pym_name_list.cpp - name reservations.
#include "store/pym_name_list.h"

#include <cstring>

#include "store/pym_store.h"

// Reservations form a singly linked list whose entries own their name copies. add puts each at the
// head; remove and removePid share removeFirst, which unlinks, moves cursors and frees.
// Destruction goes through clear, which writes null through every tracked cursor, so a cursor must
// be untracked before it goes away.
PymNameList::~PymNameList() {
    clear();
}

PymName* PymNameList::add(const char* name, int pid) {
    char* copy = pym::store::copyName(name);
    if (!copy)
        return nullptr;
    PymName* entry = pym::store::make<PymName>();
    if (!entry) {
        pym::store::freeName(copy);
        return nullptr;
    }
    entry->d_pname = copy;
    entry->d_pid = pid;
    entry->d_pnext = d_phead;
    d_phead = entry;
    return entry;
}

PymName* PymNameList::find(const char* name) const {
    for (PymName* p = d_phead; p; p = p->d_pnext)
        if (std::strcmp(p->d_pname, name) == 0)
            return p;
    return nullptr;
}

template <class Match>
int PymNameList::removeFirst(Match matches) {
    // plink addresses the link itself, d_phead or some d_pnext, so removing the head needs no
    // special case.
    for (PymName** plink = &d_phead; *plink; plink = &(*plink)->d_pnext) {
        PymName* entry = *plink;
        if (!matches(entry))
            continue;
        *plink = entry->d_pnext;
        for (const PymName** pcursor : d_cursors)
            if (*pcursor == entry)
                *pcursor = entry->d_pnext;
        pym::store::freeName(entry->d_pname);
        delete entry;
        return 0;
    }
    return -1;
}

int PymNameList::remove(const char* name) {
    return removeFirst([name](PymName* p) { return std::strcmp(p->d_pname, name) == 0; });
}

// One call drops one entry: a pid with three reservations takes three calls, and a fourth returns
// -1.
int PymNameList::removePid(int pid) {
    return removeFirst([pid](PymName* p) { return p->d_pid == pid; });
}

void PymNameList::clear() {
    for (const PymName** pcursor : d_cursors)
        *pcursor = nullptr;
    while (d_phead) {
        PymName* next = d_phead->d_pnext;
        pym::store::freeName(d_phead->d_pname);
        delete d_phead;
        d_phead = next;
    }
}
