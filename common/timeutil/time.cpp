/*
 * Implements a time value held as seconds from kZeroUnix, plus nanoseconds and a UTC offset. It
 * converts to and from calendar fields with day-count arithmetic instead of the C library. It
 * formats RFC 3339 and RFC 1123 with a numeric zone, and parses those two forms with a small
 * cursor. Local offsets come from localtime_r, but a process-wide zone state, checked on first
 * use, switches local times to UTC when TZ names a file that is not regular or gives an offset of
 * a day or more. That state keeps a warning for TakeZoneWarning to hand out once.
 */
#include "common/timeutil/time.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

namespace ferncastle::timeutil {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting the year from March puts the leap day last. A 400-year era is 146097 days, and 719468
  // days separate 0000-03-01 from 1970-01-01. Tracing 1970-01-01: y 1969, era 4, yoe 369, mp 10,
  // doy 306, doe 135080, and 584388 + 135080 - 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 before dividing makes the era round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. The day count is moved to start at 0000-03-01 and split into eras. The
// year of the era is found by removing the leap days of each 4, 100 and 400 years before dividing
// by 365.
void CivilFromDays(int64_t z, Civil& out) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so its values 10 and 11 are January and February; those fall in
  // the next year, which the year line adds.
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
}

// Rounds toward negative infinity. FloorDiv(-1, 86400) is -1 where plain division gives 0, so an
// instant just before 1970 falls on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The table is indexed by m - 1, so m must be 1 to 12; Build tests the month before it calls this.
int DaysIn(int64_t y, int m) {
  static constexpr std::array<int, 12> kLen = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kLen[static_cast<size_t>(m - 1)];
}

// Any leftover seconds are dropped. An offset of -19800 gives -05:30, or -0530 without the colon.
// A zero offset gives Z only when zulu is set.
std::string Zone(int32_t offset, bool colon, bool zulu) {
  if (offset == 0 && zulu) {
    return "Z";
  }
  const char sign = offset < 0 ? '-' : '+';
  const int32_t abs = offset < 0 ? -offset : offset;
  return colon ? fmt::format("{}{:02}:{:02}", sign, abs / 3600, abs / 60 % 60)
               : fmt::format("{}{:02}{:02}", sign, abs / 3600, abs / 60 % 60);
}

// Negative years keep four digits after the sign, so -5 gives -0005.
std::string Year(int64_t y) { return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y); }

