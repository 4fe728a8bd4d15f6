"""Faults for the Dask tests, run by each worker as it starts (a preload):

QTD_TEST_KILL_AT=N, QTD_TEST_KILL_TOKEN=PATH: the first worker to write its
Nth document claims PATH (made exclusively, so only one ever does), writes
half of the document and is killed with SIGKILL; the worker that replaces
it finds PATH taken and works on.
QTD_TEST_SHARD_DELAY=S: each shard waits S seconds before it is packed."""
import os
import signal
import time

import qtd.batch


class _KilledMidway(qtd.batch.WholeFile):
    written = 0

    def write(self, data):
        _KilledMidway.written += 1
        if _KilledMidway.written == int(os.environ["QTD_TEST_KILL_AT"]):
            try:
                os.close(os.open(os.environ["QTD_TEST_KILL_TOKEN"], os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                return super().write(data)
            super().write(bytes(data)[:len(data) // 2])
            os.kill(os.getpid(), signal.SIGKILL)
        return super().write(data)


def dask_setup(worker):
    if os.environ.get("QTD_TEST_KILL_AT"):
        qtd.batch.WholeFile = _KilledMidway
    delay = float(os.environ.get("QTD_TEST_SHARD_DELAY", "0"))
    if delay:
        pack_files = qtd.batch.pack_files

        def slow(*args, **kwargs):
            time.sleep(delay)
            return pack_files(*args, **kwargs)

        qtd.batch.pack_files = slow
