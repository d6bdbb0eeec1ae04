/*
 * Loads the code index of a site database once and then decodes one code's items per request. Open
 * wraps a file as a Source and NewReader runs ReadMetadata, which fills the two index maps and
 * notes where the item area starts. Read seeks from there and decodes through the same buffer and
 * position that the index used, which is why requests hold a lock. Compile then sorts the items
 * into the lists of a rule.
 */
#include "pelorix/common/geosite/geosite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelorix::common::geosite {

namespace {

class MemoryBytes final : public Source {
 public:
  explicit MemoryBytes(std::string data) : data_(std::move(data)) {}
  kit::Result<size_t> ReadAt(uint64_t offset, std::span<char> out) override {
    // Reports the end as 0 bytes, which Fill turns into ErrEOF, and keeps the subtraction below
    // from wrapping.
    if (offset >= data_.size()) return size_t{0};
    size_t n = std::min<uint64_t>(out.size(), data_.size() - offset);
    std::memcpy(out.data(), data_.data() + offset, n);
    return n;
  }
  uint64_t Size() const override { return data_.size(); }

 private:
  std::string data_;
};

// Owns the descriptor and closes it on destruction. The size is the one taken at open.
class FileBytes final : public Source {
 public:
  FileBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileBytes() override { ::close(fd_); }
  kit::Result<size_t> ReadAt(uint64_t offset, std::span<char> out) override {
    for (;;) {
      // pread takes the offset with each call, so no file position has to be kept in step with the
      // reader. It may return fewer bytes than asked; Fill accepts any count above 0.
      ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) {
        return kit::Fail(kit::FromCode(std::error_code(errno, std::system_category()), "read"));
      }
    }
  }
  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<Source> MemorySource(std::string data) {
  return std::make_unique<MemoryBytes>(std::move(data));
}

kit::Result<Opened> Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return kit::Fail(kit::FromCode(std::error_code(errno, std::system_category()), "open " + path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is built before close, which may change errno.
    auto err = kit::FromCode(std::error_code(errno, std::system_category()), "stat " + path);
    ::close(fd);
    return kit::Fail(err);
  }
  // The reader owns the file from here: a failed index read closes it.
  return NewReader(std::make_unique<FileBytes>(fd, static_cast<uint64_t>(st.st_size)));
}

kit::Result<Opened> NewReader(std::unique_ptr<Source> source) {
  // The constructor is private and open to this friend function, but not to std::make_unique.
  std::unique_ptr<Reader> reader(new Reader(std::move(source)));
  KIT_TRY(reader->ReadMetadata());
  Opened out;
  out.codes.reserve(reader->domain_index_.size());
  // Map order makes the codes sorted, and a repeated code appears once.
  for (const auto& [code, offset] : reader->domain_index_) out.codes.push_back(code);
  out.reader = std::move(reader);
  return out;
}

kit::Status Reader::Fill() {
  // The buffer indexes change after a successful read, so a failure or end of file leaves the
  // buffer empty as it was.
  KIT_ASSIGN_OR_RETURN(size_t n, source_->ReadAt(position_, std::span(buffer_)));
  if (n == 0) return kit::Fail(kit::ErrEOF);
  next_ = 0;
  end_ = n;
  position_ += n;
  return kit::Ok();
}

kit::Result<uint8_t> Reader::ReadByte() {
  if (next_ == end_) KIT_TRY(Fill());
  return static_cast<uint8_t>(buffer_[next_++]);
}

kit::Result<uint64_t> Reader::ReadUvarint() {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    KIT_ASSIGN_OR_RETURN(uint8_t b, ReadByte());
    // Nine bytes supply 63 bits, so the tenth may add just bit 63; anything above 1 would overflow
    // or continue.
    if (i == 9 && b > 1) return kit::Fail(kit::Error("varint overflows a 64-bit integer"));
    // Low groups come first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return v;
  }
  return kit::Fail(kit::Error("varint overflows a 64-bit integer"));
}

