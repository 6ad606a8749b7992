"""find_or_create across processes: exactly one initialises, every other waits and sees its
bytes; an initialiser that fails or is killed leaves the name to the next process."""

from __future__ import annotations

import signal
import unittest

from _processes import ProcessTest, read_line, tell

# Prints "ready", waits for "go", then finds or creates the region and reports whether it ran
# init and the pid that init wrote into the region.
RACER = """
import struct
def init(buffer):
    time.sleep(0.2)  # others ask meanwhile and must wait
    struct.pack_into("=i", buffer, 0, os.getpid())
print("ready", flush=True)
sys.stdin.readline()
ran = []
with norvanepym.find_or_create("board", 64, lambda b: (ran.append(1), init(b))) as region:
    creator, = struct.unpack_from("=i", region.buffer, 0)
    print(os.getpid(), bool(ran), region.is_new, creator, flush=True)
"""


class FirstInitialisationTest(ProcessTest):
    def test_one_of_many_racers_initialises_and_all_see_its_bytes(self):
        racers = [self.start_child(RACER) for _ in range(4)]
        for racer in racers:
            self.assertEqual(read_line(racer), "ready")
        for racer in racers:
            tell(racer)
        reports = [self.finish(racer).split() for racer in racers]
        initialisers = [r for r in reports if r[1] == "True"]
        self.assertEqual(len(initialisers), 1, reports)
        self.assertEqual(initialisers[0][2], "True")  # is_new in the one that ran init
        creator = initialisers[0][0]
        for pid, ran, is_new, seen in reports:
            self.assertEqual(seen, creator)
            if ran == "False":
                self.assertEqual(is_new, "False")

    def test_an_initialiser_that_raises_leaves_the_name_to_the_next(self):
        out = self.run_child("""
            def fail(buffer):
                buffer[0] = 1
                raise RuntimeError("cannot initialise")
            try:
                norvanepym.find_or_create("cfg", 16, fail)
            except RuntimeError:
                print("raised", flush=True)
            with norvanepym.find_or_create("cfg", 16, lambda b: b.__setitem__(0, 7)) as r:
                print(r.is_new, r.buffer[0])
        """)
        self.assertEqual(out.split(), ["raised", "True", "7"])

    def test_a_killed_allocator_leaves_the_name_to_the_next_find_or_create(self):
        victim = self.start_child("""
            region = norvanepym.allocate("board", 64)
            region.buffer[0] = 99  # half-way through its initialisation
            print(region.is_new, flush=True)
            sys.stdin.readline()  # killed here, before complete
        """)
        self.assertEqual(read_line(victim), "True")
        victim.send_signal(signal.SIGKILL)
        victim.wait(10)
        out = self.run_child("""
            ran = []
            with norvanepym.find_or_create("board", 64, lambda b: ran.append(b[0]), timeout=5) as r:
                print(r.is_new, len(ran))
        """)
        self.assertEqual(out.strip(), "True 1")

    def test_waiting_for_a_stalled_initialiser_is_bounded(self):
        stalled = self.start_child("""
            region = norvanepym.allocate("board", 64)
            print("allocated", flush=True)
            sys.stdin.readline()
        """)
        self.assertEqual(read_line(stalled), "allocated")
        out = self.run_child("""
            start = time.monotonic()
            try:
                norvanepym.find_or_create("board", 64, lambda b: None, timeout=0.5)
            except norvanepym.BeingInitialized as e:
                print(round(time.monotonic() - start, 1) < 5, e.status.name, e.reason)
        """)
        tell(stalled)
        self.finish(stalled)
        self.assertEqual(out.strip(), "True BEING_INITIALIZED region 'board' is being initialized")

    def test_another_thread_of_the_initialising_process_finds_the_region_once_complete(self):
        out = self.run_child("""
            import threading
            started = threading.Event()
            def slow(buffer):
                started.set()
                time.sleep(0.2)
                buffer[0] = 42
            def construct():
                norvanepym.find_or_create("board", 64, slow, timeout=5)
            constructor = threading.Thread(target=construct)
            constructor.start()
            started.wait(5)
            start = time.monotonic()
            found = norvanepym.find_or_create("board", 64, lambda b: None, timeout=5)
            print(found.is_new, found.buffer[0], time.monotonic() - start < 4)
            constructor.join()
        """)
        self.assertEqual(out.strip(), "False 42 True")


if __name__ == "__main__":
    unittest.main()
