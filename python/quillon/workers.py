"""Worker processes for sweeps: a local process pool or a Dask cluster running chunks of
work, and everything that keeps them in hand -- how workers start (fork, fork server,
spawn), what is shipped to them (cloudpickle for what lives in ``__main__``), a main
script that names no file hidden from them, a worker that dies, and Ctrl-C.

Nothing here knows what a chunk of work is: the caller hands over ``work(shipped, items,
progress)``, the data it needs (shipped to every worker once), the chunks, a callback that
takes each chunk's rows, and ``label(i)`` naming item ``i`` for the error a dead worker
raises. ``progress`` is a shared array with one slot per item: ``work`` writes its process
id there while it runs the item and -1 once done, so the parent can tell what a worker that
died was running (it is None on Dask).
"""

from __future__ import annotations

import os
import pickle
import signal as _signal
import sys
import time

__all__ = ["SweepError", "WorkerDied", "available_cpus", "default_start_method",
           "run_processes", "run_dask"]

class SweepError(RuntimeError):
    """A combination failed; the message names the symbol and the parameters."""

    def __init__(self, message, symbol=None, params=None):
        super().__init__(message)
        self.symbol = symbol
        self.params = params


class WorkerDied(SweepError):
    """A worker process ended without returning (killed, crashed or exited)."""


