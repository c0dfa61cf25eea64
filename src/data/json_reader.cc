#include "data/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/format.h"
#include "foundation/text_tools.h"
#include "foundation/time_value.h"

namespace gnss::json {
namespace {

constexpr std::string_view kObjectNotClosed = "缺少对象的结束返回符}";
constexpr std::string_view kArrayNotClosed = "缺少数组结构的结束返回符]";
constexpr std::string_view kNoKeyQuote = "缺少键值开始的\"";
constexpr std::string_view kNoTextEnd = "缺少字符串结束\"";
constexpr std::string_view kNoColon = "缺少键值分隔符：";
constexpr std::string_view kNoComma = "缺少值分隔符,";
constexpr std::string_view kTrailing = "未知的错误";
constexpr std::string_view kInvalid = "无效的Json格式";
constexpr std::string_view kNoMemory = "JSON解析所需的内存超过了可用的预算";
constexpr size_t kExcerptMax = 32;

constexpr std::array<bool, 256> MakeTable(std::string_view chars) {
  std::array<bool, 256> t{};
  for (char c : chars) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kBlank = MakeTable(" \t\r\n");
constexpr std::array<bool, 256> kNumberChar = MakeTable("+-.0123456789eE");

// Bytes of the input copy after its closing NUL, so that the scans below
// may read sixteen bytes at any position up to the end.
constexpr size_t kScanPad = 16;

static_assert(std::endian::native == std::endian::little, "the scans take the lowest byte first");

// The bit of each byte of `word` that equals `c` (the lowest flagged byte is
// exact, which is all the scans use).
inline uint64_t BytesEqual(uint64_t word, char c) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & kHighs;
}

// Exact powers of ten for the short decimal fast path.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

struct ReadFrame {
  Node* node;
  size_t start;  // first scratch entry of this container
};

// Scratch stacks reused by every read on the thread. A read may grow them
// to the size of its largest container; afterwards each keeps at most
// kKeptScratchEntries, so a thread that once read a large text holds no more
// than any other.
struct Scratch {
  std::vector<Member> members;
  std::vector<Node*> slots;
  std::vector<ReadFrame> frames;
};
constexpr size_t kKeptScratchEntries = 256;

template <class T>
void KeepSmall(std::vector<T>& v) {
  v.clear();
  if (v.capacity() > kKeptScratchEntries) std::vector<T>().swap(v);
}

// The bounds and the memory are looked at once every this many values (and
// before every large list), so the common read pays one comparison a value.
constexpr size_t kCheckEvery = 256;
// Container lists from this size are granted before they are made.
constexpr size_t kLargeList = 4096;

class Reader {
 public:
  Reader(Heap& heap, std::string_view input, Scratch& s, const ReadLimits& limits)
      : heap_(heap),
        input_(input),
        n_(input.size()),
        members_(s.members),
        slots_(s.slots),
        frames_(s.frames),
        limits_(limits),
        max_values_(limits.max_values),
        max_depth_(static_cast<size_t>(std::clamp(limits.max_depth, 0, kMaxDepth))),
        heap_base_(heap.Footprint()) {
    members_.clear();
    slots_.clear();
    frames_.clear();
    scratch_base_ = ScratchBytes();
  }

  ReadOutcome Run();

 private:
  ReadOutcome Read();

