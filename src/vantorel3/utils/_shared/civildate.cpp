// Calendar arithmetic over day counts since 1970-01-01.
#include "vantorel3/utils/_shared/civildate.hpp"

namespace vantorel::utils {

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    // Truncation is corrected down when the signs differ: -7/2 gives -3, remainder -1, so -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

void civil_from_days(int64_t days, int64_t &year, int64_t &month, int64_t &day) {
    const int64_t z = days + 719468;
    // Eras of 400 years (146097 days), floored so negative counts fall in the era before.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March, so January and February belong to the following year.
    month = mp < 10 ? mp + 3 : mp - 9;
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Day 0 gives (0+3)%7+1 = 4, Thursday; the double modulo keeps negatives in range, so -1 gives 3.
int64_t iso_weekday(int64_t days) { return ((days % 7 + 7) % 7 + 3) % 7 + 1; }

}  // namespace vantorel::utils
