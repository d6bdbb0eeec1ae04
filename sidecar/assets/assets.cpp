/*
 * Loads protobuf list files from one folder and pulls a single address or site list out of them by
 * its code. Assets is the way in: Content vets the file name, resolves links and reads the bytes
 * into a cache, and then ReadAddressList or ReadSiteList walks them. Both readers run Message over
 * each nesting level, working on views into the cached bytes, and build strings only for the list
 * that matches. The folder comes from an environment variable that AssetDir reads and
 * SetAssetLocation writes.
 */
#include "sidecar/assets/assets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "kit/text/text.h"

namespace sidecar {

namespace {

kit::Error Damaged(const std::string& name, const std::string& what) {
  return kit::Error("sidecar: asset file \"" + name + "\" is damaged: " + what);
}

// One field of a protobuf message.
struct Field {
  uint64_t number = 0;
  int wire = 0;            // 0 varint, 1 fixed 64 bits, 2 length-delimited, 5 fixed 32 bits
  // Next fills value or bytes only for the matching encoding and leaves the other as an earlier
  // field set it, so callers test wire before reading either.
  uint64_t value = 0;      // varint fields
  std::string_view bytes;  // length-delimited fields
};

// Reads the fields of one message in order; every length is checked against what is left.
class Message {
 public:
  explicit Message(std::string_view in) : in_(in) {}

  // False at the end of the message; an error for a field that does not fit.
  kit::Result<bool> Next(Field& f, const std::string& name) {
    // The end is clean only on a field boundary. An empty message is valid and gives false at
    // once.
    if (pos_ == in_.size()) return false;
    uint64_t key = 0;
    if (!Varint(key)) return kit::Fail(Damaged(name, "a field key runs past the end"));
    // The low three bits of the key are the encoding and the rest is the number: 0x12 is 18, so 18
    // >> 3 = 2 and 18 & 7 = 2, a length-delimited field 2.
    f.number = key >> 3;
    f.wire = static_cast<int>(key & 7);
    if (f.number == 0) return kit::Fail(Damaged(name, "field number 0"));
    switch (f.wire) {
      case 0:
        if (!Varint(f.value)) return kit::Fail(Damaged(name, "a number runs past the end"));
        return true;
      case 1:
      case 5: {
        // Fixed-size values are stepped over without being stored; the position must still pass
        // them or the next key would be read from their bytes.
        const size_t n = f.wire == 1 ? 8 : 4;
        if (in_.size() - pos_ < n) return kit::Fail(Damaged(name, "a number runs past the end"));
        pos_ += n;
        return true;
      }
      case 2: {
        uint64_t len = 0;
        // The length is compared with what is left rather than added to pos_, because a huge
        // 64-bit length could wrap the sum. The subtraction cannot underflow, since pos_ never
        // passes the end.
        if (!Varint(len) || len > in_.size() - pos_) {
          return kit::Fail(Damaged(name, "a field runs past the end"));
        }
        // A view, not a copy: the input must outlive every field taken from it.
        f.bytes = in_.substr(pos_, len);
        pos_ += len;
        return true;
      }
      default:
        // Other encodings give no length to skip by, so reading cannot go on past them.
        return kit::Fail(Damaged(name, "unknown field encoding " + std::to_string(f.wire)));
    }
  }