  size_t ScratchBytes() const {
    return members_.capacity() * sizeof(Member) + slots_.capacity() * sizeof(Node*) +
           frames_.capacity() * sizeof(ReadFrame);
  }
  // Whether the read may hold `extra` bytes more than it holds now; asks the
  // grant for them (and a quarter of what it has, so that a growing read
  // asks seldom) when its first kUngrantedReadBytes do not cover them.
  bool Afford(size_t extra) {
    if (!limits_.grant) return true;
    const size_t used = heap_.Footprint() - heap_base_ + ScratchBytes() - scratch_base_ + extra;
    if (used <= granted_ + kUngrantedReadBytes) return true;
    const size_t ask = used - granted_ - kUngrantedReadBytes + granted_ / 4;
    if (!limits_.grant(ask)) return false;
    granted_ += ask;
    return true;
  }
  // The room a scratch stack needs for the next kCheckEvery entries, in
  // bytes of its new buffer; 0 when it has it.
  template <class T>
  static size_t GrowthOf(const std::vector<T>& v) {
    if (v.capacity() - v.size() >= kCheckEvery) return 0;
    return std::max(v.capacity() * 2, v.size() + kCheckEvery) * sizeof(T);
  }
  template <class T>
  static void Grow(std::vector<T>& v) {
    if (v.capacity() - v.size() < kCheckEvery) v.reserve(std::max(v.capacity() * 2, v.size() + kCheckEvery));
  }
  // At every kCheckEvery-th value: the value bound, then room in the
  // scratch stacks for the values up to the next check, granted before it
  // is taken, so that no stack grows unseen between two checks.
  bool Checkpoint() {
    if (values_ > max_values_) return Stop(ReadStop::kValues);
    if (!Afford(GrowthOf(members_) + GrowthOf(slots_))) return Stop(ReadStop::kMemory);
    Grow(members_);
    Grow(slots_);
    check_at_ = std::min(values_ + kCheckEvery, max_values_);
    return true;
  }
  // A list about to be made for a container: granted first when large.
  bool AffordList(size_t bytes) {
    if (bytes < kLargeList * sizeof(Node*) || Afford(bytes)) return true;
    return Stop(ReadStop::kMemory);
  }
  bool Stop(ReadStop why) {
    stop_ = why;
    return false;
  }
  ReadOutcome Stopped() const {
    switch (stop_) {
      case ReadStop::kValues:
        return ReadOutcome{nullptr, Error(Sprintf("JSON的值超过%d个", static_cast<int64_t>(max_values_))), stop_};
      case ReadStop::kDepth:
        // Past the reader's own bound as ever; past a caller's lower one named.
        if (max_depth_ >= static_cast<size_t>(kMaxDepth))
          return ReadOutcome{nullptr, Error(std::string(kInvalid)), stop_};
        return ReadOutcome{nullptr, Error(Sprintf("JSON的嵌套超过%d层", static_cast<int64_t>(max_depth_))), stop_};
      default:
        return ReadOutcome{nullptr, Error(std::string(kNoMemory)), stop_};
    }
  }

  void SkipBlanks() {
    skip_begin_ = pos_;
    // The copy ends in NUL, which is no blank, so the end needs no test.
    while (kBlank[static_cast<unsigned char>(buf_[pos_])]) ++pos_;
  }

  // An error at the current character: the excerpt starts there, or at the
  // blank just before it when blanks were skipped.
  ReadOutcome ErrorHere(std::string_view reason) const {
    size_t from = pos_ > skip_begin_ ? pos_ - 1 : pos_;
    return Fail(std::string_view(buf_ + from, std::min(kExcerptMax, n_ - from)), reason);
  }
  // An error where the input ended too early: the excerpt is the blanks left.
  ReadOutcome ErrorAtEnd(std::string_view reason) const {
    size_t from = skip_begin_ < n_ ? skip_begin_ : n_;
    return Fail(std::string_view(buf_ + from, std::min(kExcerptMax, n_ - from)), reason);
  }
  static ReadOutcome Fail(std::string_view excerpt, std::string_view reason) {
    return ReadOutcome{nullptr, Error(Sprintf("解析在数据%s处发生错误：%s", excerpt, reason))};
  }
  static ReadOutcome Invalid() { return ReadOutcome{nullptr, Error(std::string(kInvalid))}; }
  ReadOutcome NotClosed() const {
    if (frames_.empty() || frames_.back().node->kind == Kind::kObject) return ErrorAtEnd(kObjectNotClosed);
    return ErrorAtEnd(kArrayNotClosed);
  }

  // Null when the list cannot be granted.
  Node* FinishObject(const ReadFrame& f) {
    Node* obj = f.node;
    size_t count = members_.size() - f.start;
    if (!AffordList(count * sizeof(Member))) return nullptr;
    if (count > 0) {
      auto* m = static_cast<Member*>(heap_.Allocate(count * sizeof(Member)));
      std::memcpy(m, members_.data() + f.start, count * sizeof(Member));
      obj->members = m;
      obj->size = obj->capacity = static_cast<uint32_t>(count);
      members_.resize(f.start);
    }
    return obj;
  }
  Node* FinishArray(const ReadFrame& f) {
    Node* arr = f.node;
    size_t count = slots_.size() - f.start;
    if (!AffordList(count * sizeof(Node*))) return nullptr;
    if (count > 0) {
      auto* s = static_cast<Node**>(heap_.Allocate(count * sizeof(Node*)));
      std::memcpy(s, slots_.data() + f.start, count * sizeof(Node*));
      arr->slots = s;
      arr->size = arr->capacity = static_cast<uint32_t>(count);
      slots_.resize(f.start);
    }
    return arr;
  }

  // The first '"' or '\\' at or after `i`, or a position at or past the
  // end of the input when there is none. Sixteen bytes at a time (eight
  // without SSE2): texts and keys are short, where a library search costs
  // more in its call than in its loop.
  size_t FindQuoteOrBackslash(size_t i) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (;; i += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf_ + i));
      unsigned hits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash))));
      if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(hits));
      if (i + 16 > n_) return n_;
    }
