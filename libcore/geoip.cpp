// The country database is walked through its search tree: libmaxminddb looks addresses up but
// has no iterator over networks, so the walk reads the tree's nodes itself and decodes each
// data record once.
#include <arpa/inet.h>
#include <maxminddb.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "kit/text/text.h"
#include "libcore/geo.h"

namespace libcore {

namespace {

// A branch of the tree still to be visited. `ip` holds the address bits chosen on the way and
// `depth` their number, which becomes the prefix length once a record is reached.
struct Step {
  uint32_t node;
  std::array<uint8_t, 16> ip;
  int depth;
};

std::string DataTypeName(uint32_t type) {
  switch (type) {
    case MMDB_DATA_TYPE_MAP:
      return "map";
    case MMDB_DATA_TYPE_ARRAY:
      return "array";
    case MMDB_DATA_TYPE_BYTES:
      return "bytes";
    case MMDB_DATA_TYPE_DOUBLE:
      return "double";
    case MMDB_DATA_TYPE_FLOAT:
      return "float";
    case MMDB_DATA_TYPE_BOOLEAN:
      return "boolean";
    case MMDB_DATA_TYPE_UINT16:
    case MMDB_DATA_TYPE_UINT32:
    case MMDB_DATA_TYPE_UINT64:
    case MMDB_DATA_TYPE_UINT128:
    case MMDB_DATA_TYPE_INT32:
      return "integer";
    default:
      return "type " + std::to_string(type);
  }
}

// Twelve leading zero bytes mean the address lies in ::/96, where an IPv6 database keeps its IPv4
// networks.
bool InIPv4Part(const std::array<uint8_t, 16>& ip) {
  return std::all_of(ip.begin(), ip.begin() + 12, [](uint8_t b) { return b == 0; });
}

std::string NetworkText(const std::array<uint8_t, 16>& ip, int depth, bool ipv6_db) {
  char buf[INET6_ADDRSTRLEN];
  if (!ipv6_db) {
    ::inet_ntop(AF_INET, ip.data(), buf, sizeof(buf));
    return std::string(buf) + "/" + std::to_string(depth);
  }
  if (depth >= 96 && InIPv4Part(ip)) {
    ::inet_ntop(AF_INET, ip.data() + 12, buf, sizeof(buf));
    return std::string(buf) + "/" + std::to_string(depth - 96);
  }
  ::inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf));
  return std::string(buf) + "/" + std::to_string(depth);
}