// A small cursor over text being parsed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  // Reads exactly n ASCII digits. If the text is short or holds a non-digit, it fails without
  // moving the cursor.
  bool Digits(size_t n, int64_t& out) {
    if (pos_ + n > text_.size()) {
      return false;
    }
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') {
        return false;
      }
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  // substr stops at the end of the text, so a tail that is too short compares unequal instead of
  // reading past it.
  bool Literal(std::string_view lit) {
    if (text_.substr(pos_, lit.size()) != lit) {
      return false;
    }
    pos_ += lit.size();
    return true;
  }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // At the end it returns '\0' without moving; the parsers' sign tests refuse that value.
  char Next() { return pos_ < text_.size() ? text_[pos_++] : '\0'; }
  [[nodiscard]] bool Done() const { return pos_ == text_.size(); }
  // Tries the words in order and takes the first one that matches at the cursor.
  bool Word(const auto& words, int& index) {
    for (size_t i = 0; i < words.size(); ++i) {
      if (Literal(words[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

errors::Result<Time> Build(const Civil& c, int32_t offset, std::string_view text,
                           std::string_view layout) {
  // Seconds above 59 are refused, as are days past the month's end, such as February 29 in a year
  // that is not a leap year. The month is checked first so that DaysIn only ever gets 1 to 12.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysIn(c.year, c.month) || c.hour > 23 ||
      c.minute > 59 || c.second > 59) {
    return {{}, errors::New(fmt::format("parsing time \"{}\": {} out of range", text, layout))};
  }
  return {Time::FromCivil(c, offset), nullptr};
}

errors::Error BadLayout(std::string_view text, std::string_view layout) {
  return errors::New(fmt::format("parsing time \"{}\" as \"{}\": cannot parse", text, layout));
}

}  // namespace

Time Time::FromUnix(int64_t unixSeconds, int32_t nanos, int32_t offsetSeconds) {
  Time t;
  t.seconds_ = unixSeconds - kZeroUnix;
  t.nanos_ = nanos;
  t.offset_ = offsetSeconds;
  return t;
}

// The fields are local to offsetSeconds, so the offset is subtracted to reach UTC: 10:00 at +3600
// is 09:00 UTC.
Time Time::FromCivil(const Civil& civil, int32_t offsetSeconds) {
  const int64_t days = DaysFromCivil(civil.year, civil.month, civil.day);
  const int64_t local =
      days * kSecondsPerDay + civil.hour * 3600 + civil.minute * 60 + civil.second;
  return FromUnix(local - offsetSeconds, civil.nanosecond, offsetSeconds);
}

// Only the offset used for display changes; the instant stays the same.
Time Time::In(int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Local() const { return In(LocalOffset(Unix())); }

Civil Time::Fields() const {
  Civil c;
  // Adds the offset to get local seconds, then splits them with floor division, so secs stays in 0
  // to 86399 even before 1970.
  const int64_t local = Unix() + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  CivilFromDays(days, c);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nanos_;
  // days % 7 can be negative, and adding 11 brings it back to 0 to 6 with 0 as Sunday: day -1
  // gives 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

std::string Time::FormatRFC3339() const {
  const Civil c = Fields();
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}", Year(c.year), c.month, c.day, c.hour,
                     c.minute, c.second, Zone(offset_, true, true));
}

std::string Time::FormatRFC3339Nano() const {
  const Civil c = Fields();
  std::string fraction;
  // Trailing zeros are trimmed, so 500000000 ns gives .5, and a zero nanosecond value gives no
  // fraction at all.
  if (nanos_ != 0) {
    fraction = fmt::format(".{:09}", nanos_);
    while (fraction.back() == '0') {
      fraction.pop_back();
    }
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", Year(c.year), c.month, c.day, c.hour,
                     c.minute, c.second, fraction, Zone(offset_, true, true));
}

std::string Time::FormatRFC1123Z() const {
  const Civil c = Fields();
  // The zone is written without a colon and never as Z.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} {}", kDays[static_cast<size_t>(c.weekday)],
                     c.day, kMonths[static_cast<size_t>(c.month - 1)], Year(c.year), c.hour,
                     c.minute, c.second, Zone(offset_, false, false));
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  const int64_t seconds = seconds_ - other.seconds_;
  const int64_t nanos = nanos_ - other.nanos_;
  // int64 nanoseconds reach about 292 years either way.
  if (seconds > kMax / 1000000000 - 1) {
    return std::chrono::nanoseconds(kMax);
  }
  if (seconds < kMin / 1000000000 + 1) {
    return std::chrono::nanoseconds(kMin);
  }
  return std::chrono::nanoseconds(seconds * 1000000000 + nanos);
}

namespace {

// Offsets of a day or more have no RFC 3339 form.
constexpr long kMaxOffset = kSecondsPerDay - 1;

// Whether local times are shown in UTC instead of the zone TZ names, and the
// warning about it that the program has not yet logged.
struct zoneState {
  std::mutex mutex;
  bool utc = false;
  std::string warning;

  // Only the first reason is kept. Later calls find utc already set and change nothing, and utc
  // never returns to false.
  void useUTC(std::string why) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!utc) {
      utc = true;
      warning = std::move(why);
    }
  }
};

// The zone file TZ makes the C library read: TZ with its leading ":" removed,
// taken as is when absolute, else inside TZDIR (/usr/share/zoneinfo by
// default). Empty when TZ names no file (unset or empty: the default zone).
std::string zoneFile(const char* tz) {
  if (tz == nullptr) {
    return {};
  }
  std::string_view name = tz;
  if (!name.empty() && name.front() == ':') {
    name.remove_prefix(1);
  }
  if (name.empty()) {
    return {};
  }
  if (name.front() == '/') {
    return std::string(name);
  }
  const char* dir = std::getenv("TZDIR");
  // An empty TZDIR counts as unset.
  const std::string base = dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
  return base + "/" + std::string(name);
}

// Allows plus or minus 86399 seconds, one second short of a day either way.
bool offsetInRange(long offset) { return offset >= -kMaxOffset && offset <= kMaxOffset; }

zoneState& zone() {
  // Checked once, before the C library first loads the zone: opening a FIFO
  // there would wait for a writer for ever.
  static zoneState* z = [] {
    auto* made = new zoneState();  // never destroyed: times are taken at exit too
    const char* tz = std::getenv("TZ");
    const std::string file = zoneFile(tz);
    struct stat st {};
    // A file that stat cannot reach is not treated as a problem here.
    if (!file.empty() && ::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      made->useUTC(fmt::format(
          "TZ \"{}\" names {}, which is not a regular file: times are shown in UTC", tz, file));
      return made;
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Only the current instant is sampled here; LocalOffset checks every later instant as well.
    if (localtime_r(&now, &tm) != nullptr && !offsetInRange(tm.tm_gmtoff)) {
      made->useUTC(
          fmt::format("TZ \"{}\" gives an offset of 24 hours or more: times are shown in UTC",
                      tz != nullptr ? tz : ""));
    }
    return made;
  }();
  return *z;
}

}  // namespace

// Once UTC mode is set, each call returns 0. Otherwise localtime_r gives the offset for that
// instant, and a failed conversion also yields 0. The lock is released before localtime_r runs and
// is retaken inside useUTC.
int32_t LocalOffset(int64_t unixSeconds) {
  zoneState& z = zone();
  {
    const std::lock_guard<std::mutex> lock(z.mutex);
    if (z.utc) {
      return 0;
    }
  }
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    return 0;
  }
  if (!offsetInRange(tm.tm_gmtoff)) {
    // A rule may reach such an offset at some instants only.
    z.useUTC(fmt::format("TZ \"{}\" gives an offset of 24 hours or more: times are shown in UTC",
                         std::getenv("TZ") != nullptr ? std::getenv("TZ") : ""));
    return 0;
  }
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// The exchange leaves an empty string, so the warning is handed out once and later calls get an
// empty one.
std::string TakeZoneWarning() {
  zoneState& z = zone();
  const std::lock_guard<std::mutex> lock(z.mutex);
  return std::exchange(z.warning, std::string());
}

Time NowUTC() {
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  return Time::FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), 0);
}