 private:
  // Reads seven bits per byte, lowest group first, while the high bit says more follow: 0xac 0x02
  // is 44 + (2 << 7) = 300. False when the input ends early or the tenth byte still asks for more.
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == in_.size()) return false;
      const auto b = static_cast<uint8_t>(in_[pos_++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return true;
    }
    return false;  // longer than ten bytes
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// Walks the entries (field 1) of a list file, handing each to `entry`.
template <typename F>
kit::Status ForEachEntry(std::string_view bytes, const std::string& name, F&& entry) {
  Message list(bytes);
  Field f;
  for (;;) {
    KIT_ASSIGN_OR_RETURN(bool more, list.Next(f, name));
    if (!more) return kit::Ok();
    // Unknown top-level fields are passed over, though Next has already checked that they fit.
    if (f.number != 1) continue;
    if (f.wire != 2) return kit::Fail(Damaged(name, "an entry is not a message"));
    KIT_TRY(entry(f.bytes));
  }
}

// The caller must have checked that `ip` is 4 or 16 bytes and `prefix` at most its bit count; a
// longer address would overrun the buffer.
std::string CidrText(std::string_view ip, uint64_t prefix) {
  unsigned char a[16] = {};
  std::memcpy(a, ip.data(), ip.size());
  const size_t bits = ip.size() * 8;
  // Host bits cleared, so that every entry is a network.
  for (size_t i = 0; i < ip.size(); ++i) {
    const size_t first = i * 8;
    if (first >= prefix) {
      a[i] = 0;
    } else if (first + 8 > prefix) {
      // The byte the prefix ends in keeps only its leading bits. For /20 that is byte 2, where
      // first is 16: 0xff00 >> 4 = 0x0ff0, cut to the mask 0xf0. Byte 3 starts at bit 24, past the
      // prefix, and becomes 0.
      a[i] &= static_cast<unsigned char>(0xff00u >> (prefix - first));
    }
  }
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(bits == 32 ? AF_INET : AF_INET6, a, text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix);
}

}  // namespace

// Reads the environment on each call, so a later SetAssetLocation shows at once; an Assets object
// keeps the folder it was built with.
std::string AssetDir() {
  const char* v = std::getenv(kAssetLocationVariable);
  if (v && *v) return v;
  return ".";
}

void SetAssetLocation(std::string_view dir) {
  // This test must come before the trimming, or an empty argument would look like a folder of
  // slashes and become the root.
  if (dir.empty()) return;
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  // A folder of slashes alone is the root.
  std::string value = dir.empty() ? "/" : std::string(dir);
  // The environment is shared with every thread; it is written only when it changes.
  static std::mutex mu;
  // Makes the comparison and the write one step among callers of this function.
  std::lock_guard lock(mu);
  const char* now = std::getenv(kAssetLocationVariable);
  if (now && value == now) return;
  ::setenv(kAssetLocationVariable, value.c_str(), 1);
}

kit::Result<AddressList> ReadAddressList(std::string_view bytes, std::string_view code,
                                         const std::string& name) {
  AddressList found;
  bool have = false;
  // Declared outside the callback so its storage is reused from entry to entry. It holds views
  // into `bytes`.
  std::vector<std::pair<std::string_view, uint64_t>> cidrs;
  KIT_TRY(ForEachEntry(bytes, name, [&](std::string_view e) -> kit::Status {
    std::string_view entry_code;
    bool reverse = false;
    cidrs.clear();
    Message m(e);
    Field f;
    for (;;) {
      KIT_ASSIGN_OR_RETURN(bool more, m.Next(f, name));
      if (!more) break;
      // Fields may come in any order, so the code, flag and networks are gathered first and
      // compared once the entry has ended.
      if (f.number == 1 && f.wire == 2) {
        entry_code = f.bytes;
      } else if (f.number == 3 && f.wire == 0) {
        reverse = f.value != 0;
      } else if (f.number == 2) {
        if (f.wire != 2) return kit::Fail(Damaged(name, "a network is not a message"));
        std::string_view ip;
        // A prefix that is absent from the message counts as 0.
        uint64_t prefix = 0;
        Message c(f.bytes);
        Field g;
        for (;;) {
          KIT_ASSIGN_OR_RETURN(bool more_c, c.Next(g, name));
          if (!more_c) break;
          if (g.number == 1 && g.wire == 2) ip = g.bytes;
          if (g.number == 2 && g.wire == 0) prefix = g.value;
        }
        // An absent address has 0 bytes and is refused here too.
        if (ip.size() != 4 && ip.size() != 16) {
          return kit::Fail(Damaged(name, "an address of " + std::to_string(ip.size()) + " bytes"));
        }
        if (prefix > ip.size() * 8) {
          return kit::Fail(Damaged(name, "prefix length " + std::to_string(prefix)));
        }
        cidrs.emplace_back(ip, prefix);
      }
    }
    // The first entry with the code wins. Later ones, duplicates included, are still parsed so
    // that damage after the match is reported.
    if (!have && kit::text::EqualFoldAscii(entry_code, code)) {
      have = true;
      found.reverse = reverse;
      found.cidrs.reserve(cidrs.size());
      for (const auto& [ip, prefix] : cidrs) found.cidrs.push_back(CidrText(ip, prefix));
    }
    return kit::Ok();
  }));
  // A missing list is an error, while a list that exists without networks succeeds with none.
  if (!have) {
    return kit::Fail(kit::Error("sidecar: asset file \"" + name + "\" has no list \"" +
                                std::string(code) + "\""));
  }
  return found;
}

kit::Result<SiteList> ReadSiteList(std::string_view bytes, std::string_view code,
                                   const std::string& name) {
  std::vector<std::string_view> wanted;  // attributes every kept name carries
  std::string_view base = code;
  // "category-ads@ads@cn" splits into the base "category-ads" and the wanted attributes "ads" and
  // "cn". Empty pieces, as in "google@", are dropped and ask for nothing.
  if (size_t at = code.find('@'); at != std::string_view::npos) {
    base = code.substr(0, at);
    std::string_view rest = code.substr(at + 1);
    for (;;) {
      const size_t next = rest.find('@');
      std::string_view a = kit::text::TrimSpace(rest.substr(0, next));
      if (!a.empty()) wanted.push_back(a);
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
  }
  SiteList found;
  bool have = false;
  struct Name {
    uint64_t type;
    std::string_view value;
    bool keep;
  };
  std::vector<Name> names;
  KIT_TRY(ForEachEntry(bytes, name, [&](std::string_view e) -> kit::Status {
    std::string_view entry_code;
    names.clear();
    Message m(e);
    Field f;
    for (;;) {
      KIT_ASSIGN_OR_RETURN(bool more, m.Next(f, name));
      if (!more) break;
      if (f.number == 1 && f.wire == 2) {
        entry_code = f.bytes;
      } else if (f.number == 2) {
        if (f.wire != 2) return kit::Fail(Damaged(name, "a site is not a message"));
        // A site without a type field stays type 0, a keyword.
        Name n{0, {}, true};
        std::vector<std::string_view> attrs;
        Message d(f.bytes);
        Field g;
        for (;;) {
          KIT_ASSIGN_OR_RETURN(bool more_d, d.Next(g, name));
          if (!more_d) break;
          if (g.number == 1 && g.wire == 0) n.type = g.value;
          if (g.number == 2 && g.wire == 2) n.value = g.bytes;
          if (g.number == 3) {
            if (g.wire != 2) return kit::Fail(Damaged(name, "an attribute is not a message"));
            Message a(g.bytes);
            Field h;
            for (;;) {
              KIT_ASSIGN_OR_RETURN(bool more_a, a.Next(h, name));
              if (!more_a) break;
              // Only the attribute's key is gathered; its value plays no part in the match.
              if (h.number == 1 && h.wire == 2) attrs.push_back(h.bytes);
            }
          }
        }
        // With larger types refused here, the last branch of the choice below can only mean type
        // 3.
        if (n.type > 3) {
          return kit::Fail(Damaged(name, "site type " + std::to_string(n.type)));
        }
        // One wanted attribute that is not carried clears keep for good; with none wanted, every
        // name is kept.
        for (std::string_view w : wanted) {
          bool carried = false;
          for (std::string_view a : attrs) carried = carried || kit::text::EqualFoldAscii(a, w);
          n.keep = n.keep && carried;
        }
        names.push_back(n);
      }
    }
    if (!have && kit::text::EqualFoldAscii(entry_code, base)) {
      have = true;
      for (const auto& n : names) {
        // Names are filtered only now, after their fields were checked, so a dropped name can
        // still make the file damaged.
        if (!n.keep || n.value.empty()) continue;
        auto& dst = n.type == 0   ? found.keyword
                    : n.type == 1 ? found.regex
                    : n.type == 2 ? found.suffix
                                  : found.full;
        dst.emplace_back(n.value);
      }
    }
    return kit::Ok();
  }));
  if (!have) {
    return kit::Fail(kit::Error("sidecar: asset file \"" + name + "\" has no list \"" +
                                std::string(base) + "\""));
  }
  return found;
}

// Gives a pointer into files_, which stays good as later files are added because map insertion
// does not move elements. Failures are not cached, so a later call tries again.
kit::Result<const std::string*> Assets::Content(const std::string& file) {
  if (auto it = files_.find(file); it != files_.end()) return &it->second;
  namespace fs = std::filesystem;
  const fs::path rel(file);
  // A backslash is an ordinary character in a POSIX path, so it would not split into parts and
  // needs its own test.
  bool outside = file.empty() || rel.is_absolute() || file.find('\\') != std::string::npos;
  // Whole parts are compared: "a..b" passes, while "sub/../x" is refused even though it would stay
  // inside.
  for (const auto& part : rel) outside = outside || part == "..";
  if (outside) {
    return kit::Fail(
        kit::Error("sidecar: asset file \"" + file + "\" is not a name inside the asset folder"));
  }
  const fs::path path = fs::path(dir_) / rel;
  const std::string shown = path.string();
  auto unreadable = [&](const std::string& why) {
    return kit::Error("sidecar: asset file \"" + shown + "\": " + why);
  };
  // Links may not lead out of the folder either.
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  // The folder is resolved as well, since it may itself be a link. It is skipped after a first
  // failure so that ec keeps that error.
  const fs::path root = ec ? fs::path() : fs::canonical(dir_, ec);
  if (ec) return kit::Fail(unreadable(ec.message()));
  const std::string real_text = real.string();
  std::string root_text = root.string();
  // Without the closing slash, "/data/geo-old/x" would pass as being inside "/data/geo".
  if (root_text.back() != '/') root_text += '/';
  if (real_text.rfind(root_text, 0) != 0) {
    return kit::Fail(unreadable("leads out of the asset folder"));
  }

  // Opens the resolved path; O_NOFOLLOW refuses it if its last part has become a link since.
  const int fd = ::open(real_text.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return kit::Fail(unreadable(std::strerror(errno)));
  struct stat st {};
  std::string content;
  kit::Status result = kit::Ok();
  // Type and size are asked of the open descriptor, so they describe the very file that is read.
  if (::fstat(fd, &st) != 0) {
    result = kit::Fail(unreadable(std::strerror(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    result = kit::Fail(unreadable("not a regular file"));
  } else if (static_cast<uint64_t>(st.st_size) > kMaxAssetFileSize) {
    result =
        kit::Fail(unreadable("larger than " + std::to_string(kMaxAssetFileSize >> 20) + " MiB"));
  } else {
    content.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      // A read interrupted by a signal is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = kit::Fail(unreadable(std::strerror(errno)));
        break;
      }
      if (n == 0) break;  // shrank while being read
      got += static_cast<size_t>(n);
    }
    // Cuts off the unfilled tail when the file ended before the size fstat gave.
    content.resize(got);
  }
  ::close(fd);
  // Comes after the close so that failed reads release the descriptor too, and before the cache so
  // that only complete results enter it.
  KIT_TRY(result);
  auto [it, _] = files_.emplace(file, std::move(content));
  return &it->second;
}

kit::Result<AddressList> Assets::Addresses(const std::string& file, std::string_view code) {
  KIT_ASSIGN_OR_RETURN(const std::string* content, Content(file));
  // The joined path makes parse errors show the same file path as read errors do.
  return ReadAddressList(*content, code, (std::filesystem::path(dir_) / file).string());
}

kit::Result<SiteList> Assets::Sites(const std::string& file, std::string_view code) {
  KIT_ASSIGN_OR_RETURN(const std::string* content, Content(file));
  return ReadSiteList(*content, code, (std::filesystem::path(dir_) / file).string());
}

}  // namespace sidecar
