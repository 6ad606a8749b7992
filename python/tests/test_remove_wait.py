"""remove and waiting attach across real processes: a removed name is allocated anew while a
holder keeps its old bytes; a waiting attach is answered when the region completes, is removed,
or at its time-out."""

from __future__ import annotations

import unittest

from _processes import ProcessTest, read_line, tell


class RemoveTest(ProcessTest):
    def test_a_removed_name_is_allocated_anew_while_the_holder_keeps_the_old_bytes(self):
        holder = self.start_child("""
            region = norvanepym.allocate("table", 64)
            region.buffer[0:3] = b"old"
            region.complete()
            print("held", flush=True)
            sys.stdin.readline()
            print(bytes(region.buffer[0:3]).decode(), flush=True)
            region.release()
            print("released", flush=True)
        """)
        self.assertEqual(read_line(holder), "held")
        out = self.run_child("""
            norvanepym.remove("table")
            try:
                norvanepym.attach("table")
            except norvanepym.DoesNotExist:
                print("gone")
            with norvanepym.allocate("table", 64) as region:
                print(region.is_new)
                region.buffer[0:3] = b"new"
                region.complete()
            try:
                norvanepym.remove("nothing")
            except norvanepym.DoesNotExist as e:
                print("unknown", bool(e.reason))
            print(norvanepym.remove_prefix("ta"))
        """)
        self.assertEqual(out.split(), ["gone", "True", "unknown", "True", "1"])
        tell(holder)
        self.assertEqual(read_line(holder), "old")
        self.assertEqual(read_line(holder), "released")
        self.finish(holder)


class WaitingAttachTest(ProcessTest):
    def test_a_waiting_attach_is_answered_when_the_region_completes(self):
        allocator = self.start_child("""
            region = norvanepym.allocate("feed", 16)
            print("allocated", flush=True)
            sys.stdin.readline()
            region.buffer[0:4] = b"done"
            region.complete()
            sys.stdin.readline()
        """)
        self.assertEqual(read_line(allocator), "allocated")
        waiter = self.start_child("""
            print("waiting", flush=True)
            with norvanepym.attach("feed", timeout=20) as region:
                print(bytes(region.buffer[0:4]).decode(), region.status.name, flush=True)
        """)
        self.assertEqual(read_line(waiter), "waiting")
        tell(allocator)
        self.assertEqual(self.finish(waiter).split(), ["done", "EXISTS"])
        tell(allocator)
        self.finish(allocator)

    def test_a_waiting_attach_ends_at_its_time_out_or_when_the_name_is_removed(self):
        allocator = self.start_child("""
            region = norvanepym.allocate("slow", 16)
            print("allocated", flush=True)
            sys.stdin.readline()
        """)
        self.assertEqual(read_line(allocator), "allocated")
        out = self.run_child("""
            start = time.monotonic()
            try:
                norvanepym.attach("slow", timeout=0.3)
            except norvanepym.BeingInitialized:
                print("late", time.monotonic() - start >= 0.3)
            try:
                norvanepym.attach("absent", timeout=0.2, wait_missing=True)
            except norvanepym.DoesNotExist:
                print("absent", time.monotonic() - start >= 0.5)
        """)
        self.assertEqual(out.split(), ["late", "True", "absent", "True"])
        waiter = self.start_child("""
            print("waiting", flush=True)
            try:
                norvanepym.attach("slow", timeout=20)
            except norvanepym.DoesNotExist:
                print("removed", flush=True)
        """)
        self.assertEqual(read_line(waiter), "waiting")
        self.run_child("time.sleep(0.1); norvanepym.remove('slow')")
        self.assertEqual(read_line(waiter), "removed")
        self.finish(waiter)
        tell(allocator)
        self.finish(allocator)


if __name__ == "__main__":
    unittest.main()