// The first call also builds the zone state, through LocalOffset.
Time Now() { return NowUTC().Local(); }

errors::Result<Time> ParseRFC3339(std::string_view text) {
  constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  Scanner s(text);
  Civil c;
  int64_t v = 0;
  // Lower-case t and z and a comma before the fraction are accepted as well. Ranges are checked by
  // Build only after the whole text has matched.
  if (!s.Digits(4, c.year) || !s.Literal("-") || !s.Digits(2, v)) {
    return {{}, BadLayout(text, kLayout)};
  }
  c.month = static_cast<int>(v);
  if (!s.Literal("-") || !s.Digits(2, v)) {
    return {{}, BadLayout(text, kLayout)};
  }
  c.day = static_cast<int>(v);
  if (!(s.Literal("T") || s.Literal("t")) || !s.Digits(2, v)) {
    return {{}, BadLayout(text, kLayout)};
  }
  c.hour = static_cast<int>(v);
  if (!s.Literal(":") || !s.Digits(2, v)) {
    return {{}, BadLayout(text, kLayout)};
  }
  c.minute = static_cast<int>(v);
  if (!s.Literal(":") || !s.Digits(2, v)) {
    return {{}, BadLayout(text, kLayout)};
  }
  c.second = static_cast<int>(v);
  if (s.Literal(".") || s.Literal(",")) {
    int digits = 0;
    int32_t nanos = 0;
    while (s.Peek('0') || s.Peek('1') || s.Peek('2') || s.Peek('3') || s.Peek('4') || s.Peek('5') ||
           s.Peek('6') || s.Peek('7') || s.Peek('8') || s.Peek('9')) {
      const char d = s.Next();
      // More than nine fraction digits are consumed, but only the first nine count.
      if (digits < 9) {
        nanos = nanos * 10 + (d - '0');
      }
      ++digits;
    }
    if (digits == 0) {
      return {{}, BadLayout(text, kLayout)};
    }
    // Shorter fractions are scaled to nanoseconds: .123 becomes 123000000.
    for (int i = digits; i < 9; ++i) {
      nanos *= 10;
    }
    c.nanosecond = nanos;
  }
  int32_t offset = 0;
  if (s.Literal("Z") || s.Literal("z")) {
    offset = 0;
  } else {
    // At the end of the text, Next gives '\0', which the sign test refuses.
    const char sign = s.Next();
    int64_t hh = 0;
    int64_t mm = 0;
    if ((sign != '+' && sign != '-') || !s.Digits(2, hh) || !s.Literal(":") || !s.Digits(2, mm) ||
        hh > 23 || mm > 59) {
      return {{}, BadLayout(text, kLayout)};
    }
    offset = static_cast<int32_t>((hh * 3600 + mm * 60) * (sign == '-' ? -1 : 1));
  }
  // Text left after the zone gets its own error instead of the layout error.
  if (!s.Done()) {
    return {{}, errors::New(fmt::format("parsing time \"{}\": extra text", text))};
  }
  return Build(c, offset, text, kLayout);
}

