"""A catalog of market data on disk (or wherever fsspec reaches): one Parquet file per kind of
data, symbol and year, read back straight into the arrays the engine takes.

    cat = quillon.Catalog("~/marketdata")
    cat.ingest_csv("nse_minute/", kind="minute")
    bars = cat.read("RELIANCE", kind="minute", start="2021-08-01", end="2021-09-01")
    table = quillon.sweep(fn, cat.select(["RELIANCE", "SBIN"], kind="minute"), grid,
                          engine="dask", client=client)

Layout under the root::

    _catalog.json                        what the catalog holds (the one file that commits)
    <kind>/<symbol>/<year>-<token>.parquet

A reader looks only at the files ``_catalog.json`` names, so a write is atomic: new files are
written under fresh names, then the index is replaced in one rename. A writer killed at any
point leaves the catalog as it was (at worst with unnamed files nobody reads); a write that
completes replaces the index, and the files it superseded are removed after that. Files are
never modified in place, so a reader never sees half of one. One writer at a time.

Each file holds ``timestamp`` (UTC, ns) and float64 ``open, high, low, close, volume``
sorted by time without duplicates: the rules ``bars_from_frame`` applies to a DataFrame are
checked on the way in, so what comes out runs as it is.
"""

from __future__ import annotations

import json
import os
import posixpath
import uuid
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from .frames import Bars, DataError, bars_from_frame, labels

__all__ = ["Catalog", "CatalogError", "Selection"]

INDEX = "_catalog.json"
COLUMNS = ("open", "high", "low", "close", "volume")
FRAME_COLUMNS = {"open": "Open", "high": "High", "low": "Low", "close": "Close",
                 "volume": "Volume"}
FORMAT_VERSION = 1

# Called between writing the new files and committing the index; tests replace it to stop a
# writer at its most exposed point.
_before_commit = None


class CatalogError(DataError):
    """The catalog cannot give what was asked (a missing symbol, a range without data, a
    file that cannot be read); the message names the symbol and, where one is at fault,
    the file."""


def _pa():
    try:
        import pyarrow as pa
        import pyarrow.dataset as ds
        import pyarrow.parquet as pq
    except ImportError as e:  # pragma: no cover - the package's extra installs it
        raise ImportError("the catalog stores Parquet through pyarrow: pip install "
                          "'quillon[parquet]'") from e
    return pa, ds, pq


def _schema(tz):
    pa, _, _ = _pa()
    fields = [pa.field("timestamp", pa.timestamp("ns", tz="UTC"), nullable=False)]
    fields += [pa.field(c, pa.float64(), nullable=False) for c in COLUMNS]
    return pa.schema(fields, metadata={b"quillon.tz": str(tz).encode()})


def _check_name(what, name):
    name = str(name)
    if not name or name != name.strip() or name.startswith((".", "_")) or \
            any(c in name for c in "/\\:*?\"<>|") or any(ord(c) < 32 for c in name):
        raise CatalogError(f"{what} {name!r} cannot name a folder of the catalog: use "
                           f"letters, digits and -_.&+ (not first: . or _)")
    return name


def _zone(tz):
    """A zone stored as text, back as something pandas takes: a fixed offset (written as
    "UTC+05:30") as a ``datetime.timezone``, a name as itself."""
    import datetime
    import re
    text = str(tz)
    m = re.fullmatch(r"UTC([+-])(\d\d):(\d\d)", text)
    if m:
        minutes = int(m.group(2)) * 60 + int(m.group(3))
        return datetime.timezone(datetime.timedelta(minutes=minutes if m.group(1) == "+"
                                                    else -minutes))
    return "UTC" if text == "UTC" else text


def _stamp_ns(value, tz):
    """A range end (a string, datetime, Timestamp or int64 ns) as UTC ns; naive times are
    the symbol's local time."""
    if value is None:
        return None
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return int(value)
    import pandas as pd
    try:
        t = pd.Timestamp(value)
    except (TypeError, ValueError) as e:
        raise CatalogError(f"{value!r} is not a time: give a date, a datetime or a "
                           f"Timestamp") from e
    if t is pd.NaT:
        raise CatalogError("a range end is NaT: give a time or None")
    if t.tzinfo is None:
        t = t.tz_localize(_zone(tz))
    return int(t.tz_convert("UTC").as_unit("ns").value)


