/*
 * Matches domain names against rules stored as reversed keys in a SuccinctSet, so that a walk from
 * the root reads a name from its last character and rules with a common ending share a path. New
 * turns rules into keys with marker characters for subdomains and open ends, and FromSet takes a
 * set already built that way. Match reverses the name in the same manner and follows edges; the
 * AdGuard variant uses the recursive Walk, as its wildcards need backtracking. Bytes are compared
 * exactly, without folding case.
 */
#include "pelorix/common/domain/matcher.h"

#include <cstring>

namespace pelorix::common::domain {

namespace {

// Length of the UTF-8 character starting at s[i]; an invalid or cut sequence counts as 1.
size_t CharLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                    : (b >= 0xF0 && b <= 0xF4) ? 4
                                                                               : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Writes `in` reversed by characters to out[0, in.size()).
void ReverseInto(std::string_view in, char* out) {
  size_t n = in.size();
  // Each character is copied whole to the mirrored place. For "é.a", 4 bytes, the two bytes of "é"
  // go to out[2] and out[3], the dot to out[1] and "a" to out[0].
  for (size_t i = 0; i < n;) {
    size_t len = CharLength(in, i);
    std::memcpy(out + (n - i - len), in.data() + i, len);
    i += len;
  }
}

// A reversed copy of a name: on the stack when it fits, else on the heap.
class ReversedName {
 public:
  // `front` bytes are left free before the reversed text.
  ReversedName(std::string_view name, size_t front) {
    size_t need = name.size() + front;
    char* out = stack_;
    if (need > sizeof(stack_)) {
      heap_.resize(need);
      out = heap_.data();
    }
    ReverseInto(name, out + front);
    // May point into this object's own stack_, so the object has to be used in place; a copy would
    // still refer to the source's buffer.
    data_ = out;
    size_ = need;
  }
  char* data() { return data_; }
  size_t size() const { return size_; }

