"""A tiny plain-Python model of the shared ledger of a multi-instrument session, for
fee-free, slippage-free scenarios: the pool's cash, the initial margin each instrument locks,
the open positions and the marks, and the ledger's formulas of portfolio equity, free
capital and the portfolio maintenance requirement. Fed with the fills the session reports, it
predicts cash(), free_capital(), equity() and the margin check independently of the engine's
write-back arithmetic."""

from reference import metric_blocks as MB


class Ledger:
    def __init__(self, initial_capital, account="cash", leverage=1.0, multipliers=None):
        self.pool = initial_capital
        self.account = account
        self.leverage = leverage
        self.locked = {}      # instrument -> {position key: amount}
        self.positions = {}   # instrument -> [(key, direction, entry, size)]
        self.marks = {}       # instrument -> last bar close / trade price
        self.multipliers = multipliers or {}
        self.marker = MB.Marker("kernel", initial_capital)
        self.equity_curve = []

    def mult(self, i):
        return self.multipliers.get(i, 1.0)

    def initial_rate(self):
        return 1.0 / max(self.leverage, 1.0)

    def maintenance_rate(self):
        r = self.initial_rate()
        return r / 2.0 if r < 1.0 else 0.0

    def enter(self, i, key, direction, price, size):
        m = self.mult(i)
        self.positions.setdefault(i, []).append((key, direction, price, size))
        if self.account == "cash":
            self.pool -= price * size * m
        else:
            self.locked.setdefault(i, {})[key] = self.initial_rate() * price * size * m

    def exit(self, i, key, price):
        m = self.mult(i)
        kept = []
        for k, d, entry, size in self.positions.get(i, []):
            if k != key:
                kept.append((k, d, entry, size))
                continue
            if self.account == "cash":
                self.pool += size * m * (entry + d * (price - entry))
            else:
                self.pool += d * (price - entry) * size * m
                del self.locked[i][k]
        self.positions[i] = kept

    def mark(self, i, price):
        self.marks[i] = price

    def cash(self):
        return self.pool

    def locked_total(self):
        return sum(sum(v.values()) for v in self.locked.values())

    def free_capital(self):
        return self.pool - self.locked_total() if self.account == "margin" else self.pool

    def equity(self):
        v = self.pool
        for i, mark in self.marks.items():
            m = self.mult(i)
            for _, d, entry, size in self.positions.get(i, []):
                if self.account == "cash":
                    v += size * m * (entry + d * (mark - entry))
                else:
                    v += d * (mark - entry) * size * m
        return v

    def requirement(self):
        t = 0.0
        for i, mark in self.marks.items():
            t += self.maintenance_rate() * sum(size * mark * self.mult(i)
                                               for _, _, _, size in self.positions.get(i, []))
        return t

    def sample(self):
        """One equity sample: (equity, drawdown percent) as the session's recorder keeps it."""
        v = self.equity()
        self.equity_curve.append(v)
        return v, self.marker.mark(v)[0]
