// pym_name_list.h - name reservations made by startAllocations.
//
// Independent of the name table: a reserved name need not name a region. Newest first.
#pragma once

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
    constexpr PymNameList() = default;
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

  private:
    PymName* d_phead = nullptr;
};