#else
    for (;; i += 8) {
      uint64_t word;
      std::memcpy(&word, buf_ + i, 8);
      uint64_t hits = BytesEqual(word, '"') | BytesEqual(word, '\\');
      if (hits != 0) return i + static_cast<size_t>(__builtin_ctzll(hits) / 8);
      if (i + 8 > n_) return n_;
    }
#endif
  }

  Node* ReadText(size_t* end_out);
  // Returns false with *node null when the number runs to the end of input.
  bool ReadNumber(Node** node);

  Heap& heap_;
  std::string_view input_;
  char* buf_ = nullptr;
  size_t n_;
  size_t pos_ = 0;
  size_t skip_begin_ = 0;
  std::vector<Member>& members_;
  std::vector<Node*>& slots_;
  std::vector<ReadFrame>& frames_;
  const ReadLimits& limits_;
  const size_t max_values_;
  const size_t max_depth_;
  const size_t heap_base_;  // the heap's footprint before the read
  size_t scratch_base_ = 0;
  size_t granted_ = 0;
  size_t values_ = 0;
  size_t check_at_ = 0;  // the count of values past which Checkpoint runs
  ReadStop stop_ = ReadStop::kNone;
};

// The text starting at the double quote at pos_; null when it is not closed.
Node* Reader::ReadText(size_t* end_out) {
  size_t start = pos_ + 1;
  bool escaped = false;
  // The text ends at the first quote that no backslash escapes.
  size_t end = start;
  for (;;) {
    end = FindQuoteOrBackslash(end);
    if (end >= n_) return nullptr;
    if (buf_[end] == '"') break;
    escaped = true;
    end += 2;
  }
  size_t len = end - start;
  *end_out = end;
  char* text = buf_ + start;
  int64_t seconds;
  if (len >= 7 && (text[0] == 'D' || text[0] == '/') && ParseDateText(std::string_view(text, len), &seconds)) {
    Node* d = heap_.NewNode(Kind::kDate);
    d->i = seconds * 1000;
    return d;
  }
  Node* t = heap_.NewNode(Kind::kRawText);
  t->text = text;
  t->size = static_cast<uint32_t>(len);
  if (escaped) t->flags = kHasEscape;
  return t;
}