@dataclass(frozen=True)
class Selection:
    """Symbols of a catalog, a kind and a time range: what ``sweep``, ``Backtest`` and
    ``walk_forward_optimize`` take in place of frames. Holds only the catalog's address, so
    it travels to workers in a few hundred bytes and each reads its own symbol's data."""

    catalog: "Catalog"
    symbols: tuple
    kind: str
    start: Any = None
    end: Any = None
    rows: Optional[slice] = None  # positions within the range (a walk-forward window)

    def __len__(self):
        return len(self.symbols)

    def one(self, symbol):
        return Selection(self.catalog, (symbol,), self.kind, self.start, self.end, self.rows)

    def window(self, rows):
        return Selection(self.catalog, self.symbols, self.kind, self.start, self.end, rows)

    def key(self, symbol):
        return (self.catalog.url, self.kind, symbol, str(self.start), str(self.end),
                None if self.rows is None else (self.rows.start, self.rows.stop))

    def frame(self, symbol):
        """The symbol's bars as the DataFrame a signal function reads, and its Bars (whose
        ``source`` is that frame's index)."""
        bars = self.catalog.read(symbol, start=self.start, end=self.end, kind=self.kind)
        if self.rows is not None:
            bars = _sliced(bars, self.rows)
        return frame_of(bars)


def _sliced(bars, rows):
    return Bars(bars.tz, bars.timestamps[rows], bars.open[rows], bars.high[rows],
                bars.low[rows], bars.close[rows], bars.volume[rows])


def frame_of(bars):
    """A DataFrame with Open, High, Low, Close and Volume on the bars' own index, and the
    Bars that belong with it (the same arrays, ``source`` set to the frame's index)."""
    import pandas as pd
    index = bars.index
    df = pd.DataFrame({FRAME_COLUMNS[c]: getattr(bars, c) for c in COLUMNS}, index=index,
                      copy=False)
    return df, Bars(bars.tz, bars.timestamps, bars.open, bars.high, bars.low, bars.close,
                    bars.volume, df.index)