class Database {
 public:
  ~Database() {
    // Only a successful open is closed; after a failed one there is no handle to release.
    if (open_) MMDB_close(&db_);
  }
  kit::Status Open(const std::string& path) {
    int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db_);
    if (rc != MMDB_SUCCESS) {
      std::string cause = MMDB_strerror(rc);
      // errno describes the failure only for these two codes; for others it could hold a leftover
      // from an earlier call.
      if (rc == MMDB_IO_ERROR || rc == MMDB_FILE_OPEN_ERROR)
        cause += ": " + std::string(std::strerror(errno));
      return kit::Fail(kit::Error("open " + path + ": " + cause));
    }
    open_ = true;
    return kit::Ok();
  }

  // Calls `fn`(network text, record) for every network in address order, the aliases of the
  // IPv4 part in an IPv6 database skipped.
  template <class Fn>
  kit::Status Walk(Fn&& fn) {
    const uint32_t nodes = db_.metadata.node_count;
    const bool ipv6 = db_.metadata.ip_version == 6;
    const int bits = ipv6 ? 128 : 32;
    uint32_t ipv4_start = 0;
    if (ipv6) {
      uint32_t node = 0;
      // Following 96 zero bits leads to the root of the IPv4 part. If the path ends earlier in a
      // record or an empty branch, ipv4_start is not below `nodes`, so the alias test in the loop
      // below never matches.
      for (int i = 0; i < 96 && node < nodes; ++i) {
        MMDB_search_node_s n;
        if (MMDB_read_node(&db_, node, &n) != MMDB_SUCCESS) break;
        node = static_cast<uint32_t>(n.left_record);
      }
      ipv4_start = node;
    }
    std::vector<Step> stack{{0, {}, 0}};
    while (!stack.empty()) {
      Step s = stack.back();
      stack.pop_back();
      bool aliased = false;
      while (s.node < nodes) {
        // Other prefixes can point at the same IPv4 node. Only the arrival by 96 zero bits is
        // followed; any other would list the IPv4 networks again under different addresses.
        if (ipv6 && s.node == ipv4_start && ipv4_start != 0 &&
            !(s.depth == 96 && InIPv4Part(s.ip))) {
          aliased = true;
          break;
        }
        // A sound tree ends within the address width. The check stops a tree that loops and keeps
        // the byte index s.depth / 8 inside the array.
        if (s.depth >= bits) return kit::Fail(kit::Error("invalid search tree: too deep"));
        MMDB_search_node_s n;
        int rc = MMDB_read_node(&db_, s.node, &n);
        if (rc != MMDB_SUCCESS) return kit::Fail(kit::Error(MMDB_strerror(rc)));
        Step right{static_cast<uint32_t>(n.right_record), s.ip, s.depth + 1};
        // The right branch has the next address bit set, counted from the highest: depth 0 sets
        // 0x80 in byte 0, and depth 9 sets 0x40 in byte 1.
        right.ip[s.depth / 8] |= static_cast<uint8_t>(0x80 >> (s.depth % 8));
        // The right branch waits on the stack while the left one is followed to its end. Lower
        // addresses therefore come out first, which gives the address order.
        stack.push_back(right);
        s.node = static_cast<uint32_t>(n.left_record);
        ++s.depth;
      }
      if (aliased || s.node == nodes) continue;  // an alias, or no data
      // Values above the node count point into the data section, which lies behind a 16-byte
      // separator. With 1000 nodes, the value 1016 means offset 0.
      KIT_ASSIGN_OR_RETURN(const std::string* record, Record(s.node - nodes - 16));
      fn(NetworkText(s.ip, s.depth, ipv6), *record);
    }
    return kit::Ok();
  }

 private:
  // The record at data-section offset `offset` as a string ("failed to get network: ..."),
  // decoded once however many networks share it.
  kit::Result<const std::string*> Record(uint32_t offset) {
    if (auto it = records_.find(offset); it != records_.end()) return &it->second;
    MMDB_entry_s entry{&db_, offset};
    MMDB_entry_data_s data{};
    // A path holding only the terminator selects the record itself rather than a member of it.
    const char* path[] = {nullptr};
    int rc = MMDB_aget_value(&entry, &data, path);
    if (rc != MMDB_SUCCESS) {
      return kit::Fail(kit::Error(std::string("failed to get network: ") + MMDB_strerror(rc)));
    }
    if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
      return kit::Fail(kit::Error("failed to get network: cannot decode " +
                                  DataTypeName(data.type) + " as a string"));
    }
    // The library's strings are not null-terminated, so the length has to be passed. The copy
    // lives in records_, and the returned pointer stays valid as the map grows because
    // unordered_map does not move its elements.
    auto [it, ok] = records_.emplace(offset, std::string(data.utf8_string, data.data_size));
    return &it->second;
  }

  MMDB_s db_{};
  bool open_ = false;
  std::unordered_map<uint32_t, std::string> records_;
};

}  // namespace

kit::Result<std::vector<pelorix::option::HeadlessRule>> GeoIPRules(const std::string& path,
                                                                   std::string_view code) {
  Database db;
  KIT_TRY(db.Open(path));
  const std::string wanted = kit::text::ToLower(code);
  pelorix::option::HeadlessRule rule;
  rule.type = "default";
  auto& cidrs = rule.default_options.ip_cidr;
  // The walk reads the record of each network, including those of other countries, so a single
  // record that is not a string fails the whole lookup.
  KIT_TRY(db.Walk([&](std::string network, const std::string& record) {
    if (record == wanted) cidrs.push_back(std::move(network));
  }));
  if (cidrs.empty()) {
    // The message shows the code as the caller wrote it, not the form in small letters used for
    // the comparison.
    return kit::Fail(kit::Error("no networks found for country code: " + std::string(code)));
  }
  return std::vector<pelorix::option::HeadlessRule>{std::move(rule)};
}

}  // namespace libcore
