"""One figure of a run: the price with every entry and exit, the equity against buying and
holding, and the drawdown.

The figure is built on matplotlib's object interface with its own Agg canvas, never through
pyplot: it needs no display, leaves pyplot's global figure list alone (a loop drawing
hundreds of runs leaks nothing), and works the same in a script, a server and a notebook
(where a returned Figure shows itself). matplotlib is imported here only, so ``import
quillon`` does not pay for it."""

from __future__ import annotations

__all__ = ["plot", "figure_png"]

_ENTRY, _EXIT = "#1a9850", "#d73027"


def _matplotlib():
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as e:
        raise ImportError("plots need matplotlib: pip install 'quillon[plot]' "
                          "(or pip install matplotlib)") from e
    return Figure, FigureCanvasAgg


def _price_panel(ax, result):
    trades = result.trades
    bars = result.bars
    if isinstance(bars, dict):
        for symbol, b in bars.items():
            (line,) = ax.plot(b.index, b.close, linewidth=0.9, label=symbol)
            mine = trades[trades["symbol"] == symbol]
            ax.scatter(mine["entry_time"], mine["entry_price"], marker="^", s=28,
                       color=line.get_color(), edgecolors=_ENTRY, zorder=3)
            ax.scatter(mine["exit_time"], mine["exit_price"], marker="v", s=28,
                       color=line.get_color(), edgecolors=_EXIT, zorder=3)
        ax.set_yscale("log")  # symbols at very different price levels share the panel
        ax.legend(loc="upper left", fontsize="small", ncol=min(len(bars), 4))
        ax.set_ylabel("price (log)")
        return
    ax.plot(bars.index, bars.close, color="#404040", linewidth=0.9, label="close")
    longs = trades["direction"] > 0
    # A side that never traded gets no marker and no legend entry.
    if longs.any():
        ax.scatter(trades.loc[longs, "entry_time"], trades.loc[longs, "entry_price"],
                   marker="^", s=36, color=_ENTRY, label="buy", zorder=3)
    if (~longs).any():
        ax.scatter(trades.loc[~longs, "entry_time"], trades.loc[~longs, "entry_price"],
                   marker="v", s=36, color=_EXIT, label="sell short", zorder=3)
    ax.scatter(trades["exit_time"], trades["exit_price"], marker="x", s=30, color="#2b83ba",
               label="exit", zorder=3)
    ax.set_ylabel("price")
    ax.legend(loc="upper left", fontsize="small", ncol=4)


def plot(result, path=None, *, title=None, figsize=(11.0, 7.5), dpi=110):
    """The run's figure: price with entries (triangles) and exits (crosses), equity against
    buy-and-hold (same capital and costs, through the engine), drawdown. Returns the
    matplotlib Figure; with ``path`` also saves it there (the format from the suffix)."""
    Figure, FigureCanvasAgg = _matplotlib()
    fig = Figure(figsize=figsize, dpi=dpi)
    FigureCanvasAgg(fig)
    grid = fig.add_gridspec(3, 1, height_ratios=[3, 2, 1], hspace=0.08)
    price = fig.add_subplot(grid[0])
    equity = fig.add_subplot(grid[1], sharex=price)
    drawdown = fig.add_subplot(grid[2], sharex=price)
    if result.bars is not None:
        _price_panel(price, result)
    curve = result.equity
    equity.plot(curve.index, curve.to_numpy(), color="#2166ac", linewidth=1.2, label="strategy")
    hold = result.buy_and_hold()
    if hold is not None:
        equity.plot(hold.index, hold.to_numpy(), color="#999999", linewidth=0.9,
                    label="buy and hold")
    equity.set_ylabel("equity")
    equity.legend(loc="upper left", fontsize="small")
    dd = result.drawdown
    drawdown.fill_between(dd.index, -dd.to_numpy(), 0.0, color=_EXIT, alpha=0.45,
                          linewidth=0)
    drawdown.set_ylabel("drawdown %")
    for ax in (price, equity, drawdown):
        ax.grid(alpha=0.25)
    for ax in (price, equity):
        ax.tick_params(labelbottom=False)
    m = result.raw.metrics
    from .charts import run_title
    name = title or run_title(result)
    price.set_title(f"{name}: return {m.total_return_pct:.2f}%, Sharpe {m.sharpe_ratio:.2f}, "
                    f"max drawdown {m.max_drawdown_pct:.2f}%, {m.total_trades} trades",
                    fontsize="medium")
    fig.subplots_adjust(left=0.08, right=0.98, top=0.95, bottom=0.06)
    if path is not None:
        fig.savefig(path)
    return fig


def figure_png(fig):
    """The figure as PNG bytes."""
    import io
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png")
    return buffer.getvalue()

