// The defaults qtd pack gives a document, as library calls: DOCNAME from a
// path, DATE from a time or SOURCE_DATE_EPOCH, and the check of a DATE.
#include <cstring>

#include "api/api.h"

namespace {

// The years a DATE's four digits can name.
constexpr int FIRST_YEAR = 0;
constexpr int64_t SECONDS_PER_DAY = 86400;
// 9999-12-31 23:59:59 UTC, the last second a DATE can hold.
constexpr int64_t LAST_SECOND = 253402300799LL;

constexpr bool leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }
constexpr int days_in_year(int year) { return leap(year) ? 366 : 365; }
int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the first day of `year`.
constexpr int64_t days_before(int year) {
  int64_t days = 0;
  for (int y = 1970; y < year; ++y) days += days_in_year(y);
  for (int y = year; y < 1970; ++y) days -= days_in_year(y);
  return days;
}
// 0000-01-01 00:00:00 UTC, the first second a DATE can hold.
constexpr int64_t FIRST_SECOND = days_before(FIRST_YEAR) * SECONDS_PER_DAY;

// Writes `value` (not negative) as `width` decimal digits; returns the end.
char* put_digits(char* out, int value, int width) {
  for (int k = width - 1; k >= 0; --k, value /= 10) out[k] = static_cast<char>('0' + value % 10);
  return out + width;
}

// The parts of a DATE, YYYYMMDDhhmm.
struct DateParts {
  int year, month, day, hour, minute;
};

// Reads twelve digits that name a real minute; false for anything else.
bool read_date(const char* text, DateParts* parts) {
  if (text == nullptr || std::strlen(text) != QTD_DATE_SIZE - 1) return false;
  for (size_t k = 0; k + 1 < QTD_DATE_SIZE; ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  const auto number = [text](int at, int width) {
    int value = 0;
    for (int k = at; k < at + width; ++k) value = value * 10 + (text[k] - '0');
    return value;
  };
  *parts = {number(0, 4), number(4, 2), number(6, 2), number(8, 2), number(10, 2)};
  return parts->month >= 1 && parts->month <= 12 && parts->day >= 1 &&
         parts->day <= days_in_month(parts->year, parts->month) && parts->hour <= 23 && parts->minute <= 59;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

}  // namespace

extern "C" {

qtd_status qtd_docname_from_path(const char* path, char* docname) {
  if (path == nullptr || docname == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  // The last extension; a leading dot (a hidden file) starts none.
  const char* dot = std::strrchr(name, '.');
  size_t length = dot != nullptr && dot != name ? static_cast<size_t>(dot - name) : std::strlen(name);
  if (length > QTD_VALUE_MAX) {
    // Cut before the byte that would pass the slot, back to a character's
    // first byte (one that is not 10xxxxxx).
    length = QTD_VALUE_MAX;
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  // Each control byte becomes '_', so that the name is one that qtd pack
  // --docname and qtd set accept, and cannot steer a terminal it reaches.
  for (size_t k = 0; k < length; ++k) {
    docname[k] = control_byte(static_cast<unsigned char>(name[k])) ? '_' : name[k];
  }
  docname[length] = '\0';
  return QTD_OK;
}

qtd_status qtd_date_from_time(int64_t seconds, char* date) {
  if (date == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  date[0] = '\0';
  if (seconds > LAST_SECOND || seconds < FIRST_SECOND) return QTD_ERROR_INVALID_ARGUMENT;
  int64_t day = floor_div(seconds, SECONDS_PER_DAY);
  const int64_t second_of_day = seconds - day * SECONDS_PER_DAY;
  // The year and month that hold `day`, counted from 1970 either way.
  int year = 1970;
  while (day < 0) day += days_in_year(--year);
  while (day >= days_in_year(year)) day -= days_in_year(year++);
  int month = 1;
  while (day >= days_in_month(year, month)) day -= days_in_month(year, month++);
  char* out = date;
  out = put_digits(out, year, 4);
  out = put_digits(out, month, 2);
  out = put_digits(out, static_cast<int>(day) + 1, 2);
  out = put_digits(out, static_cast<int>(second_of_day / 3600), 2);
  out = put_digits(out, static_cast<int>(second_of_day / 60 % 60), 2);
  *out = '\0';
  return QTD_OK;
}

qtd_status qtd_date_from_epoch(const char* epoch, char* date) {
  if (date != nullptr) date[0] = '\0';
  if (epoch == nullptr || epoch[0] == '\0' || date == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  int64_t seconds = 0;
  for (const char* p = epoch; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return QTD_ERROR_INVALID_ARGUMENT;
    seconds = seconds * 10 + (*p - '0');
    if (seconds > LAST_SECOND) return QTD_ERROR_INVALID_ARGUMENT;
  }
  return qtd_date_from_time(seconds, date);
}

int qtd_date_valid(const char* text) {
  DateParts parts;
  return read_date(text, &parts) ? 1 : 0;
}

qtd_status qtd_time_from_date(const char* date, int64_t* seconds) {
  if (seconds != nullptr) *seconds = 0;
  DateParts parts;
  if (seconds == nullptr || !read_date(date, &parts)) return QTD_ERROR_INVALID_ARGUMENT;
  int64_t days = days_before(parts.year) + parts.day - 1;
  for (int month = 1; month < parts.month; ++month) days += days_in_month(parts.year, month);
  *seconds = days * SECONDS_PER_DAY + parts.hour * 3600 + parts.minute * 60;
  return QTD_OK;
}

}  // extern "C"
