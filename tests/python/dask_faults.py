"""Faults for the Dask tests, run by each worker as it starts (a preload):

QTD_TEST_KILL_AT=N, QTD_TEST_KILL_TOKEN=PATH: the first worker to write its
Nth document claims PATH (made exclusively, so only one ever does), writes
half of the document and is killed with SIGKILL (its whole process group,
the batch, with QTD_TEST_KILL_GROUP=1); the worker that replaces it finds
PATH taken and works on."""
import os
import signal

import qtd.batch


class _Faulty(qtd.batch.WholeFile):
    written = 0

    def write(self, data):
        _Faulty.written += 1
        if _Faulty.written == int(os.environ.get("QTD_TEST_KILL_AT", "0")):
            try:
                os.close(os.open(os.environ["QTD_TEST_KILL_TOKEN"], os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                return super().write(data)
            super().write(bytes(data)[:len(data) // 2])
            if os.environ.get("QTD_TEST_KILL_GROUP"):
                os.killpg(os.getpgrp(), signal.SIGKILL)
            os.kill(os.getpid(), signal.SIGKILL)
        return super().write(data)


def dask_setup(worker):
    qtd.batch.WholeFile = _Faulty