bool Reader::ReadNumber(Node** node) {
  size_t s = pos_;
  size_t e = s;
  while (kNumberChar[static_cast<unsigned char>(buf_[e])]) ++e;  // the copy ends in NUL
  *node = nullptr;
  if (e == n_) return false;
  const char* p = buf_ + s;
  const size_t len = e - s;
  pos_ = e;

  // The common case: a short integer.
  {
    size_t i = p[0] == '-' ? 1 : 0;
    if (len > i && len - i <= 18) {
      int64_t v = 0;
      size_t k = i;
      while (k < len && IsAsciiDigit(p[k])) v = v * 10 + (p[k++] - '0');
      if (k == len) {
        Node* n = heap_.NewNode(Kind::kInt);
        n->i = i ? -v : v;
        *node = n;
        return true;
      }
    }
  }

  // The JSON number form: -? digits (. digits)? ([eE] [+-]? digits)?
  size_t i = 0;
  if (p[i] == '-') ++i;
  size_t d1 = i;
  while (i < len && IsAsciiDigit(p[i])) ++i;
  bool valid = i > d1;
  bool point = false;
  bool exponent = false;
  if (i < len && p[i] == '.') {
    point = true;
    size_t d2 = ++i;
    while (i < len && IsAsciiDigit(p[i])) ++i;
    valid = valid && i > d2;
  }
  if (i < len && (p[i] == 'e' || p[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < len && (p[i] == '+' || p[i] == '-')) ++i;
    size_t d3 = i;
    while (i < len && IsAsciiDigit(p[i])) ++i;
    valid = valid && i > d3;
  }
  valid = valid && i == len;
  if (!point && std::memchr(p, '.', len) != nullptr) point = true;

  Node* n;
  if (valid && !point && !exponent) {
    int64_t v;
    auto r = std::from_chars(p, p + len, v);
    if (r.ec == std::errc() && r.ptr == p + len) {
      n = heap_.NewNode(Kind::kInt);
      n->i = v;
      *node = n;
      return true;
    }
    exponent = true;  // beyond 64 bits: read as a float
  }
  if (valid && point && !exponent && len <= 20) {
    // A decimal of at most 15 digits is its digits over an exact power of
    // ten: one division, correctly rounded, the same double as the full
    // conversion gives (a value the general reader answers slowly).
    uint64_t digits = 0;
    int count = 0;
    int fraction = -1;
    for (size_t k = p[0] == '-' ? 1 : 0; k < len; ++k) {
      if (p[k] == '.') {
        fraction = 0;
        continue;
      }
      digits = digits * 10 + static_cast<uint64_t>(p[k] - '0');
      ++count;
      if (fraction >= 0) ++fraction;
    }
    if (count <= 15 && fraction >= 0 && fraction <= 22) {
      double v = static_cast<double>(digits) / kExactPow10[fraction];
      n = heap_.NewNode(Kind::kFloat64);
      n->d = p[0] == '-' ? -v : v;
      *node = n;
      return true;
    }
  }
  if (valid && (point || exponent)) {
    double v = 0;
    auto r = std::from_chars(p, p + len, v);
    if (r.ec == std::errc::result_out_of_range) {
      std::string copy(p, len);
      v = std::strtod(copy.c_str(), nullptr);
      // Beyond the 64-bit float range: not a number we can hold, read as 0
      // like every other number that does not read.
      if (!std::isfinite(v)) v = 0;
    }
    n = heap_.NewNode(Kind::kFloat64);
    n->d = v;
  } else if (point) {
    n = heap_.NewNode(Kind::kFloat64);  // 1.2.3, +1.5, 1., .5
  } else {
    n = heap_.NewNode(Kind::kInt);  // +1, 1e, 1-2
  }
  *node = n;
  return true;
}

ReadOutcome Reader::Run() {
  // The copy of the input is the read's first memory.
  const size_t copy = n_ + 1 + kScanPad;
  if (!Afford(copy)) {
    stop_ = ReadStop::kMemory;
    return Stopped();
  }
  buf_ = static_cast<char*>(heap_.Allocate(copy));
  if (n_ > 0) std::memcpy(buf_, input_.data(), n_);
  std::memset(buf_ + n_, 0, 1 + kScanPad);
  ReadOutcome out = Read();
  if (stop_ != ReadStop::kNone) return Stopped();
  return out;
}

ReadOutcome Reader::Read() {
  SkipBlanks();
  if (pos_ >= n_) return ErrorAtEnd(kObjectNotClosed);
  Node* value = nullptr;

parse_value:
  if (pos_ >= n_) return NotClosed();
  // Every value passes here once, before any of it is made.
  if (++values_ > check_at_ && !Checkpoint()) return ReadOutcome{};
  switch (buf_[pos_]) {
    case '{': {
      if (frames_.size() >= max_depth_) {
        stop_ = ReadStop::kDepth;
        return ReadOutcome{};
      }
      Node* obj = heap_.NewNode(Kind::kObject);
      obj->flags = kRawKeys;
      frames_.push_back(ReadFrame{obj, members_.size()});
      ++pos_;
      SkipBlanks();
      if (pos_ >= n_) return ErrorAtEnd(kObjectNotClosed);
      if (buf_[pos_] == '}') {
        ++pos_;
        frames_.pop_back();
        value = obj;
        goto value_done;
      }
      goto parse_key;
    }
    case '[': {
      if (frames_.size() >= max_depth_) {
        stop_ = ReadStop::kDepth;
        return ReadOutcome{};
      }
      Node* arr = heap_.NewNode(Kind::kArray);
      frames_.push_back(ReadFrame{arr, slots_.size()});
      ++pos_;
      SkipBlanks();
      if (pos_ >= n_) return ErrorAtEnd(kArrayNotClosed);
      if (buf_[pos_] == ']') {
        ++pos_;
        frames_.pop_back();
        value = arr;
        goto value_done;
      }
      goto parse_value;
    }
    case '"': {
      size_t end;
      value = ReadText(&end);
      if (value == nullptr) return Fail("", kNoTextEnd);
      pos_ = end + 1;
      goto value_done;
    }
    case 't':
    case 'n':
    case 'f': {
      std::string_view rest(buf_ + pos_, n_ - pos_);
      if (rest.starts_with("true")) {
        value = heap_.NewNode(Kind::kTrue);
        pos_ += 4;
      } else if (rest.starts_with("null")) {
        value = heap_.NewNode(Kind::kNull);
        pos_ += 4;
      } else if (rest.starts_with("false")) {
        value = heap_.NewNode(Kind::kFalse);
        pos_ += 5;
      } else {
        return Invalid();
      }
      goto value_done;
    }
    default: {
      size_t s = pos_;
      if (!ReadNumber(&value)) {
        if (frames_.empty()) return ReadOutcome{};  // a text that is only a number
        skip_begin_ = n_;
        return NotClosed();
      }
      size_t len = pos_ - s;
      if (len == 0 || (len == 1 && (buf_[s] == '+' || buf_[s] == '-'))) return Invalid();
      goto value_done;
    }
  }

parse_key : {
  if (buf_[pos_] != '"') return ErrorHere(kNoKeyQuote);
  size_t start = pos_ + 1;
  // A key ends at its first quote; a backslash before it only marks it.
  bool key_escaped = false;
  size_t end = FindQuoteOrBackslash(start);
  while (end < n_ && buf_[end] == '\\') {
    key_escaped = true;
    end = FindQuoteOrBackslash(end + 1);
  }
  if (end >= n_) return Fail("", kNoKeyQuote);
  size_t len = end - start;
  Member m;
  m.key = buf_ + start;
  m.key_len = static_cast<uint32_t>(len);
  m.key_flags = key_escaped ? kKeyEscaped : 0;
  m.value = nullptr;
  pos_ = end + 1;
  SkipBlanks();
  if (pos_ >= n_) return ErrorAtEnd(kNoColon);
  if (buf_[pos_] != ':') return ErrorHere(kNoColon);
  ++pos_;
  SkipBlanks();
  members_.push_back(m);
  goto parse_value;
}

value_done:
  if (frames_.empty()) {
    SkipBlanks();
    if (pos_ < n_) return ErrorHere(kTrailing);
    return ReadOutcome{value, Error()};
  }
  {
    ReadFrame& top = frames_.back();
    value->refs = 1;  // its parent's
    if (top.node->kind == Kind::kObject) {
      members_.back().value = value;
      SkipBlanks();
      if (pos_ >= n_) return ErrorAtEnd(kObjectNotClosed);
      char c = buf_[pos_];
      if (c == ',') {
        ++pos_;
        SkipBlanks();
        if (pos_ >= n_) return ErrorAtEnd(kObjectNotClosed);
        goto parse_key;
      }
      if (c != '}') return ErrorHere(kNoComma);
      ++pos_;
      value = FinishObject(top);
      if (value == nullptr) return ReadOutcome{};  // stopped
      frames_.pop_back();
      goto value_done;
    }
    slots_.push_back(value);
    SkipBlanks();
    if (pos_ >= n_) return ErrorAtEnd(kArrayNotClosed);
    char c = buf_[pos_];
    if (c == ',') {
      ++pos_;
      SkipBlanks();
      goto parse_value;
    }
    if (c != ']') return ErrorHere(kNoComma);
    ++pos_;
    value = FinishArray(top);
    if (value == nullptr) return ReadOutcome{};  // stopped
    frames_.pop_back();
    goto value_done;
  }
}

}  // namespace