kit::Result<std::string> Reader::ReadText() {
  KIT_ASSIGN_OR_RETURN(uint64_t length, ReadUvarint());
  // A length beyond the rest of the file is not trusted with memory.
  if (length > source_->Size() - std::min(source_->Size(), Consumed())) {
    return kit::Fail(kit::ErrEOF);
  }
  std::string out;
  out.reserve(length);
  // A text may cross buffer borders and is copied in pieces: 5000 bytes need at least two rounds
  // with a 4096-byte buffer.
  while (out.size() < length) {
    if (next_ == end_) KIT_TRY(Fill());
    size_t n = std::min<uint64_t>(end_ - next_, length - out.size());
    out.append(buffer_.data() + next_, n);
    next_ += n;
  }
  return out;
}

// Drops the buffered bytes even when the target is among them, so the next read refills from the
// new position.
void Reader::SeekTo(uint64_t position) {
  position_ = position;
  next_ = end_ = 0;
}

kit::Status Reader::ReadMetadata() {
  KIT_ASSIGN_OR_RETURN(uint8_t version, ReadByte());
  if (version != 0) return kit::Fail(kit::Error("unknown version"));
  KIT_ASSIGN_OR_RETURN(uint64_t count, ReadUvarint());
  // Every entry takes at least three bytes.
  if (count > source_->Size() / 3) return kit::Fail(kit::ErrEOF);
  for (uint64_t i = 0; i < count; ++i) {
    KIT_ASSIGN_OR_RETURN(std::string code, ReadText());
    KIT_ASSIGN_OR_RETURN(uint64_t offset, ReadUvarint());
    KIT_ASSIGN_OR_RETURN(uint64_t length, ReadUvarint());
    // A repeated code overwrites both maps, so offset and count come from the same, later entry.
    domain_index_[code] = offset;
    domain_length_[code] = length;
  }
  // Item offsets count from here. The buffer usually holds item bytes already, so position_ would
  // be too far: with a 13-byte index in a 30-byte file it is 30, while Consumed gives 13.
  metadata_index_ = Consumed();
  return kit::Ok();
}

kit::Result<std::vector<Item>> Reader::Read(const std::string& code) {
  // Held until the items are decoded, since buffer and position are shared by all requests.
  std::lock_guard lock(access_);
  auto it = domain_index_.find(code);
  if (it == domain_index_.end()) return kit::Fail(kit::Error("code " + code + " not exists!"));
  const uint64_t count = domain_length_.at(code);
  const uint64_t size = source_->Size();
  // The first test keeps size - offset from wrapping; the second places the start within the file,
  // so the subtraction after the seek cannot wrap either.
  if (it->second > size || metadata_index_ > size - it->second) return kit::Fail(kit::ErrEOF);
  SeekTo(metadata_index_ + it->second);
  // Every item takes at least two bytes.
  if (count > (size - position_) / 2) return kit::Fail(kit::ErrEOF);
  std::vector<Item> items;
  items.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    Item item;
    auto type = ReadByte();
    // Checked by hand so that the error can name the item, counted from 0. The next request seeks
    // first, so a half-read record does not disturb it.
    if (!type) return kit::Fail(kit::Wrapf(type.error(), "read item {} type", i));
    item.type = *type;
    auto value = ReadText();
    if (!value) return kit::Fail(kit::Wrapf(value.error(), "read item {} value", i));
    item.value = std::move(*value);
    items.push_back(std::move(item));
  }
  return items;
}

option::DefaultRule Compile(const std::vector<Item>& items) {
  // A first pass counts the items per type, so each list reserves its space once.
  size_t counts[4] = {};
  for (const auto& item : items) {
    if (item.type < 4) ++counts[item.type];
  }
  option::DefaultRule rule;
  auto& r = rule.raw;
  // The order must follow the item type values, because the type byte is the index.
  option::Listable<std::string>* lists[4] = {&r.domain, &r.domain_suffix, &r.domain_keyword,
                                             &r.domain_regex};
  for (int t = 0; t < 4; ++t) lists[t]->reserve(counts[t]);
  for (const auto& item : items) {
    if (item.type < 4) lists[item.type]->push_back(item.value);
  }
  return rule;
}

}  // namespace pelorix::common::geosite