def available_cpus():
    """Processors this process may run on (its affinity mask, not the machine's count)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # pragma: no cover - platforms without affinity
        return max(1, os.cpu_count() or 1)



_WORKER: dict = {}


def _worker_init(payload, progress):
    # Ctrl-C reaches the whole foreground process group: only the parent acts on it (it
    # stops the pool), so a worker never dies half-way through writing a result.
    _signal.signal(_signal.SIGINT, _signal.SIG_IGN)
    try:
        # A forked worker inherits the objects themselves; the others get them pickled.
        work, shipped = pickle.loads(payload) if isinstance(payload, bytes) else payload
    except Exception as e:
        # Raised from the first task instead: a failing initializer only breaks the pool,
        # which would read as a crash.
        _WORKER.update(load_error=e)
        return
    _WORKER.update(work=work, shipped=shipped, progress=progress)


def _worker_chunk(items):
    w = _WORKER
    if "load_error" in w:
        e = w["load_error"]
        raise SweepError(f"a worker process could not load the strategy or the data "
                         f"({type(e).__name__}: {e}); a worker started by fork server or "
                         f"spawn imports a strategy pickled by name from its module: "
                         f"install cloudpickle (pip install 'quillon[sweep]') to send one "
                         f"defined in a notebook or in __main__ by value, define it in an "
                         f"importable module, or use start_method='fork' or "
                         f"engine='serial'") from e
    return w["work"](w["shipped"], items, w["progress"])


def _dumps(obj):
    # cloudpickle first: it sends what is defined in __main__ by value. Pickled by name, a
    # function or class of a notebook, of code fed on stdin or run by exec cannot be found
    # by a worker, whose __main__ is not the caller's.
    try:
        import cloudpickle
    except ImportError:
        pass
    else:
        return cloudpickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    try:
        return pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    except (pickle.PicklingError, AttributeError, TypeError) as e:
        raise TypeError(f"the strategy cannot be sent to worker processes ({e}); define it "
                        f"at module level, install cloudpickle (pip install "
                        f"'quillon[sweep]') or use engine='serial'") from e


def default_start_method():
    """How worker processes are started when not told: by fork while this process runs no
    other Python thread (the quickest: nothing to import, the data shared copy-on-write),
    else from a fork server. Forking copies whatever locks other threads hold at that
    instant -- a client's event loop, a logging handler, a progress bar's monitor -- and
    the child would wait on them forever; a fork server forks from a clean process
    instead, and stays up for the next sweep. Native threads do not count: the engine's
    worker pool is rebuilt in a forked child, and the BLAS pools NumPy starts handle fork
    themselves."""
    import multiprocessing as mp
    import threading
    methods = mp.get_all_start_methods()
    if "fork" in methods and threading.active_count() == 1:
        return "fork"
    return "forkserver" if "forkserver" in methods else "spawn"


def _mp_context(start_method):
    import multiprocessing as mp
    ctx = mp.get_context(start_method)
    if start_method == "forkserver":
        # Imported once in the server, not once per worker; the main script too (a
        # worker needs it to find the strategy), so its imports are not paid per worker.
        main = ["__main__"] if _main_file() is not None else []
        ctx.set_forkserver_preload([*main, "quillon", "numpy", "pandas"])
    return ctx


def _main_file():
    """The caller's main script as a path a worker can run, or None: a notebook's __main__
    has no file, code fed on stdin has the file name "<stdin>"."""
    main = sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    if not isinstance(path, str):
        return None
    import multiprocessing.process as mp_process
    # Where multiprocessing itself resolves a relative main path from.
    start = getattr(mp_process, "ORIGINAL_DIR", None) or os.getcwd()
    return path if os.path.isfile(os.path.join(start, path)) else None


class _MainFileHidden:
    """While worker processes start (not by fork): a __main__.__file__ that names no file
    ("<stdin>") hidden, or every worker would try to run it as the main script and die
    before taking any work. What they need of __main__ comes by value (cloudpickle)."""

    def __init__(self, start_method):
        main = sys.modules.get("__main__")
        self.main = main if start_method != "fork" and main is not None and \
            isinstance(getattr(main, "__file__", None), str) and _main_file() is None \
            else None

    def __enter__(self):
        if self.main is not None:
            self.path = self.main.__file__
            del self.main.__file__
        return self

    def __exit__(self, *exc):
        if self.main is not None:
            self.main.__file__ = self.path
        return False


class _InterruptsDeferred:
    """Ctrl-C held back while workers are being stopped: a second press (or a second
    interrupt on its way) would otherwise cut the clean-up short and leave workers running.
    One that came in is raised once the clean-up is done."""

    def __enter__(self):
        import threading
        self.caught = False
        self.previous = None
        if threading.current_thread() is threading.main_thread():
            self.previous = _signal.signal(_signal.SIGINT, self._hold)
        return self

    def _hold(self, signum, frame):
        self.caught = True

    def __exit__(self, *exc):
        if self.previous is not None:
            _signal.signal(_signal.SIGINT, self.previous)
        if self.caught and exc[0] is None:
            raise KeyboardInterrupt
        return False


def _stop_pool(executor, known):
    """Stop a process pool now: pending work cancelled, running workers terminated and
    reaped, so nothing is left behind."""
    try:
        with _InterruptsDeferred():
            _terminate(executor, known)
    except KeyboardInterrupt:  # came in before the deferral took hold: finish the job
        with _InterruptsDeferred():
            _terminate(executor, known)
        raise


def _terminate(executor, known):
    # The pool keeps its processes private (3.14 has terminate_workers() for this) and
    # forgets them once broken: the ones seen at the start are stopped too.
    processes = {**known, **(getattr(executor, "_processes", None) or {})}.values()
    executor.shutdown(wait=False, cancel_futures=True)
    for p in processes:
        try:
            if p.is_alive():
                p.terminate()
        except Exception:  # pragma: no cover - already gone
            pass
    # A broken pool's own manager thread reaps the same processes at the same time; a join
    # that loses that race sees "no such child" and returns with the exit code still unset,
    # so wait for that thread, then until every exit code is known.
    manager = getattr(executor, "_executor_manager_thread", None)
    if manager is not None:
        manager.join(timeout=10)
    _reap(processes, kill=True)


def _reap(processes, kill=False):
    """Wait until every exit code is known. The pool's manager thread reaps the same
    processes; a join that loses that race returns with the exit code still unset."""
    for p in processes:
        p.join(timeout=5)
        if kill and p.is_alive():  # pragma: no cover - ignored SIGTERM
            p.kill()
            p.join(timeout=5)
        deadline = time.monotonic() + 5
        while p.exitcode is None and time.monotonic() < deadline:
            p.join(timeout=0.05)


def run_processes(work, shipped, chunks, collect, n, label, workers, start_method):
    """Every chunk ``(start, items)`` run by ``work`` on a pool of ``workers`` processes
    (started by ``start_method``), its rows handed to ``collect(start, rows)`` in the order
    chunks finish; ``n`` items in all. A worker that dies raises WorkerDied; Ctrl-C or an
    error raised by ``collect`` stops the pool and leaves no process behind."""
    from concurrent.futures import FIRST_COMPLETED, wait
    from concurrent.futures.process import BrokenProcessPool, ProcessPoolExecutor

    ctx = _mp_context(start_method)
    progress = ctx.Array("q", n, lock=False)
    payload = (work, shipped) if start_method == "fork" else _dumps((work, shipped))
    workers = max(1, min(workers or available_cpus(), len(chunks)))
    executor = ProcessPoolExecutor(workers, mp_context=ctx, initializer=_worker_init,
                                   initargs=(payload, progress))
    done_cleanly = False
    processes: dict = {}
    try:
        # A Ctrl-C landing inside submit() can come between a worker's start and the pool
        # recording it, leaving a process nobody knows to stop: held until all are known.
        with _InterruptsDeferred(), _MainFileHidden(start_method):
            pending = {executor.submit(_worker_chunk, chunk): start for start, chunk in chunks}
            # Kept to read their exit codes should the pool break (the pool forgets them).
            processes.update(getattr(executor, "_processes", None) or {})
        while pending:
            finished, _ = wait(pending, return_when=FIRST_COMPLETED)
            for f in sorted(finished, key=lambda f: pending[f]):
                start = pending.pop(f)
                try:
                    results = f.result()
                except BrokenProcessPool as e:
                    # The pool's manager thread reaps the workers as the pool breaks: let
                    # it finish first, so no two threads read one process's exit code
                    # (under the fork server the loser reads EOF, recorded as 255).
                    manager = getattr(executor, "_executor_manager_thread", None)
                    if manager is not None:
                        manager.join(timeout=10)
                    raise _died(label, progress, processes) from e
                collect(start, results)
        done_cleanly = True
    finally:
        if done_cleanly:
            executor.shutdown(wait=True)
        else:
            _stop_pool(executor, processes)


def _died(label, progress, processes):
    """WorkerDied naming what the dead worker was running: the pool terminates the others
    (SIGTERM) once one has died, so the dead one is the one that ended any other way."""
    _reap(processes.values())
    dead = {pid for pid, p in processes.items()
            if p.exitcode is not None and p.exitcode != -_signal.SIGTERM}
    running = [i for i, state in enumerate(progress) if state > 0]
    culprits = [i for i in running if progress[i] in dead] or running
    where = []
    for i in culprits[:8]:
        symbol, params = label(i)
        where.append(f"{params} on {symbol}")
    # Only the culprits' own exit codes: a worker stopped while the pool broke can end
    # with a code of its own, which says nothing about the combination.
    culprit_pids = {progress[i] for i in culprits}
    codes = sorted(p.exitcode for pid, p in processes.items()
                   if pid in dead and pid in culprit_pids)
    how = f" with exit code {codes[0]}" if len(codes) == 1 else ""
    one = culprits[0] if len(culprits) == 1 else None
    return WorkerDied(
        f"a worker process died (killed, crashed or exited){how} while running "
        + (("one of " if len(culprits) > 1 else "") + "; ".join(where) if where else
           "the sweep") + ": the sweep was stopped",
        *(label(one) if one is not None else (None, None)))


def run_dask(work, shipped, chunks, collect, label, client):
    """As ``run_processes``, on a Dask ``client`` (a LocalCluster started and closed here
    when None)."""
    try:
        from distributed import Client, LocalCluster, as_completed
    except ImportError as e:
        raise ImportError("engine='dask' needs dask.distributed: pip install "
                          "'quillon[sweep]'") from e
    own = client is None
    cluster = None
    if own:
        with _MainFileHidden("spawn"):  # its worker processes prepare __main__ as spawn does
            cluster = LocalCluster(n_workers=available_cpus(), threads_per_worker=1,
                                   processes=True, dashboard_address=":0")
        client = Client(cluster)
    futures = []
    try:
        # The bars, frames and strategy go to every worker once; each task names them.
        [scattered] = client.scatter([(work, shipped)], broadcast=True, hash=False)
        for start, chunk in chunks:
            futures.append(client.submit(_dask_chunk, scattered, chunk, pure=False))
        starts = {f.key: start for f, (start, _) in zip(futures, chunks)}
        for fut in as_completed(futures):
            try:
                results = fut.result()
            except Exception as e:
                if type(e).__name__ == "KilledWorker":
                    # A chunk's first item is the one at its start.
                    symbol, params = label(starts[fut.key])
                    raise WorkerDied(f"a Dask worker died (killed, crashed or exited) while "
                                     f"running the combinations from {params} on "
                                     f"{symbol} (chunk_size=1 pins it down): "
                                     f"the sweep was stopped", symbol, params) from e
                if type(e).__name__ in ("FutureCancelledError", "CancelledError"):
                    # Not cancelled here: the cluster dropped the task, as it does when
                    # the only worker holding the shipped data dies.
                    raise WorkerDied("the Dask cluster cancelled the sweep's work (a worker "
                                     "holding its data died?): the sweep was stopped") from e
                raise
            collect(starts[fut.key], results)
    finally:
        with _InterruptsDeferred():
            if futures:
                try:
                    client.cancel(futures)
                except Exception:  # pragma: no cover - the client is already closing
                    pass
            if own:
                client.close()
                if cluster is not None:
                    cluster.close()


def _dask_chunk(scattered, items):
    work, shipped = scattered
    return work(shipped, items, None)
