"""The textbook warm-up of each batch indicator output: the index of its first value, stated
from what each computation needs, not read from the code. The C++ tests check each declared
lookback function against these; the Python tests check the NaN prefix each indicator
actually produces against them, so together the declared lookback is the real warm-up."""

# name of the lookback function -> warm-up for (period, second period)
WARM_UP = {
    "sma": lambda p, r: p - 1,
    "ema": lambda p, r: p - 1,
    # The first RSI needs p price changes, so p + 1 prices.
    "rsi": lambda p, r: p,
    # macd: p is the slow period, r the signal period.
    "macd_line": lambda p, r: p - 1,
    "macd_signal": lambda p, r: (p - 1) + (r - 1),
    # stochastic: p is the %K period, r the %D period.
    "stochastic_k": lambda p, r: p - 1,
    "stochastic_d": lambda p, r: (p - 1) + (r - 1),
    "atr": lambda p, r: p - 1,
    "bollinger": lambda p, r: p - 1,
    # p bars for the first directional sums, then p DX values averaged.
    "adx": lambda p, r: 2 * p - 1,
    # No period: a value from the first bar (once volume has traded).
    "vwap": lambda p, r: 0,
    "supertrend": lambda p, r: p - 1,
    "rolling": lambda p, r: p - 1,
}


def warm_up(name, p=0, r=0):
    return WARM_UP[name](p, r)
