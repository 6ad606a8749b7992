// pym_name_list.h - name reservations made by startAllocations.
//
// Independent of the name table: a reserved name need not name a region. Newest first. A walk
// in slices between requests (the listing) keeps its place as a cursor the list knows of, moved
// off an entry as it is removed.
#pragma once

#include <vector>

class PymName {
  public:
    const char* getName() const { return d_pname; }
    int getPid() const { return d_pid; }
    PymName* getNext() const { return d_pnext; }

    PymName* d_pnext = nullptr;
    char* d_pname = nullptr;  ///< owned heap copy
    int d_pid = 0;
};

class PymNameList {
  public:
    PymNameList() = default;
    ~PymNameList();
    PymNameList(const PymNameList&) = delete;
    PymNameList& operator=(const PymNameList&) = delete;

    /// A new reservation at the head; nullptr when the heap is exhausted (list unchanged).
    PymName* add(const char* name, int pid);
    PymName* find(const char* name) const;
    /// Removes the first reservation of `name`. 0, or -1 when there is none.
    int remove(const char* name);
    /// Removes the first (newest) reservation made by `pid`. 0, or -1 when there is none.
    int removePid(int pid);
    PymName* getHead() const { return d_phead; }
    void clear();

    /// A cursor of a walk in slices, null or an entry, that the list keeps valid until untrack:
    /// when its entry is removed it moves to the entry's successor; clear() sets it to null.
    void track(const PymName** pcursor) { d_cursors.push_back(pcursor); }
    void untrack(const PymName** pcursor) { std::erase(d_cursors, pcursor); }

  private:
    /// Unlinks and frees the first entry that `matches`; 0, or -1 when none does.
    template <class Match>
    int removeFirst(Match matches);

    PymName* d_phead = nullptr;
    std::vector<const PymName**> d_cursors;  ///< of the walks in progress
};