class Catalog:
    """Market data stored as Parquet under ``path``: a local folder (created when missing)
    or any address fsspec understands ("s3://bucket/md", "gcs://...", "file:///shared/md"),
    ``storage_options`` going to its filesystem. A Catalog pickles as its address: a worker
    given one opens the same data from where it lives."""

    def __init__(self, path, **storage_options):
        path = os.fspath(path)
        self.storage_options = storage_options
        if "://" in path:
            import fsspec
            self.fs, root = fsspec.core.url_to_fs(path, **storage_options)
            self.local = type(self.fs).__name__ == "LocalFileSystem"
            self.root = root.rstrip("/") if not self.local else os.path.abspath(root)
        else:
            self.fs = None
            self.local = True
            self.root = os.path.abspath(os.path.expanduser(path))
        self.url = path if "://" in path else self.root
        if self.local:
            os.makedirs(self.root, exist_ok=True)

    def __reduce__(self):
        return (_open, (self.url, self.storage_options))

    def __repr__(self):
        return f"Catalog({self.url!r})"

    def __eq__(self, other):
        return isinstance(other, Catalog) and (self.url, self.storage_options) == \
            (other.url, other.storage_options)

    def __hash__(self):
        return hash(self.url)

    # ---- storage ---------------------------------------------------------------------------

    def _join(self, *parts):
        return os.path.join(self.root, *parts) if self.local else \
            posixpath.join(self.root, *parts)

    def _open_file(self, path, mode):
        return open(path, mode) if self.local else self.fs.open(path, mode)

    def _arrow_fs(self):
        if self.local:
            return None
        from pyarrow.fs import FSSpecHandler, PyFileSystem
        return PyFileSystem(FSSpecHandler(self.fs))

    def _index(self):
        path = self._join(INDEX)
        try:
            with self._open_file(path, "rb") as f:
                text = f.read()
        except FileNotFoundError:
            return {"version": FORMAT_VERSION, "kinds": {}}
        try:
            index = json.loads(text)
            index["kinds"]
        except (ValueError, KeyError, TypeError) as e:
            raise CatalogError(f"the catalog's index {path} cannot be read ({e}): the "
                               f"catalog at {self.url} is damaged") from e
        return index

    def _write_bytes(self, path, data):
        """Written whole under a temporary name, then renamed over ``path``: a reader sees
        the old content or the new, never part of it."""
        tmp = f"{path}.tmp-{uuid.uuid4().hex[:12]}"
        if self.local:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(tmp, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
            _fsync_dir(os.path.dirname(path))
        else:
            self.fs.makedirs(posixpath.dirname(path), exist_ok=True)
            with self.fs.open(tmp, "wb") as f:
                f.write(data)
            self.fs.mv(tmp, path)

    def _remove(self, path):
        try:
            if self.local:
                os.remove(path)
            else:
                self.fs.rm(path)
        except (FileNotFoundError, OSError):  # already gone: nothing references it
            pass

    # ---- what the catalog holds ------------------------------------------------------------

    def kinds(self):
        """The kinds of data held ("daily", "minute", ...)."""
        return sorted(self._index()["kinds"])

    def symbols(self, kind=None):
        """The symbols held (of ``kind``, or of any kind), sorted."""
        kinds = self._index()["kinds"]
        if kind is not None:
            return sorted(kinds.get(kind, {}))
        return sorted({s for held in kinds.values() for s in held})

    def ranges(self, kind=None):
        """One row per (kind, symbol): its first and last bar (in its own zone) and its
        number of bars, as a DataFrame."""
        import pandas as pd
        rows = []
        for k, held in sorted(self._index()["kinds"].items()):
            if kind is not None and k != kind:
                continue
            for symbol, entry in sorted(held.items()):
                files = entry["files"].values()
                first = min(f["start"] for f in files)
                last = max(f["end"] for f in files)
                zone = labels(np.array([first, last], dtype=np.int64), _zone(entry["tz"]))
                rows.append({"kind": k, "symbol": symbol, "start": zone[0], "end": zone[1],
                             "bars": sum(f["rows"] for f in files)})
        return pd.DataFrame(rows, columns=["kind", "symbol", "start", "end", "bars"])

    def select(self, symbols=None, *, kind="daily", start=None, end=None):
        """A Selection of ``symbols`` (one name, a list, or None for every symbol of the
        kind) over [start, end): pass it to ``sweep`` in place of frames."""
        held = self._index()["kinds"].get(kind, {})
        if symbols is None:
            symbols = sorted(held)
            if not symbols:
                raise CatalogError(f"the catalog at {self.url} holds no {kind!r} data")
        elif isinstance(symbols, str):
            symbols = [symbols]
        symbols = tuple(str(s) for s in symbols)
        for s in symbols:
            self._entry(held, s, kind)
        return Selection(self, symbols, kind, start, end)

    def _entry(self, held, symbol, kind):
        if symbol not in held:
            other = [k for k, h in self._index()["kinds"].items() if symbol in h]
            hint = (f"; it is held as {', '.join(map(repr, other))} data" if other else
                    f"; {kind!r} symbols: {', '.join(sorted(held)[:20]) or 'none'}"
                    + (" ..." if len(held) > 20 else ""))
            raise CatalogError(f"no {kind!r} data for symbol {symbol!r} in the catalog at "
                               f"{self.url}{hint}")
        return held[symbol]

    # ---- reading ---------------------------------------------------------------------------

    def read_arrays(self, symbol, *, kind="daily", start=None, end=None, columns=None):
        """The symbol's bars in [start, end) as a dict of NumPy arrays: ``timestamps``
        (int64 UTC ns) and the float64 columns asked for (all of open, high, low, close,
        volume by default), plus ``tz``, the zone they are labelled in. Naive ``start`` and
        ``end`` are the symbol's local time."""
        pa, ds, _ = _pa()
        symbol = str(symbol)
        entry = self._entry(self._index()["kinds"].get(kind, {}), symbol, kind)
        tz = _zone(entry["tz"])
        wanted = list(COLUMNS) if columns is None else [str(c).lower() for c in columns]
        unknown = [c for c in wanted if c not in COLUMNS]
        if unknown:
            raise CatalogError(f"unknown column(s) {unknown}: the catalog holds "
                               f"{', '.join(COLUMNS)}")
        lo, hi = _stamp_ns(start, tz), _stamp_ns(end, tz)
        files = [(int(y), f) for y, f in entry["files"].items()
                 if (lo is None or f["end"] >= lo) and (hi is None or f["start"] < hi)]
        files.sort()
        if not files:
            raise CatalogError(self._no_data(symbol, kind, entry, start, end))
        paths = [self._join(kind, symbol, f["path"]) for _, f in files]
        # Only a file the range cuts through is filtered; whole files are read as they are.
        cut = (lo is not None and files[0][1]["start"] < lo) or \
            (hi is not None and files[-1][1]["end"] >= hi)
        table = self._read(symbol, paths, ["timestamp", *wanted], lo if cut else None,
                           hi if cut else None)
        if table.num_rows == 0:
            raise CatalogError(self._no_data(symbol, kind, entry, start, end))
        out: dict = {"tz": tz}
        ts = table.column("timestamp")
        out["timestamps"] = _numpy(ts.cast(pa.int64()) if ts.num_chunks != 1 else ts, np.int64)
        for c in wanted:
            out[c] = _numpy(table.column(c), np.float64)
        return out

    def _read(self, symbol, paths, columns, lo, hi):
        pa, ds, pq = _pa()
        try:
            if len(paths) == 1:
                # One file: read whole and cut by position (its times are sorted), without
                # the dataset layer's cost over a single file.
                f = self._open_file(paths[0], "rb") if not self.local else paths[0]
                try:
                    table = pq.ParquetFile(f, memory_map=self.local,
                                           page_checksum_verification=True).read(
                        columns=columns)
                finally:
                    if not self.local:
                        f.close()
                if lo is None and hi is None:
                    return table
                ts = _numpy(table.column("timestamp"), np.int64)
                i = 0 if lo is None else int(np.searchsorted(ts, lo, "left"))
                j = len(ts) if hi is None else int(np.searchsorted(ts, hi, "left"))
                return table.slice(i, max(j - i, 0))
            fmt = ds.ParquetFileFormat(default_fragment_scan_options=ds.ParquetFragmentScanOptions(
                page_checksum_verification=True))
            dataset = ds.dataset(paths, format=fmt, filesystem=self._arrow_fs(),
                                 schema=_schema("UTC").remove_metadata())
            flt = None
            t = ds.field("timestamp")
            if lo is not None:
                flt = t >= pa.scalar(lo, pa.timestamp("ns", tz="UTC"))
            if hi is not None:
                cond = t < pa.scalar(hi, pa.timestamp("ns", tz="UTC"))
                flt = cond if flt is None else flt & cond
            return dataset.to_table(columns=columns, filter=flt)
        except (OSError, pa.ArrowException) as e:
            bad = self._damaged(paths) or ", ".join(paths)
            raise CatalogError(f"symbol {symbol!r}: the file {bad} cannot be read ({e}); the "
                               f"rest of the catalog is unaffected: re-ingest this symbol's "
                               f"data for that year") from e

    def _damaged(self, paths):
        _, _, pq = _pa()
        for p in paths:
            try:
                pq.read_table(p, filesystem=self._arrow_fs(), page_checksum_verification=True)
            except Exception:
                return p
        return None

    def _no_data(self, symbol, kind, entry, start, end):
        files = entry["files"].values()
        first = min(f["start"] for f in files)
        last = max(f["end"] for f in files)
        held = labels(np.array([first, last], dtype=np.int64), _zone(entry["tz"]))
        return (f"no {kind!r} bars of {symbol!r} in [{start}, {end}): the catalog holds "
                f"{held[0]} to {held[-1]}")

    def read(self, symbol, *, kind="daily", start=None, end=None):
        """The symbol's bars in [start, end) as the ``Bars`` the engine takes."""
        a = self.read_arrays(symbol, kind=kind, start=start, end=end)
        return Bars(a["tz"], a["timestamps"], a["open"], a["high"], a["low"], a["close"],
                    a["volume"])

    def read_frame(self, symbol, *, kind="daily", start=None, end=None):
        """The symbol's bars in [start, end) as a DataFrame with Open, High, Low, Close and
        Volume on a tz-aware index (what ``Backtest`` and a signal function take)."""
        return frame_of(self.read(symbol, kind=kind, start=start, end=end))[0]

    # ---- writing ---------------------------------------------------------------------------

    def ingest(self, data, *, kind="daily", symbol=None, tz="Asia/Kolkata"):
        """Add bars: a DataFrame (named ``symbol``) or a dict {symbol: DataFrame}, with a
        DatetimeIndex and Open/High/Low/Close[/Volume] columns (naive times are local time
        in ``tz``), checked as ``Backtest`` checks them.

        Rows already held with the same values add nothing; a held row given with another
        value is an error naming the first difference, and then nothing is written. The
        whole call is one commit: interrupted, it leaves the catalog as it was. Returns the
        number of bars added."""
        import pandas as pd
        kind = _check_name("kind", kind)
        if isinstance(data, pd.DataFrame):
            if symbol is None:
                raise TypeError("name the DataFrame's symbol: ingest(df, symbol='RELIANCE')")
            data = {symbol: data}
        if not isinstance(data, dict) or not data:
            raise TypeError("data must be a DataFrame of bars or a non-empty dict "
                            "{symbol: DataFrame}")
        prepared = {}
        for name, frame in data.items():
            name = _check_name("symbol", name)
            try:
                prepared[name] = bars_from_frame(frame, tz=tz)
            except DataError as e:
                raise DataError(f"symbol {name!r}: {e}") from e
        return self._commit(kind, prepared)

    def ingest_csv(self, folder, *, kind="daily", symbols=None, tz="Asia/Kolkata"):
        """Add every ``<SYMBOL>.csv`` of ``folder`` (or those of ``symbols``): the daily
        layout ``timestamp,open,high,low,close,volume[,oi]`` (times with their UTC offset)
        or the 1-minute layout ``datetime,symbol,open,high,low,close,volume`` (local times
        in ``tz``), told apart by the time column's name. One commit for the whole folder.
        Returns the number of bars added."""
        folder = os.fspath(folder)
        names = sorted(f[:-4] for f in os.listdir(folder) if f.lower().endswith(".csv"))
        if symbols is not None:
            wanted = [str(s) for s in ([symbols] if isinstance(symbols, str) else symbols)]
            missing = [s for s in wanted if s not in names]
            if missing:
                raise CatalogError(f"no CSV for symbol(s) {missing} in {folder}")
            names = wanted
        if not names:
            raise CatalogError(f"no .csv files in {folder}")
        frames = {}
        for name in names:
            path = os.path.join(folder, f"{name}.csv")
            try:
                frames[name] = read_csv_bars(path)
            except DataError as e:
                raise DataError(f"{path}: {e}") from e
        return self.ingest(frames, kind=kind, tz=tz)

    def vacuum(self):
        """Remove the files the index does not name: those a writer killed mid-write left
        behind (never read, only taking space). Not while another process writes to the
        catalog. Returns their paths."""
        index = self._index()
        named = {self._join(kind, symbol, f["path"])
                 for kind, held in index["kinds"].items()
                 for symbol, entry in held.items() for f in entry["files"].values()}
        named.add(self._join(INDEX))
        if self.local:
            found = [os.path.join(folder, f) for folder, _, files in os.walk(self.root)
                     for f in files]
        else:
            found = list(self.fs.find(self.root))
        orphans = sorted(p for p in found if p not in named
                         and (p.endswith(".parquet") or ".tmp-" in os.path.basename(p)))
        for p in orphans:
            self._remove(p)
        return orphans

    def _commit(self, kind, prepared):
        pa, _, pq = _pa()
        index = self._index()
        held_kind = index["kinds"].setdefault(kind, {})
        written: list = []  # new files, removed should the commit not happen
        superseded: list = []
        added = 0
        try:
            for symbol, bars in prepared.items():
                if not len(bars):
                    continue
                entry = held_kind.setdefault(symbol, {"tz": str(bars.tz), "files": {}})
                # Years of the symbol's own calendar (its zone as first stored, so a later
                # ingest in another zone splits the same rows the same way).
                years = labels(bars.timestamps, _zone(entry["tz"])).year.to_numpy()
                bounds = np.flatnonzero(np.diff(years)) + 1
                for lo, hi in zip(np.r_[0, bounds], np.r_[bounds, len(years)]):
                    year = str(int(years[lo]))
                    new = {c: getattr(bars, c)[lo:hi] for c in ("timestamps", *COLUMNS)}
                    old = entry["files"].get(year)
                    if old is not None:
                        path = self._join(kind, symbol, old["path"])
                        held = self._read(symbol, [path], ["timestamp", *COLUMNS], None, None)
                        merged, n_new = _merge(symbol, path, held, new, entry["tz"])
                        if n_new == 0:
                            continue
                    else:
                        merged, n_new = new, len(new["timestamps"])
                    name = f"{year}-{uuid.uuid4().hex[:12]}.parquet"
                    path = self._join(kind, symbol, name)
                    table = pa.Table.from_arrays(
                        [pa.array(merged["timestamps"].view("M8[ns]"),
                                  pa.timestamp("ns", tz="UTC"))]
                        + [pa.array(merged[c]) for c in COLUMNS], schema=_schema(entry["tz"]))
                    sink = pa.BufferOutputStream()
                    # Page checksums: a flipped bit in a file is an error on reading, not a
                    # wrong price.
                    pq.write_table(table, sink, compression="zstd", write_page_checksum=True)
                    written.append(path)
                    self._write_bytes(path, sink.getvalue().to_pybytes())
                    if old is not None:
                        superseded.append(self._join(kind, symbol, old["path"]))
                    ts = merged["timestamps"]
                    entry["files"][year] = {"path": name, "rows": int(len(ts)),
                                            "start": int(ts[0]), "end": int(ts[-1])}
                    added += n_new
            if not written:
                return 0
            if _before_commit is not None:
                _before_commit()
            self._write_bytes(self._join(INDEX), json.dumps(index, indent=1).encode())
        except BaseException:
            for p in written:
                self._remove(p)
            raise
        for p in superseded:
            self._remove(p)
        return added


def _open(url, storage_options):
    return Catalog(url, **storage_options)


def _fsync_dir(path):
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:  # pragma: no cover - platforms without directory handles
        return
    try:
        os.fsync(fd)
    except OSError:  # pragma: no cover
        pass
    finally:
        os.close(fd)


def _numpy(column, dtype):
    """A column as a contiguous NumPy array: zero-copy for one chunk without nulls."""
    if column.num_chunks == 1:
        values = column.chunk(0).to_numpy(zero_copy_only=False)
    else:
        values = column.to_numpy()
    if values.dtype.kind == "M":
        values = values.view(np.int64)
    return np.ascontiguousarray(values, dtype=dtype)


def _merge(symbol, path, held, new, tz):
    """The held rows and the new ones as one sorted set, and how many are new; a row at a
    held time with other values is refused, naming the first."""
    old = {"timestamps": _numpy(held.column("timestamp"), np.int64)}
    for c in COLUMNS:
        old[c] = _numpy(held.column(c), np.float64)
    t_old, t_new = old["timestamps"], new["timestamps"]
    pos = np.searchsorted(t_old, t_new)
    inside = pos < len(t_old)
    same = np.zeros(len(t_new), dtype=bool)
    same[inside] = t_old[pos[inside]] == t_new[inside]
    if same.any():
        at_old, at_new = pos[same], np.flatnonzero(same)
        for c in COLUMNS:
            a, b = old[c][at_old], new[c][at_new]
            differ = a.view(np.int64) != b.view(np.int64)  # bit for bit: -0.0 is not 0.0
            if differ.any():
                k = int(np.argmax(differ))
                when = labels(np.array([t_new[at_new[k]]]), _zone(tz))[0]
                raise DataError(f"symbol {symbol!r}: the bar at {when} is already held with "
                                f"{c} = {a[k]!r}, the new data has {b[k]!r} ({path}); "
                                f"nothing was written")
    fresh = ~same
    n_new = int(fresh.sum())
    if n_new == 0:
        return old, 0
    ts = np.concatenate([t_old, t_new[fresh]])
    order = np.argsort(ts, kind="stable")
    merged = {"timestamps": ts[order]}
    for c in COLUMNS:
        merged[c] = np.concatenate([old[c], new[c][fresh]])[order]
    return merged, n_new


def read_csv_bars(path):
    """A CSV of bars in either of the layouts ``ingest_csv`` takes, as a DataFrame with a
    DatetimeIndex (tz-aware for the daily layout, naive local time for the 1-minute one)."""
    import pandas as pd
    df = pd.read_csv(path)
    lowered = {str(c).lower(): c for c in df.columns}
    time_col = next((lowered[c] for c in ("timestamp", "datetime", "date", "time")
                     if c in lowered), None)
    if time_col is None:
        raise DataError(f"no time column (timestamp or datetime) among {list(df.columns)}")
    text = df[time_col].astype(str)
    has_offset = text.str.contains(r"[+-]\d\d:?\d\d$|Z$", regex=True)
    if has_offset.all():
        index = pd.DatetimeIndex(pd.to_datetime(text, utc=True, format="ISO8601"))
        # Labelled in the offset the file gives (the first row's), as read by hand.
        first = pd.Timestamp(text.iloc[0])
        index = index.tz_convert(first.tzinfo)
    elif has_offset.any():
        raise DataError(f"column {time_col!r} mixes times with and without a UTC offset")
    else:
        index = pd.DatetimeIndex(pd.to_datetime(text, format="ISO8601"))
    out = df.drop(columns=[c for c in (time_col, lowered.get("symbol")) if c is not None])
    out.index = index
    return out
