// The site database ("geosite.db"): short codes (a country, a service, a category) mapped to
// lists of domain conditions. Only the index is read at open; each request reads one code's
// items with one seek.
//
// Format: a version byte (0), a varint code count, then per code its name (varint length and
// bytes), the offset of its items within the item area and their count (varints); the item
// area follows to the end of the file. An item is a type byte (0 domain, 1 suffix, 2 keyword,
// 3 regex) and a value (varint length and bytes). Varints are unsigned LEB128.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "pelorix/option/rule.h"

namespace pelorix::common::geosite {

enum ItemType : uint8_t {
  kRuleTypeDomain = 0,
  kRuleTypeDomainSuffix = 1,
  kRuleTypeDomainKeyword = 2,
  kRuleTypeDomainRegex = 3,
};

struct Item {
  uint8_t type = 0;
  std::string value;
  bool operator==(const Item&) const = default;
};

// A seekable byte source that the reader owns.
class Source {
 public:
  virtual ~Source() = default;
  // Up to out.size() bytes at `offset`; 0 at the end.
  virtual kit::Result<size_t> ReadAt(uint64_t offset, std::span<char> out) = 0;
  virtual uint64_t Size() const = 0;
};
std::unique_ptr<Source> MemorySource(std::string data);

class Reader;

struct Opened {
  std::unique_ptr<Reader> reader;
  std::vector<std::string> codes;  // sorted
};

// Opens the file read-only and reads its index; the file is closed again when that fails.
kit::Result<Opened> Open(const std::string& path);
// Reads the index of `source` from its start: "unknown version", or the read error (ErrEOF for
// a file that ends early).
kit::Result<Opened> NewReader(std::unique_ptr<Source> source);

class Reader {
 public:
  // The items of `code` (compared exactly) in file order: "code <code> not exists!", or the
  // error of the record that could not be read. A failed read leaves the reader usable.
  // Requests on one reader run one after the other.
  kit::Result<std::vector<Item>> Read(const std::string& code);

 private:
  friend kit::Result<Opened> NewReader(std::unique_ptr<Source> source);
  explicit Reader(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // The 4096-byte read buffer over the source, reused by every request.
  kit::Status Fill();
  kit::Result<uint8_t> ReadByte();
  kit::Result<uint64_t> ReadUvarint();
  kit::Result<std::string> ReadText();
  void SeekTo(uint64_t position);
  uint64_t Consumed() const { return position_ - (end_ - next_); }
  kit::Status ReadMetadata();

  std::mutex access_;
  std::unique_ptr<Source> source_;
  std::vector<char> buffer_ = std::vector<char>(4096);
  size_t next_ = 0;
  size_t end_ = 0;
  uint64_t position_ = 0;  // source offset just after the buffered bytes
  uint64_t metadata_index_ = 0;
  std::map<std::string, uint64_t> domain_index_;
  std::map<std::string, uint64_t> domain_length_;
};

// The four domain lists of a rule from `items`, each in item order; other item types are
// skipped and a list without items stays empty.
option::DefaultRule Compile(const std::vector<Item>& items);

}  // namespace pelorix::common::geosite