 private:
  char stack_[kMaxStackName + 8];
  std::string heap_;
  char* data_ = nullptr;
  size_t size_ = 0;
};

constexpr int kAny = static_cast<unsigned char>(kAnySubdomain);
constexpr int kSelf = static_cast<unsigned char>(kSelfOrSubdomain);
constexpr int kOpen = static_cast<unsigned char>(kAdGuardOpenEnd);

}  // namespace

std::string ReverseName(std::string_view text) {
  std::string out(text.size(), '\0');
  ReverseInto(text, out.data());
  return out;
}

std::shared_ptr<const Matcher> Matcher::New(std::span<const std::string> domains,
                                            std::span<const std::string> suffixes) {
  std::vector<std::string> keys;
  keys.reserve(domains.size() + suffixes.size());
  for (const auto& d : domains) keys.push_back(ReverseName(d));
  for (const auto& s : suffixes) {
    // The marker ends up last in the reversed key. ".example.com" gives "moc.elpmaxe." plus
    // kAnySubdomain, which needs something before the dot; "example.com" gives "moc.elpmaxe" plus
    // kSelfOrSubdomain, which takes the name itself too.
    char marker = !s.empty() && s[0] == '.' ? kAnySubdomain : kSelfOrSubdomain;
    keys.push_back(ReverseName(std::string(1, marker) + s));
  }
  return FromSet(SuccinctSet::Build(std::move(keys)));
}

std::shared_ptr<const Matcher> Matcher::FromSet(SuccinctSet set) {
  return std::shared_ptr<const Matcher>(new Matcher(std::move(set)));
}

bool Matcher::Match(std::string_view name) const {
  ReversedName rev(name, 0);
  std::string_view key(rev.data(), rev.size());
  const SuccinctSet& s = set_;
  // k is the current node and p a position in its run of edges; both move together whenever an
  // edge is taken.
  size_t k = 0;
  size_t p = s.RunStart(0);
  for (char ch : key) {
    int c = static_cast<unsigned char>(ch);
    for (;; ++p) {
      if (!s.IsEdge(p)) return false;
      int label = s.Label(p, k);
      if (label == kAny) return true;
      if (label == kSelf) {
        // The dot keeps the match on a label boundary: "example.com" as a suffix takes
        // "a.example.com" but not "badexample.com".
        if (c == '.' && s.IsLeaf(s.Child(p))) return true;
        continue;
      }
      if (label == c) break;
      // Labels ascend and the markers sort first: nothing further can match.
      if (label > c && label > kAny) return false;
    }
    k = s.Child(p);
    p = s.RunStart(k);
  }
  if (s.IsLeaf(k)) return true;
  // The name is used up here, so only a marker edge can still complete a key.
  for (; s.IsEdge(p); ++p) {
    int label = s.Label(p, k);
    if (label == kAny || label == kSelf) return true;
    if (label > kAny) break;
  }
  return false;
}

// Examples before reversal: "||ads.org^" becomes kSelfOrSubdomain + "ads.org", "|ads.org^" stays
// "ads.org", and "ads" gets kAnySubdomain in front and kAdGuardOpenEnd behind. "||" must be tested
// before "|", which is its prefix.
std::string AdGuardKey(std::string_view line) {
  std::string key;
  if (line.starts_with("||")) {
    line.remove_prefix(2);
    key.push_back(kSelfOrSubdomain);
  } else if (line.starts_with("|")) {
    line.remove_prefix(1);
  } else {
    key.push_back(kAnySubdomain);
  }
  bool open_end = true;
  if (line.ends_with("^")) {
    line.remove_suffix(1);
    open_end = false;
  } else if (line.ends_with(".")) {
    line.remove_suffix(1);
  }
  key.append(line);
  if (open_end) key.push_back(kAdGuardOpenEnd);
  return ReverseName(key);
}

std::shared_ptr<const AdGuardMatcher> AdGuardMatcher::New(std::span<const std::string> lines) {
  std::vector<std::string> keys;
  keys.reserve(lines.size());
  for (const auto& l : lines) keys.push_back(AdGuardKey(l));
  return FromSet(SuccinctSet::Build(std::move(keys)));
}

std::shared_ptr<const AdGuardMatcher> AdGuardMatcher::FromSet(SuccinctSet set) {
  return std::shared_ptr<const AdGuardMatcher>(new AdGuardMatcher(std::move(set)));
}

// p must lie in the run of node k. depth counts the wildcards taken on this path, not characters,
// and past 100 the path counts as no match.
bool AdGuardMatcher::Walk(std::string_view key, size_t k, size_t p, int depth) const {
  if (depth > 100) return false;
  const SuccinctSet& s = set_;
  for (size_t i = 0; i < key.size(); ++i) {
    int c = static_cast<unsigned char>(key[i]);
    for (;; ++p) {
      if (!s.IsEdge(p)) return false;
      int label = s.Label(p, k);
      if (label == kAny) return true;
      if (label == kSelf) {
        if (c == '.' && s.IsLeaf(s.Child(p))) return true;
        continue;
      }
      if (label == c) break;
      if (label == '*' || label == kOpen) {
        size_t q = s.Child(p);
        size_t r = s.RunStart(q);
        // Lets the wildcard swallow nothing, then one character more each time, up to the whole
        // rest. With "||ad*.org^" and "ads1.org", the rest "1sda" fails, "sda" fails and "da"
        // matches.
        for (size_t j = i; j <= key.size(); ++j) {
          if (Walk(key.substr(j), q, r, depth + 1)) return true;
        }
      }
    }
    k = s.Child(p);
    p = s.RunStart(k);
  }
  if (s.IsLeaf(k)) return true;
  for (; s.IsEdge(p); ++p) {
    int label = s.Label(p, k);
    if (label == kAny || label == kOpen || label == kSelf) return true;
    if (label == '*') {
      size_t q = s.Child(p);
      // Only an empty stretch is left for the wildcard, so what follows it must also match
      // nothing.
      return Walk({}, q, s.RunStart(q), depth + 1);
    }
  }
  return false;
}

bool AdGuardMatcher::Match(std::string_view name) const {
  // One free byte in front for the open-end marker.
  ReversedName rev(name, 1);
  char* buf = rev.data();
  size_t size = rev.size();
  size_t root_run = set_.RunStart(0);
  if (Walk(std::string_view(buf + 1, size - 1), 0, root_run, 0)) return true;
  // The key is buf[off, size); the marker goes into the byte before it.
  for (size_t off = 1;;) {
    char saved = buf[off - 1];
    buf[off - 1] = kAdGuardOpenEnd;
    bool hit = Walk(std::string_view(buf + off - 1, size - off + 1), 0, root_run, 0);
    buf[off - 1] = saved;
    if (hit) return true;
    std::string_view key(buf + off, size - off);
    size_t dot = key.find('.');
    if (dot == std::string_view::npos) return false;
    off += dot + 1;
  }
}

}  // namespace pelorix::common::domain
