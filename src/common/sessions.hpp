// Lengths of the exchanges' continuous sessions in minutes: intraday bars are annualised by
// 252 trading days times the bars one session holds. Unset, a run assumes the NSE's.
#pragma once

namespace quillon::common {

inline constexpr double kNseSessionMinutes = 375.0;  // equity, 09:15-15:30 IST
inline constexpr double kMcxSessionMinutes = 870.0;  // commodities, 09:00-23:30 IST
inline constexpr double kCdsSessionMinutes = 480.0;  // currency derivatives, 09:00-17:00 IST

}  // namespace quillon::common