errors::Result<Time> ParseRFC1123Z(std::string_view text) {
  constexpr std::string_view kLayout = "Mon, 02 Jan 2006 15:04:05 -0700";
  Scanner s(text);
  Civil c;
  int index = 0;
  int64_t v = 0;
  // Day and month names must match the three-letter forms exactly, including case. The weekday is
  // read but not compared with the date.
  if (!s.Word(kDays, index) || !s.Literal(", ") || !s.Digits(2, v)) {
    return {{}, BadLayout(text, kLayout)};
  }
  c.day = static_cast<int>(v);
  if (!s.Literal(" ") || !s.Word(kMonths, index) || !s.Literal(" ") || !s.Digits(4, c.year)) {
    return {{}, BadLayout(text, kLayout)};
  }
  c.month = index + 1;
  if (!s.Literal(" ") || !s.Digits(2, v)) {
    return {{}, BadLayout(text, kLayout)};
  }
  c.hour = static_cast<int>(v);
  if (!s.Literal(":") || !s.Digits(2, v)) {
    return {{}, BadLayout(text, kLayout)};
  }
  c.minute = static_cast<int>(v);
  if (!s.Literal(":") || !s.Digits(2, v)) {
    return {{}, BadLayout(text, kLayout)};
  }
  c.second = static_cast<int>(v);
  // Without a space before the zone, the sign stays '\0' and the sign test fails.
  const char sign = (s.Literal(" ") ? s.Next() : '\0');
  int64_t hh = 0;
  int64_t mm = 0;
  if ((sign != '+' && sign != '-') || !s.Digits(2, hh) || !s.Digits(2, mm) || !s.Done() ||
      mm > 59) {
    return {{}, BadLayout(text, kLayout)};
  }
  const auto offset = static_cast<int32_t>((hh * 3600 + mm * 60) * (sign == '-' ? -1 : 1));
  return Build(c, offset, text, kLayout);
}

}  // namespace ferncastle::timeutil