std::string ReadErrorReason(std::string_view message) {
  static constexpr std::string_view kAfterExcerpt = "处发生错误：";
  const size_t at = message.rfind(kAfterExcerpt);
  if (at == std::string_view::npos) return std::string(message);
  return std::string(message.substr(at + kAfterExcerpt.size()));
}

int64_t DayCountBaseUnix() {
  static const int64_t base = Time::FromCivil(1899, 12, 30, 0, 0, 0, 0, Zone::Local()).Unix();
  return base;
}

bool ParseDateText(std::string_view text, int64_t* unix_seconds) {
  std::string_view digits;
  if (text.starts_with("/Date(") && text.ends_with(")/")) {
    digits = text.substr(6, text.size() - 8);
  } else if (text.starts_with("Date(") && text.ends_with(")")) {
    digits = text.substr(5, text.size() - 6);
  } else {
    return false;
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!IsAsciiDigit(c)) return false;
  }
  uint64_t n;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec != std::errc() || n > static_cast<uint64_t>(INT64_MAX)) return false;
  int64_t seconds = static_cast<int64_t>(n);
  if (digits.size() > 9) seconds /= 1000;
  if (seconds < DayCountBaseUnix()) return false;
  *unix_seconds = seconds;
  return true;
}

ReadOutcome ReadJson(Heap& heap, std::string_view input, const ReadLimits& limits) {
  // Texts and member counts are 32-bit in the nodes.
  if (input.size() >= UINT32_MAX) return ReadOutcome{nullptr, Error(std::string(kInvalid))};
  thread_local Scratch scratch;
  ReadOutcome out = Reader(heap, input, scratch, limits).Run();
  KeepSmall(scratch.members);
  KeepSmall(scratch.slots);
  KeepSmall(scratch.frames);
  return out;
}

}  // namespace gnss::json
