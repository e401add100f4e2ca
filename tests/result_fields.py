"""The names of the result records' fields, for the tests that compare whole results with a
plain-Python twin: every metric of the block, every trade field, and the ratios that read as
None when unbounded."""

OPTIONAL_RATIOS = {"sortino_ratio", "calmar_ratio", "omega_ratio", "profit_factor",
                   "payoff_ratio", "recovery_factor"}
METRICS = [
    "total_return_pct", "sharpe_ratio", "sortino_ratio", "calmar_ratio", "omega_ratio",
    "max_drawdown_pct", "max_drawdown_duration", "win_rate_pct", "profit_factor", "expectancy",
    "sqn", "total_trades", "total_closed_trades", "total_open_trades", "open_trade_pnl",
    "winning_trades", "losing_trades", "start_value", "end_value", "total_fees_paid",
    "best_trade_pct", "worst_trade_pct", "avg_trade_return_pct", "avg_win_pct", "avg_loss_pct",
    "avg_winning_duration", "avg_losing_duration", "max_consecutive_wins",
    "max_consecutive_losses", "avg_holding_period", "exposure_pct", "payoff_ratio",
    "recovery_factor", "total_turnover",
]
TRADE_FIELDS = ["id", "symbol", "entry_idx", "exit_idx", "entry_price", "exit_price", "size",
                "direction", "pnl", "return_pct", "entry_time", "exit_time", "fees",
                "entry_fees", "exit_fees", "exit_reason"]
