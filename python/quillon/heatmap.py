"""A sweep's metric over two parameters as a heatmap: interactive (Bokeh, a value on hover,
zoom and pan) or a static matplotlib figure (for ``ax=``, an image path or ``static=True``),
each imported only when drawn. The static figure lays itself out around its labels
(constrained layout), so long parameter values and metric names are never clipped."""

from __future__ import annotations

import numpy as np

__all__ = ["plot_heatmap"]


def plot_heatmap(df, x, y, metric, *, agg=None, ax=None, cmap="viridis", annotate=None,
                 fmt="{:.2f}", static=False, path=None):
    """A heatmap of ``metric`` with parameter ``x`` across and ``y`` down, from a sweep
    table. Each (x, y) cell must hold one row -- filter the table to one symbol and fixed
    other parameters -- unless ``agg`` ("mean", "max", "median", ...) says how to combine
    the rows that share a cell. Cells without a row stay blank. Values are written in the
    cells when there are few enough of them (``annotate``).

    Returns an interactive ``quillon.charts.Chart`` (written to ``path`` when it ends in
    .html); with ``ax=``, an image ``path`` or ``static=True`` a matplotlib Figure (saved
    to ``path`` when given)."""
    for column in (x, y, metric):
        if column not in df.columns:
            raise KeyError(f"{column!r} is not a column of the table "
                           f"({', '.join(map(str, df.columns))})")
    if agg is None:
        if df.duplicated([x, y]).any():
            raise ValueError(f"several rows share an ({x}, {y}) cell: filter the table (one "
                             f"symbol, the other parameters fixed) or pass agg='mean', 'max' ...")
        grid = df.pivot(index=y, columns=x, values=metric)
    else:
        grid = df.pivot_table(index=y, columns=x, values=metric, aggfunc=agg)
    grid = grid.sort_index().sort_index(axis=1)
    values = grid.to_numpy(dtype=float)
    if annotate is None:
        annotate = values.size <= 144
    from .charts import wants_static
    if ax is None and not static and not wants_static(path):
        from .charts import heatmap_chart
        chart = heatmap_chart(grid, str(x), str(y), str(metric), cmap, annotate, fmt)
        if path is not None:
            chart.save(path)
        return chart

    import matplotlib
    if ax is None:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        # Wide enough for the title and the x label: a layout can move the axes out of
        # a label's way, not shorten a line of text wider than the figure.
        # The colorbar's label and the y label run upwards: tall enough for them too.
        across = max(len(str(metric)), len(str(x)))
        upward = max(len(str(metric)), len(str(y)))
        fig = Figure(figsize=(max(1.0 + 0.5 * max(4, values.shape[1]), 1.0 + 0.11 * across),
                              max(1.0 + 0.4 * max(4, values.shape[0]), 1.0 + 0.11 * upward)),
                     layout="constrained")
        FigureCanvasAgg(fig)
        ax = fig.add_subplot()
    else:
        fig = ax.figure
    image = ax.imshow(np.ma.masked_invalid(values), origin="lower", aspect="auto",
                      cmap=matplotlib.colormaps[cmap] if isinstance(cmap, str) else cmap)
    ax.set_xticks(range(values.shape[1]), [str(v) for v in grid.columns])
    ax.set_yticks(range(values.shape[0]), [str(v) for v in grid.index])
    ax.set_xlabel(str(x))
    ax.set_ylabel(str(y))
    ax.set_title(str(metric))
    fig.colorbar(image, ax=ax, label=str(metric))
    if annotate:
        for i in range(values.shape[0]):
            for j in range(values.shape[1]):
                if np.isfinite(values[i, j]):
                    ax.text(j, i, fmt.format(values[i, j]), ha="center", va="center",
                            fontsize=7, color="white")
    if path is not None:
        fig.savefig(path)
    return fig
